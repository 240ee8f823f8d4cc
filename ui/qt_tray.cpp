#include "ui/qt_tray.h"

#include "core/errors.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

std::unique_ptr<TrayIconPort> QtTrayPort::createIcon()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    return std::make_unique<QtTrayIcon>();
}

// The icon's click and the menu's entries run once Qt has finished delivering
// the click: a handler may dispose this icon, and with it the menu or the
// tray widget whose event handler is still on the stack.
QtTrayIcon::QtTrayIcon() : _icon(std::make_unique<QSystemTrayIcon>())
{
    connect(
        _icon.get(), &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && _onActivated) {
                const auto handler = _onActivated;
                handler();
            }
        },
        Qt::QueuedConnection);
}

QtTrayIcon::~QtTrayIcon()
{
    _icon->hide();
    _icon->setContextMenu(nullptr);
}

void QtTrayIcon::setImage(const QString& path)
{
    const QPixmap image(path);
    if (image.isNull())
        throw StateError(QStringLiteral("The tray image could not be read"));
    _icon->setIcon(QIcon(image));
}

void QtTrayIcon::setToolTip(const QString& text) { _icon->setToolTip(text); }

void QtTrayIcon::onActivated(std::function<void()> handler) { _onActivated = std::move(handler); }

bool QtTrayIcon::setContextMenu(const QList<TrayMenuEntry>& entries)
{
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("tray-menu"));
    for (const TrayMenuEntry& entry : entries) {
        if (entry.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        // Plain text: an ampersand in a label is not a shortcut marker.
        QString label = entry.label;
        QAction* action = menu->addAction(label.replace(QLatin1Char('&'), QStringLiteral("&&")));
        if (!action)
            return false;
        action->setObjectName(entry.objectName);
        connect(
            action, &QAction::triggered, this,
            [handler = entry.onTriggered] {
                if (handler)
                    handler();
            },
            Qt::QueuedConnection);
    }
    _icon->setContextMenu(menu.get());
    _menu = std::move(menu);
    return true;
}

void QtTrayIcon::setVisible(bool visible) { _icon->setVisible(visible); }

bool QtTrayIcon::isVisible() const { return _icon->isVisible(); }
