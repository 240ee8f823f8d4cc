/*
 * Shows queued notices one at a time in a bar near the bottom of an anchor widget or a given area.
 * show() queues an entry with the page then on top, and showNext() picks the first entry whose
 * page is not covered by another. Timers, the close button and the action end the current notice
 * through finishCurrent(), which moves on to the next. Page changes can put the current notice
 * back in the queue, while changes to an anchor only reposition the bar.
 */
#include "ui/snack_bar_host.h"

#include "ui/kit_focus.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/spinner.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>

#include <algorithm>

KitSnackBarHost::KitSnackBarHost(QWidget* parent)
    : QWidget(parent), _timers(&systemTimers()), _bar(new QFrame(this)), _spinner(new KitSpinner(18, 2.5)),
      _text(new KitLabel({}, MailTextRole::bodyMedium)), _action(new KitButton({}, KitButtonKind::text)), _close(nullptr)
{
    setObjectName(QStringLiteral("kit-snack-bar-host"));
    _bar->setObjectName(QStringLiteral("kit-snack-bar"));
    _bar->setAttribute(Qt::WA_StyledBackground);
    _text->setObjectName(QStringLiteral("kit-snack-bar-text"));
    _text->setWordWrap(true);
    _action->setObjectName(QStringLiteral("kit-snack-bar-action"));
    _action->setCursor(Qt::PointingHandCursor);
    _close = new KitIconButton(KitIcon::close, QStringLiteral("Dismiss"));
    _close->setObjectName(QStringLiteral("kit-snack-bar-close"));
    _spinner->setObjectName(QStringLiteral("kit-snack-bar-progress"));
    auto* row = new QHBoxLayout(_bar);
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(12);
    row->addWidget(_spinner);
    row->addWidget(_text, 1);
    row->addWidget(_action);
    row->addWidget(_close);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_bar);
    connect(_action, &QPushButton::clicked, this, &KitSnackBarHost::triggerAction);
    connect(_close, &QToolButton::clicked, this, &KitSnackBarHost::removeCurrent);
    const auto recolour = [this] {
        // The bar is the inverse surface: its ink marks focus there.
        const QColor ink = KitTheme::qcolor(KitTheme::instance().scheme().onInverseSurface);
        _close->setIconColor(ink);
        _close->setFocusRingColor(ink);
        _action->setFocusRingColor(ink);
        _spinner->setColor(KitTheme::qcolor(KitTheme::instance().scheme().inversePrimary));
    };
    connect(&KitTheme::instance(), &KitTheme::changed, this, recolour);
    recolour();
    setAttribute(Qt::WA_TranslucentBackground);
    hide();
}

KitSnackBarHost::~KitSnackBarHost() = default;

void KitSnackBarHost::followPages(KitPageStack* pages)
{
    // The old stack is let go first, so that its changes no longer reach this host.
    if (_pages)
        disconnect(_pages, nullptr, this, nullptr);
    _pages = pages;
    if (pages)
        connect(pages, &KitPageStack::topChanged, this, &KitSnackBarHost::pagesChanged);
}

void KitSnackBarHost::show(KitSnackBar bar)
{
    // A negative duration means the standard one. Zero passes through and keeps the notice up
    // until it is dismissed, acted on or cleared.
    if (bar.duration < std::chrono::milliseconds(0))
        bar.duration = KitSnackBar::standardDuration;
    bar.duration = std::min(bar.duration, KitSnackBar::longestDuration);
    KitPage* top = _pages ? _pages->top() : nullptr;
    _queue.push_back(Entry{std::move(bar), top, top != nullptr});
    // With nothing showing, the new notice belongs to the top page and so appears at once, even
    // ahead of older entries waiting for covered pages.
    if (!_current)
        showNext();
}

// True only while the entry's page is open beneath another one. An entry without a page, or with
// no stack followed, is never covered.
bool KitSnackBarHost::covered(const Entry& entry) const
{
    return _pages && entry.page && _pages->isOpen(entry.page) && _pages->top() != entry.page;
}

void KitSnackBarHost::passOnClosedPages()
{
    const auto passOn = [this](Entry& entry) {
        // Tests `owned` so that an entry raised with no page on top stays tied to none.
        if (entry.owned && !_pages->isOpen(entry.page))
            entry.page = _pages->top();
    };
    if (_current)
        passOn(*_current);
    std::for_each(_queue.begin(), _queue.end(), passOn);
}

void KitSnackBarHost::pagesChanged()
{
    // A notice raised over the reader stays with the home screen once the
    // reader closes, not over every page opened from there.
    passOnClosedPages();
    if (_current && covered(*_current)) {
        _timer.reset();
        // Goes to the front, so it comes before other waiting notices once its page is on top
        // again. It then runs for its full duration, not the remainder.
        _queue.push_front(std::move(*_current));
        _current.reset();
        showNext();
        return;
    }
    if (!_current && std::any_of(_queue.begin(), _queue.end(), [this](const Entry& entry) { return !covered(entry); }))
        showNext();
}

