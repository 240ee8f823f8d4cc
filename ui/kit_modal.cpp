/*
 * Runs a modal layer from opening to removal: a card inside an overlay, faded as a whole through
 * one opacity effect. present() adds the overlay, places the card and fades it in. finish() only
 * completes the stored result; closed() waits for that, then fades the layer out, removes it and
 * schedules its deletion. placeCard() works out the geometry again whenever the size, the layout
 * or the width limit changes.
 */
#include "ui/kit_modal.h"

#include "ui/kit_motion.h"

#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QPointer>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace {

constexpr int kOpenMs = 150;
constexpr int kCloseMs = 120;

}  // namespace

KitModal::KitModal(KitWindowLayers* layers, Placement placement, QWidget* content)
    : KitOverlay(layers), _placement(placement), _content(content), _card(new QFrame(this)),
      _fade(new QGraphicsOpacityEffect(this))
{
    // The object names are what the QFrame#kit-... rules of the style sheet match, so both must
    // change together.
    switch (placement) {
    case Placement::center:
        _card->setObjectName(QStringLiteral("kit-dialog"));
        _maxWidth = 560;
        break;
    case Placement::bottom:
        _card->setObjectName(QStringLiteral("kit-bottom-sheet"));
        _maxWidth = 640;
        break;
    case Placement::start:
        _card->setObjectName(QStringLiteral("kit-drawer"));
        _maxWidth = 304;
        setScrimOpacity(0.4);
        break;
    }
    _card->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(_card);
    const int padding = placement == Placement::center ? 24 : 0;
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->addWidget(content);
    _fade->setOpacity(1);
    setGraphicsEffect(_fade);
    connect(this, &KitOverlay::dismissRequested, this, [this] { finish(); });
    // Destroyed with its window while someone waits: let the caller go on.
    connect(this, &QObject::destroyed, qApp, [completion = _result]() mutable {
        // The lambda holds its own completion because destroyed is emitted from ~QObject, when
        // this class's members are already gone. Queued, so the waiting code resumes from the
        // event loop and not inside the destructor.
        QMetaObject::invokeMethod(qApp, [completion]() mutable { completion.complete(); }, Qt::QueuedConnection);
    });
}

void KitModal::setMaximumCardWidth(int width)
{
    _maxWidth = width;
    placeCard();
}

void KitModal::setInitialFocus(QWidget* control) { _initialFocus = control; }

void KitModal::present()
{
    layers()->addOverlay(this);
    placeCard();
    // The QPointer is null if the control was deleted before opening; the content then takes the
    // focus.
    if (_initialFocus)
        _initialFocus->setFocus(Qt::OtherFocusReason);
    else if (_content)
        _content->setFocus();
    auto* animation = new QPropertyAnimation(_fade, "opacity", this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(KitMotion::duration(kOpenMs));
    // With no duration nothing is started: the effect still has opacity 1 from the constructor.
    if (animation->duration() > 0)
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    else
        delete animation;
}

void KitModal::finish(std::any result) { _result.complete(std::move(result)); }

QCoro::Task<std::any> KitModal::closed()
{
    // The layer may be deleted during either wait, so members are touched only after checking this
    // pointer; the value lives in the coroutine and can still be returned.
    QPointer<KitModal> self(this);
    const std::any value = co_await _result.wait();
    if (!self)
        co_return value;
    setEnabled(false);  // no input while it fades
    auto* animation = new QPropertyAnimation(_fade, "opacity", this);
    // Closing halfway through the opening fade goes on from the opacity reached.
    animation->setStartValue(_fade->opacity());
    animation->setEndValue(0.0);
    animation->setDuration(KitMotion::duration(kCloseMs));
    co_await KitMotion::run(animation);
    if (!self)
        co_return value;
    layers()->removeOverlay(this);
    hide();
    deleteLater();
    co_return value;
}

QCoro::Task<std::any> KitModal::open()
{
    present();
    co_return co_await closed();
}

QRect KitModal::contentRect() const { return _card->geometry(); }

void KitModal::resizeEvent(QResizeEvent* event)
{
    KitOverlay::resizeEvent(event);
    placeCard();
}

bool KitModal::event(QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest)
        placeCard();
    return KitOverlay::event(event);
}

void KitModal::placeCard()
{
    const QRect area = rect();
    if (area.isEmpty())
        return;
    const int margin = _placement == Placement::center ? 24 : 0;
    // A dialog in a 400 pixel wide area gets min(560, 400 - 48) = 352.
    const int width = std::min(_maxWidth, area.width() - 2 * margin);
    const int wanted = _card->layout()->hasHeightForWidth() ? _card->layout()->totalHeightForWidth(width)
                                                             : _card->sizeHint().height();
    switch (_placement) {
    case Placement::center: {
        const int height = std::min(wanted, area.height() - 2 * margin);
        _card->setGeometry((area.width() - width) / 2, (area.height() - height) / 2, width, height);
        break;
    }
    case Placement::bottom: {
        const int height = std::min(wanted, area.height() * 9 / 10);
        _card->setGeometry((area.width() - width) / 2, area.height() - height, width, height);
        break;
    }
    case Placement::start:
        // Leaves at least 56 pixels beside the drawer: 320 wide gives 264, 1000 gives 304.
        _card->setGeometry(0, 0, std::min(_maxWidth, area.width() - 56), area.height());
        break;
    }
}
