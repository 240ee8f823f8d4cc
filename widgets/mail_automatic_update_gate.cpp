/*
 * Wraps a child widget that fills it and floats an update card near its top edge. With ports
 * given, a controller decides when the card shows, and its changed signal runs render; without
 * them the card stays hidden. The controller can also ask for a frame: wantFrame notes the request
 * and schedules a repaint, the filter on the window sees the update request, and frameShown is
 * called after it. placeBanner sizes and centres the card, both from render and on each resize.
 */
#include "widgets/mail_automatic_update_gate.h"

#include "core/async.h"
#include "ui/kit_widgets.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kWindowMargin = 12;
// Below this width of the card the buttons go under the texts, so the line never
// shrinks to a column of single words.
constexpr int kOneRowWidth = 480;

}  // namespace

MailAutomaticUpdateGate::MailAutomaticUpdateGate(QWidget* child, std::optional<MailUpdateGatePorts> ports,
                                                 bool suspended, QWidget* parent)
    : QWidget(parent), _child(child)
{
    setObjectName(QStringLiteral("automatic-update-gate"));
    // The gate becomes the child's parent and so its owner; the child must not be null. It is
    // attached before the card is made, which puts the card above it.
    _child->setParent(this);
    if (ports)
        _controller = new MailAutomaticUpdateGateController(std::move(*ports), suspended, this);

    _banner = new KitCard(this);
    _banner->setObjectName(QStringLiteral("automatic-update-floating-banner"));
    _banner->setRaised(true);
    _banner->setAccessibleName(QStringLiteral("Quillet Pro update available"));
    _grid = new QGridLayout(_banner);
    _grid->setContentsMargins(16, 12, 12, 12);
    _grid->setHorizontalSpacing(12);
    _grid->setVerticalSpacing(8);

    auto* icon = new KitIconLabel(KitIcon::update, 24, KitTone::accent);
    icon->setObjectName(QStringLiteral("automatic-update-icon"));
    _grid->addWidget(icon, 0, 0, Qt::AlignTop);
    _texts = new QWidget;
    auto* texts = new QVBoxLayout(_texts);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    auto* title = new KitLabel(QStringLiteral("Quillet Pro update available"), MailTextRole::titleSmall);
    title->setObjectName(QStringLiteral("automatic-update-title"));
    title->setWordWrap(true);
    KitTheme::setFlag(title, "kitWeight", QStringLiteral("bold"));
    _line = new KitLabel(QString(), MailTextRole::bodySmall, KitTone::muted);
    _line->setObjectName(QStringLiteral("automatic-update-line"));
    _line->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(_line);
    _grid->addWidget(_texts, 0, 1);
    _grid->setColumnStretch(1, 1);

    // On the card from the start (placed in its grid when the card shows), so
    // that it shows with the card.
    _buttons = new QWidget(_banner);
    auto* buttons = new QHBoxLayout(_buttons);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    _later = new KitButton(QStringLiteral("Later"), KitButtonKind::text);
    _later->setObjectName(QStringLiteral("automatic-update-later"));
    _updateNow = new KitButton(QStringLiteral("Update Now"), KitButtonKind::filled, KitIcon::download);
    _updateNow->setObjectName(QStringLiteral("automatic-update-now"));
    buttons->addWidget(_later);
    buttons->addWidget(_updateNow);
    // A child hidden explicitly stays hidden when its parent is shown, so the card does not appear
    // along with the gate.
    _banner->hide();

    if (_controller) {
        MailAutomaticUpdateGateController* controller = _controller;
        connect(_later, &QPushButton::clicked, this, [controller] { spawn(controller->_later()); });
        connect(_updateNow, &QPushButton::clicked, this, [controller] { spawn(controller->_updateNow()); });
        connect(_controller, &MailAutomaticUpdateGateController::changed, this, &MailAutomaticUpdateGate::render);
        connect(_controller, &MailAutomaticUpdateGateController::frameWanted, this, &MailAutomaticUpdateGate::wantFrame);
    }
    render();
}

MailAutomaticUpdateGate::~MailAutomaticUpdateGate()
{
    if (_watchedWindow)
        _watchedWindow->removeEventFilter(this);
}

void MailAutomaticUpdateGate::setSuspended(bool suspended)
{
    if (_controller)
        _controller->setSuspended(suspended);
}

void MailAutomaticUpdateGate::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The first frame after the gate appears runs the first check.
    if (_controller && !_watchedWindow) {
        // The top-level window is settled only once the gate is shown, as the gate may be given a
        // parent after it is built. Later show events find it set and ask for no further frame.
        _watchedWindow = window();
        _watchedWindow->installEventFilter(this);
        wantFrame();
    }
}

void MailAutomaticUpdateGate::wantFrame()
{
    // The repaint is needed as well as the flag: an idle window might get no update request, and
    // the check would keep waiting.
    _framePending = true;
    update();
}

bool MailAutomaticUpdateGate::eventFilter(QObject* watched, QEvent* event)
{
    // The window draws on an update request; the check follows once that frame is out.
    if (watched == _watchedWindow && event->type() == QEvent::UpdateRequest && _framePending && _controller) {
        // Cleared first, so one request leads to one frameShown, however many updates follow.
        _framePending = false;
        // The filter runs before the window handles the event, so a zero timer puts the call after
        // the drawing. With the controller as context, the call is dropped if the controller goes
        // first.
        QTimer::singleShot(0, _controller, &MailAutomaticUpdateGateController::frameShown);
    }
    return QWidget::eventFilter(watched, event);
}

void MailAutomaticUpdateGate::render()
{
    const bool shown = _controller && _controller->bannerShown();
    if (shown) {
        const MailAutomaticUpdateGateController::State& state = _controller->state();
        // Set before the card is placed, because the height depends on how this text wraps.
        _line->setText(_controller->bannerLine());
        _later->setEnabled(!state.opening);
        _updateNow->setEnabled(!state.opening);
        _updateNow->setBusy(state.opening);
    }
    // Must come before placeBanner, which returns early for a hidden card.
    _banner->setVisible(shown);
    if (shown) {
        placeBanner();
        _banner->raise();
    }
}

void MailAutomaticUpdateGate::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _child->setGeometry(rect());
    placeBanner();
}

void MailAutomaticUpdateGate::placeBanner()
{
    // A hidden card is laid out when it next shows.
    if (_banner->isHidden())
        return;
    // Keeps the margin free on both sides. A gate 500 wide leaves at most 500 - 24 = 476, which is
    // under 480, so the buttons go below the texts.
    const int width = std::min(maxBannerWidth, this->width() - 2 * kWindowMargin);
    if (width <= 0)
        return;
    const bool wide = width >= kOneRowWidth;
    // The buttons move only when the arrangement changes. They give up their old cell first, then
    // take column 2 beside the texts or a second row under the icon and texts.
    if (_wide != wide) {
        _wide = wide;
        _grid->removeWidget(_buttons);
        if (wide)
            _grid->addWidget(_buttons, 0, 2, Qt::AlignVCenter);
        else
            _grid->addWidget(_buttons, 1, 0, 1, 2, Qt::AlignRight);
    }
    _grid->activate();
    // The texts wrap, so a narrower card needs more lines; the height is therefore asked for at
    // the final width.
    const int height = _grid->hasHeightForWidth() ? _grid->totalHeightForWidth(width) : _grid->totalSizeHint().height();
    // Centred across the gate: a card 480 wide in a gate 1000 wide starts at x = 260.
    _banner->setGeometry((this->width() - width) / 2, kWindowMargin, width, height);
}
