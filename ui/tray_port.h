#pragma once

// The system tray as screens drive it, with no widgets involved. The Qt
// implementation is QtTrayPort (ui/qt_tray.h); tests use a fake.

#include <QList>
#include <QString>

#include <functional>
#include <memory>

// One entry of the icon's right-click menu; an empty label is a separator.
struct TrayMenuEntry {
    QString label;
    std::function<void()> onTriggered;
    QString objectName;

    static TrayMenuEntry separator() { return TrayMenuEntry{}; }
    bool isSeparator() const { return label.isEmpty(); }
};

// One icon in the tray. Destroying it removes it from the tray. Any call may
// throw when the platform refuses it.
class TrayIconPort {
public:
    virtual ~TrayIconPort() = default;

    // An image file; StateError when it cannot be read as an image.
    virtual void setImage(const QString& path) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // Called on a left click or a double click on the icon.
    virtual void onActivated(std::function<void()> handler) = 0;
    // The menu a right click opens, in entry order. False when the menu or
    // one of its entries could not be made; nothing is attached then.
    virtual bool setContextMenu(const QList<TrayMenuEntry>& entries) = 0;
    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
};

class TrayPort {
public:
    virtual ~TrayPort() = default;
    // A new, hidden icon; null when the desktop has no tray to show it in.
    virtual std::unique_ptr<TrayIconPort> createIcon() = 0;
};
