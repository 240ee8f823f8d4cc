#pragma once

#include <QSize>
#include <QString>

#include <functional>
#include <memory>

// The main window as screens drive it, with no widgets involved.
class MainWindowPort {
public:
    virtual ~MainWindowPort() = default;

    virtual void setTitle(const QString& title) = 0;
    virtual QString title() const = 0;
    // Logical pixels; the window cannot be made smaller.
    virtual void setMinimumSize(QSize size) = 0;
    virtual QSize minimumSize() const = 0;
    virtual QSize size() const = 0;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    // Brings a minimised window back.
    virtual void restore() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;

    // While set, a close request (the title bar's close button) leaves the
    // window open and only tells the observers.
    virtual void setPreventClose(bool prevent) = 0;
    virtual bool isPreventClose() const = 0;
    // Called on every close request, prevented or not.
    [[nodiscard]] virtual std::shared_ptr<void> onCloseRequested(std::function<void()> observer) = 0;

    // Closes the window as the user would (prevention applies).
    virtual void close() = 0;
    // Destroys the window, which ends the program.
    virtual void destroy() = 0;
};
