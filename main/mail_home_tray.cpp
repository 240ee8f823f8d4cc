// The tray icon, the close request and the quit sequence.

#include "main/mail_home_controller.h"

#include "core/periodic_timer.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "ui/main_window_port.h"
#include "ui/tray_port.h"
#include "widgets/compose_page_controller.h"

using namespace std::chrono_literals;

namespace {

// Decides whether closing the window hides it or ends the program, and carries out the ending.
// Setup takes over the window's close request and stores a tray icon only after its menu is in
// place; whether that icon exists is what the close handler goes by. The tray's quit entry and a
// close without an icon lead to the same coroutine, which a state flag lets run only once.
const QString productName = QStringLiteral("Quillet Pro");

}  // namespace

// The icon's callbacks may outlive the controller, so they hold a guarded pointer and do nothing
// once it is gone.
QCoro::Task<void> MailHomeController::_setupWindowsTray()
{
    QPointer<MailHomeController> self(this);
    std::unique_ptr<TrayIconPort> icon;
    try {
        // The close is always ours: with a tray it hides the window, without one it
        // ends the program once the open drafts are saved.
        if (_ports.window) {
            _ports.window->setTitle(productName);
            _ports.window->setPreventClose(true);
        }
        if (_ports.tray)
            icon = _ports.tray->createIcon();
        if (!icon)
            co_return;
        icon->setImage(_ports.trayImagePath);
        icon->setToolTip(productName);
        icon->onActivated([self] {
            if (self)
                self->_showFromTray();
        });
        const QList<TrayMenuEntry> entries{
            TrayMenuEntry{QStringLiteral("Open Quillet Pro"),
                          [self] {
                              if (self)
                                  self->_showFromTray();
                          },
                          QStringLiteral("tray-open")},
            TrayMenuEntry::separator(),
            TrayMenuEntry{QStringLiteral("Quit Quillet Pro"),
                          [self] {
                              if (self)
                                  spawn(self->_quitFromTray());
                          },
                          QStringLiteral("tray-quit")},
        };
        // An icon without a menu would offer no way to quit, so it is dropped and closing the
        // window ends the program instead.
        if (!icon->setContextMenu(entries)) {
            icon.reset();
            co_return;
        }
        icon->setVisible(true);
        _trayIcon = std::move(icon);
        update();
    } catch (...) {
        MailDiagnostics::recordLater(QStringLiteral("windows_tray_setup"), std::current_exception());
        if (!self)
            co_return;
        // An error after the icon was stored finds it in _trayIcon, no longer in the local
        // variable. Taking it out of the member matters: otherwise a close would hide the window
        // behind an icon that was torn down.
        std::unique_ptr<TrayIconPort> failed = icon ? std::move(icon) : std::move(_trayIcon);
        if (failed) {
            try {
                failed->setVisible(false);
            } catch (...) {
            }
            failed.reset();
        }
        update();
    }
}

void MailHomeController::_showFromTray()
{
    if (!_ports.window)
        return;
    // Un-minimised first: a minimised window that is only shown stays an icon.
    _ports.window->restore();
    _ports.window->show();
    _ports.window->focus();
}

void MailHomeController::onWindowClose()
{
    if (_state.quitting || !_ports.window)
        return;
    if (_trayIcon)
        _ports.window->hide();
    else
        spawn(_quitFromTray());  // the same way out as the tray's Quit
}

QCoro::Task<void> MailHomeController::_quitFromTray()
{
    if (_state.quitting)
        co_return;
    // Set before the first suspension, so that another quit or close request arriving while drafts
    // are being saved returns at once.
    _state.quitting = true;
    update();
    _cancelTimers();
    // Closing destroys the open compose screens, which never save on their own way out.
    QPointer<MailHomeController> self(this);
    co_await ComposePageController::persistOpenDrafts(2000ms, timers());
    if (!self)
        co_return;
    if (std::unique_ptr<TrayIconPort> icon = std::move(_trayIcon)) {
        try {
            icon->setVisible(false);
        } catch (...) {
            MailDiagnostics::recordLater(QStringLiteral("windows_tray_cleanup"), std::current_exception());
        }
        icon.reset();
    }
    if (!_ports.window)
        co_return;
    try {
        // The hold on closing is lifted first, so that the fallback close() below is not held back
        // as well.
        _ports.window->setPreventClose(false);
        _ports.window->destroy();
    } catch (...) {
        MailDiagnostics::recordLater(QStringLiteral("windows_quit"), std::current_exception());
        try {
            _ports.window->close();
        } catch (...) {
            MailDiagnostics::recordLater(QStringLiteral("windows_quit_fallback"), std::current_exception());
        }
    }
}
