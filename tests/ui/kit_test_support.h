#pragma once

#include "core/app_assets.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/window_layers.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace kittest {

// Presses and releases a mouse button at a point of `widget`, as a user would.
inline void click(QWidget* widget, QPoint at, Qt::MouseButton button = Qt::LeftButton)
{
    const QPointF local(at);
    const QPointF global = widget->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, button, button, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

inline void mouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButtons buttons = Qt::LeftButton)
{
    const QPointF local(at);
    QMouseEvent event(type, local, widget->mapToGlobal(local), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

inline void key(QWidget* widget, int keyCode, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, keyCode, modifiers);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, keyCode, modifiers);
    QApplication::sendEvent(widget, &release);
}

// A shown window of the given size holding the kit's layers; transitions
// take no time, and the theme and assets are those the build made.
class KitWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
        KitTheme::instance().apply(MailAppearance{});
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        layers = new KitWindowLayers(window.get());
        layers->resize(800, 600);
        window->show();
        QApplication::processEvents();
    }
    void TearDown() override
    {
        window.reset();
        QApplication::processEvents();
    }

    std::unique_ptr<QWidget> window;
    KitWindowLayers* layers = nullptr;
};

}  // namespace kittest
