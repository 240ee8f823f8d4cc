#pragma once

// A window with the kit's layers and its own interaction port, an empty root
// page under whatever a test opens. Tests register their pages on `port`.

#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"

#include <QSize>
#include <QWidget>

struct KitPageWindow {
    QWidget window;
    KitWindowLayers* layers;
    KitUiPort port;

    explicit KitPageWindow(QSize size) : layers(new KitWindowLayers(&window)), port(layers)
    {
        window.resize(size);
        layers->resize(size);
        layers->pages()->setRoot(new KitPage);
    }
};