void KitSnackBarHost::showNext()
{
    // The timer's callback ends whatever notice is showing, so it must not outlast its own and cut
    // the next one short.
    _timer.reset();
    _current.reset();
    // Takes the oldest entry that is not covered; covered ones keep their place. With A covered
    // and B, C not, B is shown and A, C remain.
    const auto next =
        std::find_if(_queue.begin(), _queue.end(), [this](const Entry& entry) { return !covered(entry); });
    if (next == _queue.end()) {
        hide();
        Q_EMIT currentChanged();
        return;
    }
    _current = std::move(*next);
    _queue.erase(next);
    const KitSnackBar& bar = _current->bar;
    _bar->setObjectName(QStringLiteral("kit-snack-bar"));
    setProperty("snackBarKey", bar.objectName);
    _text->setText(bar.text);
    _spinner->setVisible(bar.progress);
    _action->setVisible(!bar.actionLabel.isEmpty());
    _action->setText(bar.actionLabel);
    // A notice without a time limit gets the close button, as no timer will end it.
    _close->setVisible(bar.duration.count() == 0);
    if (bar.duration.count() > 0) {
        QPointer<KitSnackBarHost> self(this);
        _timer = _timers->start(bar.duration, [self] {
            if (self)
                self->finishCurrent();
        });
    }
    place();
    // Qualified because the class's own show(KitSnackBar) hides the widget's show().
    QWidget::show();
    raise();
    // Comes after place(), since the panes need the bar's new geometry to scroll clear of it.
    keepFocusClear();
    Q_EMIT currentChanged();
}

void KitSnackBarHost::keepFocusClear()
{
    // A control the keys are on keeps its ring in sight: the bar lies over
    // the bottom of whatever pane holds it, so the pane scrolls it clear.
    QWidget* focused = QApplication::focusWidget();
    if (!focused || focused->window() != window() || !KitKeyboardFocus::shows(focused))
        return;
    // Goes through all ancestors below the window, because scroll areas can be nested and the bar
    // may overlap more than one.
    for (QWidget* at = focused->parentWidget(); at && !at->isWindow(); at = at->parentWidget()) {
        if (auto* pane = qobject_cast<QScrollArea*>(at))
            KitKeyboardFocus::keepClearOf(pane, this);
    }
    KitKeyboardFocus::reveal(focused);
}

void KitSnackBarHost::finishCurrent()
{
    if (_current)
        showNext();
}

void KitSnackBarHost::removeCurrent() { finishCurrent(); }

void KitSnackBarHost::clearAll()
{
    // Emptied first, so that finishCurrent() finds no successor and hides the bar.
    _queue.clear();
    finishCurrent();
}

QString KitSnackBarHost::currentText() const { return _current ? _current->bar.text : QString(); }

void KitSnackBarHost::triggerAction()
{
    if (!_current)
        return;
    // Copied because finishCurrent() discards the entry that holds it. The action runs last, so a
    // notice it raises is queued after the current one has gone.
    const std::function<void()> action = _current->bar.onAction;
    finishCurrent();
    if (action)
        action();
}

void KitSnackBarHost::placeIn(const QRect& area)
{
    _area = area;
    place();
}

void KitSnackBarHost::addAnchor(QWidget* anchor)
{
    if (!anchor)
        return;
    // Read before the list is changed: a widget added again must not get a second destroyed
    // connection.
    const bool known = _anchors.contains(anchor);
    // Added again, it is the latest.
    _anchors.removeIf([anchor](const QPointer<QWidget>& kept) { return !kept || kept == anchor; });
    _anchors.append(anchor);
    if (!known) {
        anchor->installEventFilter(this);
        // A widget still counts as shown while it is being destroyed.
        connect(anchor, &QObject::destroyed, this, [this](QObject* gone) {
            _anchors.removeIf([gone](const QPointer<QWidget>& kept) {
                return !kept || static_cast<QObject*>(kept.data()) == gone;
            });
            place();
        });
    }
    place();
}

void KitSnackBarHost::removeAnchor(QWidget* anchor)
{
    if (!anchor)
        return;
    if (_anchors.removeAll(anchor) > 0) {
        anchor->removeEventFilter(this);
        disconnect(anchor, &QObject::destroyed, this, nullptr);
    }
    place();
}

// Searches from the latest addition back, so hiding the newest anchor brings the bar to the one
// before it. Null when none is visible in this window.
QWidget* KitSnackBarHost::anchor() const
{
    for (qsizetype i = _anchors.size() - 1; i >= 0; --i) {
        QWidget* anchor = _anchors[i];
        if (anchor && anchor->isVisible() && parentWidget() && anchor->window() == window())
            return anchor;
    }
    return nullptr;
}

bool KitSnackBarHost::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        // The type check makes the cast valid. The event is only observed and still reaches the
        // anchor.
        if (watched->isWidgetType() && _anchors.contains(static_cast<QWidget*>(watched)))
            place();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// The result is in the parent's coordinates, which setGeometry() in place() expects.
QRect KitSnackBarHost::placement() const
{
    if (QWidget* shown = anchor())
        return QRect(shown->mapTo(parentWidget(), QPoint(0, 0)), shown->size());
    return _area;
}

void KitSnackBarHost::place()
{
    // Laying out the bar is the costly part; without one showing it waits
    // until the next one comes.
    if (!_current)
        return;
    const QRect area = placement();
    if (area.isEmpty())
        return;
    // Leaves 16 pixels at each side up to a width of 600: an area 400 wide gives 368, one 1000
    // wide gives 600.
    const int width = std::min(600, area.width() - 32);
    // The wrapped text makes the height depend on the width; the size hint serves when the layout
    // gives no such height.
    const int height = _bar->layout()->totalHeightForWidth(width) > 0 ? _bar->layout()->totalHeightForWidth(width)
                                                                     : _bar->sizeHint().height();
    // For an area of 1000 x 700 at the origin and a height of 48, the bar lands at x 200 and y
    // 635, as QRect::bottom() is 699.
    setGeometry(area.left() + (area.width() - width) / 2, area.bottom() - 16 - height, width, height);
}
