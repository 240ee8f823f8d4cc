/*
 * Wraps a content widget and starts an asynchronous refresh when the user pulls down at its top,
 * by wheel or by dragging. An event filter turns both gestures into one pull distance, which moves
 * the indicator and, at the threshold, starts the refresh coroutine. While that runs, the
 * refreshing flag blocks new pulls and pins the indicator in place; the end of the run clears the
 * flag and hides it.
 */
#include "ui/pull_to_refresh.h"

#include "core/async.h"
#include "ui/kit_theme.h"
#include "ui/spinner.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

// The round surface the spinner sits on.
class Indicator : public QWidget {
public:
    // Presses on the disc reach the content under it.
    explicit Indicator(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor shadow(0, 0, 0, 40);
        painter.setBrush(shadow);
        // Ends 2 px below the surface drawn over it, which leaves a thin shadow along the lower
        // edge.
        painter.drawEllipse(rect().adjusted(1, 2, -1, 0));
        painter.setBrush(KitTheme::qcolor(KitTheme::instance().scheme().surfaceContainerHigh));
        painter.drawEllipse(rect().adjusted(1, 1, -1, -2));
    }
};

}  // namespace

KitPullToRefresh::KitPullToRefresh(QWidget* content, std::function<QCoro::Task<void>()> onRefresh, QWidget* parent)
    : QWidget(parent), _content(content), _onRefresh(std::move(onRefresh)), _indicator(new Indicator(this)),
      _spinner(new KitSpinner(24, 2.5, _indicator)), _settle(new QTimer(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    _scroll = qobject_cast<QAbstractScrollArea*>(content);
    // A scroll area receives wheel and mouse events on its viewport, so the filter has to sit
    // there.
    QWidget* surface = _scroll ? _scroll->viewport() : content;
    surface->installEventFilter(this);
    _indicator->setFixedSize(40, 40);
    // Centres a 24 px spinner in the 40 px disc.
    _spinner->move(8, 8);
    _indicator->hide();
    _settle->setSingleShot(true);
    // The wheel has no release event: a pull short of the threshold is dropped 350 ms after the
    // last turn.
    _settle->setInterval(350);
    connect(_settle, &QTimer::timeout, this, [this] {
        if (!_refreshing && !_dragging)
            setPull(0);
    });
}

// Content that does not scroll counts as being at its top.
bool KitPullToRefresh::atTop() const { return !_scroll || _scroll->verticalScrollBar()->value() <= _scroll->verticalScrollBar()->minimum(); }

void KitPullToRefresh::setPull(int pull)
{
    _pull = std::max(0, pull);
    // During a refresh the indicator stays visible whatever the pull.
    if (!_refreshing)
        _indicator->setVisible(_pull > 0);
    placeIndicator();
}

void KitPullToRefresh::placeIndicator()
{
    // A pull may carry the disc at most 16 px past the threshold. Its lower edge sits 8 px below
    // the travel, so a travel of 40 puts its top at y = 8.
    const int travel = _refreshing ? threshold : std::min(_pull, threshold + 16);
    _indicator->move((width() - _indicator->width()) / 2, travel - _indicator->height() + 8);
    _indicator->raise();
}

void KitPullToRefresh::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeIndicator();
}

bool KitPullToRefresh::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Wheel: {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        const int delta = wheel->angleDelta().y();
        if (_refreshing || delta <= 0 || !atTop())
            break;
        // An ordinary wheel notch of 120 adds 24 px.
        setPull(_pull + delta / 5);
        _settle->start();
        if (_pull >= threshold)
            triggerRefresh();
        return true;
    }
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && atTop() && !_refreshing) {
            _dragging = true;
            _dragStartY = mouse->position().y();
        }
        // Passed on, so the content still gets its click.
        break;
    }
    case QEvent::MouseMove:
        if (_dragging) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const int pulled = int(mouse->position().y() - _dragStartY);
            // The first 8 px count as a wobbly click and stay with the content. Beyond that the
            // pull is half the distance, so 60 px of drag give 30.
            if (pulled > 8 && atTop()) {
                setPull(pulled / 2);
                return true;
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        if (_dragging) {
            _dragging = false;
            if (_pull >= threshold)
                triggerRefresh();
            else
                setPull(0);
        }
        break;
    default:
        break;
    }
    Q_UNUSED(watched);
    return QWidget::eventFilter(watched, event);
}

void KitPullToRefresh::triggerRefresh()
{
    if (_refreshing)
        return;
    spawn(run());
}

QCoro::Task<void> KitPullToRefresh::run()
{
    // The view may be destroyed while the refresh is awaited; members are touched afterwards only
    // if it still exists.
    QPointer<KitPullToRefresh> self(this);
    // Set before the indicator is placed and the signal goes out, since placement and the gesture
    // checks depend on it.
    _refreshing = true;
    _indicator->show();
    placeIndicator();
    Q_EMIT refreshStarted();
    // A copy in this frame: the callable outlives the wait even if this view does not.
    const std::function<QCoro::Task<void>()> refresh = _onRefresh;
    std::exception_ptr failure;
    try {
        if (refresh)
            co_await refresh();
    } catch (...) {
        // Held back so that the state is reset first; the exception then goes on to whoever awaits
        // this task, even if the view is gone.
        failure = std::current_exception();
    }
    if (self) {
        // Must be cleared before setPull, which hides the indicator only when no refresh is
        // running.
        _refreshing = false;
        setPull(0);
        Q_EMIT refreshFinished();
    }
    if (failure)
        std::rethrow_exception(failure);
}
