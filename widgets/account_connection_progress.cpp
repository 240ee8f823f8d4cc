/*
 * Covers a child widget with a dimmed barrier and a centred progress card while an account
 * connection runs. Going busy installs an event filter on the application, then shows and raises
 * the barrier and gives the card the focus; going idle removes the filter and hides the barrier.
 * The barrier takes mouse input, while the filter drops keys bound for the child and refuses the
 * window's close. The message and the cancel handler can be set in either state.
 */
#include "widgets/account_connection_progress.h"

#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"
#include "ui/spinner.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

const QString AccountConnectionProgress::title = QStringLiteral("Connecting your account");
const QString AccountConnectionProgress::hint = QStringLiteral("Please wait. Your inbox will open automatically.");

namespace {

// The dimming layer: paints the scrim and takes every mouse event it gets.
class ProgressBarrier : public QWidget {
public:
    explicit ProgressBarrier(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("account-connection-barrier"));
        setAttribute(Qt::WA_NoMousePropagation);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        QColor scrim = KitTheme::qcolor(KitTheme::instance().scheme().scrim);
        scrim.setAlphaF(0.45);
        painter.fillRect(rect(), scrim);
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }
};

bool isKeyEvent(QEvent::Type type)
{
    return type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride;
}

}  // namespace

AccountConnectionProgress::AccountConnectionProgress(QWidget* child, QWidget* parent)
    : QWidget(parent), _child(child), _barrier(new ProgressBarrier(this)), _card(new QFrame(_barrier)),
      _message(new KitLabel(QString(), MailTextRole::bodyLarge)),
      _cancel(new KitButton(QStringLiteral("Cancel sign-in"), KitButtonKind::text))
{
    setObjectName(QStringLiteral("account-connection-progress"));
    // Reparenting stacks the child above the barrier, which the initializer list created earlier,
    // so setBusy has to raise the barrier when showing it.
    _child->setParent(this);

    _card->setObjectName(QStringLiteral("account-connection-dialog"));
    // The dialog's look: the kit's dialog card.
    _card->setProperty("kitCard", QStringLiteral("true"));
    _card->setAccessibleName(title);
    _card->setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(_card);
    column->setContentsMargins(28, 24, 28, 20);
    column->setSpacing(14);
    auto* heading = new KitLabel(title, MailTextRole::headlineSmall);
    heading->setObjectName(QStringLiteral("account-connection-title"));
    heading->setAlignment(Qt::AlignHCenter);
    heading->setWordWrap(true);
    column->addWidget(heading);
    auto* spinner = new KitSpinner(40, 4);
    spinner->setObjectName(QStringLiteral("account-connection-spinner"));
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    _message->setObjectName(QStringLiteral("account-connection-message"));
    _message->setAlignment(Qt::AlignHCenter);
    _message->setWordWrap(true);
    column->addWidget(_message);
    auto* wait = new KitLabel(hint, MailTextRole::bodyMedium, KitTone::muted);
    wait->setObjectName(QStringLiteral("account-connection-hint"));
    wait->setAlignment(Qt::AlignHCenter);
    wait->setWordWrap(true);
    column->addWidget(wait);
    _cancel->setObjectName(QStringLiteral("account-connection-cancel"));
    // Hidden explicitly, the button stays out of view and takes no room when the barrier is shown,
    // until setOnCancel gets a handler.
    _cancel->hide();
    column->addWidget(_cancel, 0, Qt::AlignHCenter);
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (_onCancel)
            _onCancel();
    });

    _barrier->hide();
    place();
}

AccountConnectionProgress::~AccountConnectionProgress()
{
    if (_filtering && qApp)
        qApp->removeEventFilter(this);
}

void AccountConnectionProgress::setBusy(bool busy)
{
    // Calls do not nest: one false ends the busy state however often true was passed before.
    if (_busy == busy)
        return;
    _busy = busy;
    // Keys and the window's close are looked at only while busy.
    if (busy && !_filtering) {
        // Keys go to the focused widget and the close goes to the window, so a filter on this
        // widget alone would miss both.
        qApp->installEventFilter(this);
        _filtering = true;
    } else if (!busy && _filtering) {
        qApp->removeEventFilter(this);
        _filtering = false;
    }
    _barrier->setVisible(busy);
    if (busy) {
        // setMessage does not lay the card out, so text set while idle is measured here.
        place();
        _barrier->raise();
        _card->setFocus();
        QAccessibleEvent shown(_card, QAccessible::Alert);
        QAccessible::updateAccessibility(&shown);
        announce();
    } else if (_child->isVisible()) {
        // No earlier focus is remembered: the child itself is asked to take it, not the control
        // inside it that had it.
        _child->setFocus();
    }
}

void AccountConnectionProgress::setMessage(const QString& message)
{
    if (_message->text() == message)
        return;
    _message->setText(message);
    _message->setAccessibleName(message);
    _card->setAccessibleDescription(message);
    if (_busy)
        announce();
}

QString AccountConnectionProgress::message() const { return _message->text(); }

void AccountConnectionProgress::setOnCancel(std::function<void()> onCancel)
{
    _onCancel = std::move(onCancel);
    _cancel->setVisible(bool(_onCancel));
    place();
}

// The card is a live region: each new message is told as it arrives.
void AccountConnectionProgress::announce()
{
    // The event refers to the label, so setMessage updates the label's accessible name before
    // calling this.
    QAccessibleEvent changed(_message, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    Q_EMIT announced(_message->text());
}

void AccountConnectionProgress::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
}

void AccountConnectionProgress::place()
{
    _child->setGeometry(rect());
    _barrier->setGeometry(rect());
    // A width of 400 gives a card of 352 at x = 24, and a width of 1000 one of 420 at x = 290;
    // below 48 the result is 0, not negative.
    const int width = qMin(420, qMax(0, this->width() - 48));
    _card->setFixedWidth(width);
    _card->adjustSize();
    // Wrapped labels grow taller as the card narrows, so the height for this width comes first;
    // sizeHint serves when none above 0 is reported.
    const QSize size(width, _card->heightForWidth(width) > 0 ? _card->heightForWidth(width) : _card->sizeHint().height());
    _card->setGeometry(QRect(QPoint((this->width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

bool AccountConnectionProgress::eventFilter(QObject* watched, QEvent* event)
{
    if (!_busy)
        return false;
    const QEvent::Type type = event->type();
    // The window stays open while a connection step runs.
    if (type == QEvent::Close && watched == window() && window() != this) {
        // A close event starts out accepted and the window reads that flag, so returning true
        // without ignore() would still let it close.
        event->ignore();
        return true;
    }
    if (!isKeyEvent(type))
        return false;
    // Keys for the card and the cancel button pass, so cancelling works from the keyboard;
    // receivers that are not widgets pass too.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || (widget != _child && !_child->isAncestorOf(widget)))
        return false;
    return true;
}
