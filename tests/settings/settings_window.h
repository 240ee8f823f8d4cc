#pragma once

// A window with the kit's layers and its own interaction port, with the
// settings screen registered and opened the way the home screen opens it.

#include "core/async.h"
#include "tests/support/kit_page_window.h"
#include "tests/settings/settings_test_support.h"
#include "ui/kit_modal.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/mail_settings_page.h"

#include <QApplication>
#include <QMouseEvent>

namespace settingstest {

inline void settle()
{
    for (int i = 0; i < 6; ++i)
        QApplication::processEvents();
}

// A press and release of the left button in the middle of the widget.
inline void click(QWidget* widget)
{
    const QPointF centre = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
    settle();
}

struct SettingsWindow : KitPageWindow {
    SettingsWindow(QSize size, MailSettingsServices services) : KitPageWindow(size)
    {
        registerMailSettingsPage(port, std::move(services));
        window.show();
    }
    void resize(QSize size)
    {
        window.resize(size);
        layers->resize(size);
        settle();
    }
    MailSettingsPage* open(MailSettingsPageArguments arguments)
    {
        KitUiPort* ui = &port;
        spawn([ui, arguments]() -> QCoro::Task<void> { co_await ui->openPage({mailSettingsPageName, arguments}); });
        settle();
        return qobject_cast<MailSettingsPage*>(layers->pages()->top());
    }
    KitPage* top() const { return layers->pages()->top(); }
    template <class T = QWidget>
    T* find(const QString& name) const
    {
        return top() ? top()->findChild<T*>(name) : nullptr;
    }
    KitModal* dialog() const { return qobject_cast<KitModal*>(layers->topOverlay()); }
};

}  // namespace settingstest
