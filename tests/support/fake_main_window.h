/*
 * Keeps the window's state in plain fields and appends a text entry to a list for each port call
 * that changes it, so a test can check both the outcome and the order of calls. Queries leave no
 * entry, nor do the moves a test makes itself: resizing, minimizing and pressing the close button.
 * Both ways of closing meet in requestClose(), while destroy() bypasses it.
 */
#pragma once

#include "ui/main_window_port.h"
#include "ui/observer_list.h"

#include <QStringList>

#include <memory>

// A main window that records what it was asked to do. requestClose() acts as
// the title bar's close button: observers hear of it, and the window closes
// unless closing is prevented.
class FakeMainWindow : public MainWindowPort {
public:
    void setTitle(const QString& title) override
    {
        record(QStringLiteral("title ") + title);
        _title = title;
    }
    QString title() const override { return _title; }
    void setMinimumSize(QSize size) override
    {
        record(QStringLiteral("minimum %1x%2").arg(size.width()).arg(size.height()));
        _minimum = size;
        // Grows only the dimension that is too small: 1280x720 with a minimum of 1400x600 becomes
        // 1400x720.
        _size = _size.expandedTo(size);
    }
    QSize minimumSize() const override { return _minimum; }
    QSize size() const override { return _size; }
    void resize(QSize size) { _size = size.expandedTo(_minimum); }
    void show() override
    {
        record(QStringLiteral("show"));
        _visible = true;
    }
    void hide() override
    {
        record(QStringLiteral("hide"));
        _visible = false;
    }
    void focus() override { record(QStringLiteral("focus")); }
    void restore() override
    {
        record(QStringLiteral("restore"));
        _minimized = false;
    }
    void minimize() { _minimized = true; }
    bool isVisible() const override { return _visible; }
    bool isMinimized() const override { return _minimized; }
    void setPreventClose(bool prevent) override
    {
        // The flag is written as a number, so the entry reads "prevent close 1" or "prevent close
        // 0".
        record(QStringLiteral("prevent close %1").arg(prevent));
        _prevent = prevent;
    }
    bool isPreventClose() const override { return _prevent; }
    std::shared_ptr<void> onCloseRequested(std::function<void()> observer) override
    {
        return _observers.add(std::move(observer));
    }
    void close() override
    {
        record(QStringLiteral("close"));
        requestClose();
    }
    void destroy() override
    {
        // Asks no observer, ignores the prevent flag and leaves closed() as it was, so a test can
        // tell destruction from an ordinary close.
        record(QStringLiteral("destroy"));
        _destroyed = true;
        _visible = false;
    }

    // The user pressed the close button.
    void requestClose()
    {
        // Observers run before the flag is read, so one that calls setPreventClose() decides about
        // this same close.
        _observers.notify();
        if (!_prevent) {
            _visible = false;
            _closed = true;
        }
    }

    QStringList calls;
    bool closed() const { return _closed; }
    bool destroyed() const { return _destroyed; }

private:
    void record(const QString& call) { calls.append(call); }
    QString _title;
    QSize _minimum;
    QSize _size{1280, 720};
    bool _visible = true;
    bool _minimized = false;
    bool _prevent = false;
    bool _closed = false;
    bool _destroyed = false;
    ObserverList<> _observers;
};
