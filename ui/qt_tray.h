#pragma once

#include "ui/tray_port.h"

#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

// The tray over QSystemTrayIcon: on Linux a StatusNotifierItem when the
// session bus has a watcher, else an XEmbed icon in the X tray. No tray
// (QSystemTrayIcon::isSystemTrayAvailable() false) means no icon.
class QtTrayPort : public TrayPort {
public:
    std::unique_ptr<TrayIconPort> createIcon() override;
};

class QtTrayIcon : public QObject, public TrayIconPort {
    Q_OBJECT
public:
    QtTrayIcon();
    ~QtTrayIcon() override;

    void setImage(const QString& path) override;
    void setToolTip(const QString& text) override;
    void onActivated(std::function<void()> handler) override;
    bool setContextMenu(const QList<TrayMenuEntry>& entries) override;
    void setVisible(bool visible) override;
    bool isVisible() const override;

    QSystemTrayIcon* icon() const { return _icon.get(); }
    QMenu* menu() const { return _menu.get(); }

private:
    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QMenu> _menu;  // a tray icon does not own its menu
    std::function<void()> _onActivated;
};
