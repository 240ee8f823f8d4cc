#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class KitButton;
class KitLabel;
class QFrame;

// The busy overlay of the add-account screen. It always shows its child;
// while busy it lies over the child's whole area: a dimming barrier that
// absorbs every click and key meant for the child, and, centred on it, a card
// titled "Connecting your account" with a spinner, the progress message, the
// line "Please wait. Your inbox will open automatically." and, only while a
// cancel action is given, "Cancel sign-in". It lives inside the page, not as
// a window-wide dialog; while busy, going back (isBlockingBack()) and closing
// the window are refused. Each new message is announced to assistive technology.
//
// It holds no state of its own: the page sets busy, message and cancel action
// from its state on every change.
class AccountConnectionProgress : public QWidget {
    Q_OBJECT
public:
    static const QString title;  // "Connecting your account"
    static const QString hint;   // "Please wait. Your inbox will open automatically."

    explicit AccountConnectionProgress(QWidget* child, QWidget* parent = nullptr);
    ~AccountConnectionProgress() override;

    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    void setMessage(const QString& message);
    QString message() const;
    // Empty: no "Cancel sign-in".
    void setOnCancel(std::function<void()> onCancel);
    bool offersCancel() const { return bool(_onCancel); }

    bool isBlockingBack() const { return _busy; }
    QWidget* child() const { return _child; }
    QWidget* barrier() const { return _barrier; }
    QFrame* card() const { return _card; }

Q_SIGNALS:
    // A message was handed to assistive technology.
    void announced(const QString& message);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    void announce();

    QWidget* _child;
    QWidget* _barrier;
    QFrame* _card;
    KitLabel* _message;
    KitButton* _cancel;
    std::function<void()> _onCancel;
    bool _busy = false;
    bool _filtering = false;
};
