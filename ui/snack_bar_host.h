#pragma once

#include "core/clock.h"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class KitLabel;
class KitPage;
class KitPageStack;
class KitSpinner;
class KitIconButton;
class KitButton;

// One snack bar: a short text at the bottom of the window, optionally with
// one action, a small progress ring, a display time and a key.
struct KitSnackBar {
    static constexpr std::chrono::milliseconds standardDuration{4000};
    static constexpr std::chrono::milliseconds longestDuration{120000};

    QString text;
    // How long it stays; zero: until the user acts or dismisses it. Capped at 120 s.
    std::chrono::milliseconds duration = standardDuration;
    QString actionLabel;
    std::function<void()> onAction;
    bool progress = false;
    QString objectName;
};

// Shows snack bars one at a time, in the order they came; the next one shows
// when the current one has gone (its time ran out, its action ran, the user
// closed it, or removeCurrent()).
//
// A bar belongs to the page on top of the followed page stack when it came.
// While a page opened later lies over that page, the bar is put back at the
// head of the queue, hidden, and the next bar whose page is on top shows; the
// bar comes back (for its full time) when its page is on top again. A bar
// whose page has closed passes to the page it closed onto: it shows there
// and steps back, as that page's own, while another lies over it.
class KitSnackBarHost : public QWidget {
    Q_OBJECT
public:
    // How far above the bottom of its area a bar of up to two lines reaches,
    // with the gap a control the keys are on keeps from it: the room a
    // scrolling page leaves after its last controls, so that they can scroll
    // clear of a bar that shows while they have the focus.
    static constexpr int reach = 80;

    explicit KitSnackBarHost(QWidget* parent = nullptr);
    ~KitSnackBarHost() override;

    // Timers of the display times (tests give virtual time).
    void setTimers(ITimerSource* timers) { _timers = timers; }
    // The pages whose top owns each bar that comes from now on.
    void followPages(KitPageStack* pages);

    void show(KitSnackBar bar);
    // Takes the current one away at once; the next in the queue shows.
    void removeCurrent();
    // Takes the current one away and forgets every queued one.
    void clearAll();

    bool hasCurrent() const { return _current.has_value(); }
    QString currentText() const;
    const KitSnackBar* current() const { return _current ? &_current->bar : nullptr; }
    int queued() const { return int(_queue.size()); }
    // Runs the current bar's action as a press would (and takes the bar away).
    void triggerAction();

    // Sits at the bottom of `area`, centred, at most 600 px wide.
    void placeIn(const QRect& area);
    // While `anchor` is shown, bars sit at its bottom instead, centred and no
    // wider than it less 32 px: a screen whose bottom edge holds controls
    // names the part above them. Of several shown anchors the one added last
    // wins (a page pushed over another names its own); with none shown, the
    // window's bottom. An anchor is forgotten when it is destroyed.
    void addAnchor(QWidget* anchor);
    void removeAnchor(QWidget* anchor);
    // The anchor the bars sit at now, or null.
    QWidget* anchor() const;

Q_SIGNALS:
    void currentChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        KitSnackBar bar;
        QPointer<KitPage> page;  // on top when the bar came; none without a followed stack
        bool owned = false;      // it came with a page
    };
    // A page opened later lies over the entry's page.
    bool covered(const Entry& entry) const;
    // Entries whose page has closed belong to the page on top now.
    void passOnClosedPages();
    // The current bar steps back while its page is covered; a waiting one whose page is on top shows.
    void pagesChanged();
    void showNext();
    void finishCurrent();
    // Where the current bar goes: the shown anchor's rectangle, else `_area`.
    QRect placement() const;
    void place();
    void keepFocusClear();
    ITimerSource* _timers;
    QPointer<KitPageStack> _pages;
    std::deque<Entry> _queue;
    std::optional<Entry> _current;
    std::unique_ptr<TimerHandle> _timer;
    QRect _area;
    QList<QPointer<QWidget>> _anchors;
    QFrame* _bar;
    KitSpinner* _spinner;
    KitLabel* _text;
    KitButton* _action;
    KitIconButton* _close;
};
