#pragma once

#include <QWidget>

#include <memory>

class KitUiPort;
class KitWindowLayers;
class VornMailAppController;

// The root view: the window's layers (pages, snack bars, dialogs) themed from
// the controller's appearance, with the first page inside. Every appearance
// change re-applies the theme to every open page at once.
//
// Until the home screen exists the first page is the no-account welcome.
class VornMailApp : public QWidget {
    Q_OBJECT
public:
    explicit VornMailApp(VornMailAppController* controller, QWidget* parent = nullptr);
    ~VornMailApp() override;

    VornMailAppController* controller() const { return _controller; }
    KitWindowLayers* layers() const { return _layers; }
    KitUiPort* ui() const { return _ui.get(); }

private:
    void render();
    VornMailAppController* _controller;
    KitWindowLayers* _layers;
    std::unique_ptr<KitUiPort> _ui;
};
