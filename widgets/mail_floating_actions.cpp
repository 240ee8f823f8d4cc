/*
 * Lays four equal buttons over a bar that the widget paints itself. The constructor wires the
 * first three to callbacks and the last to a menu, whose entries are rebuilt at each opening when
 * a source is set. Whether labels show depends on the width of the window, not of the bar, so an
 * event filter follows the window the bar is in. A theme change recolours the icons and repaints
 * the bar.
 */
#include "widgets/mail_floating_actions.h"

#include "ui/kit_icons.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QToolButton>

namespace {

struct Cell {
    KitIcon icon;
    const char* label;
    const char* key;
};

// The order matters: the constructor pairs cells 0 to 2 with the callbacks by index, and
// openMoreMenu() takes cell 3 for "More".
constexpr Cell kCells[] = {
    {KitIcon::reply, "Reply", "message-floating-reply"},
    {KitIcon::forward, "Forward", "message-floating-forward"},
    {KitIcon::deleteOutline, "Delete", "message-floating-delete"},
    {KitIcon::moreVert, "More", "message-floating-more"},
};

}  // namespace

MailFloatingActions::MailFloatingActions(std::function<void()> onReply, std::function<void()> onForward,
                                         std::function<void()> onDelete, std::function<void(QString)> onMoreSelected,
                                         QList<MailFloatingMoreItem> moreItems, QWidget* parent)
    : QWidget(parent), _menu(new QMenu(this)), _onMoreSelected(std::move(onMoreSelected))
{
    setObjectName(QStringLiteral("message-floating-actions"));
    setAttribute(Qt::WA_TranslucentBackground);
    setMaximumWidth(maxWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    // Keeps the cells inside the painted bar, which is itself inset to leave room for its shadow.
    row->setContentsMargins(10, 8, 10, 10);
    row->setSpacing(4);
    const std::function<void()> actions[] = {std::move(onReply), std::move(onForward), std::move(onDelete)};
    for (int i = 0; i < 4; ++i) {
        const Cell& cell = kCells[i];
        // The kit's icon button, for its look and its focus ring; only "More" has a tooltip.
        auto* button = new KitIconButton(cell.icon, QString(), this);
        button->setObjectName(QString::fromLatin1(cell.key));
        button->setText(QString::fromLatin1(cell.label));
        button->setAccessibleName(QString::fromLatin1(cell.label));
        button->setIconSize(QSize(22, 22));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setCursor(Qt::PointingHandCursor);
        KitTheme::setTextRole(button, MailTextRole::labelMedium);
        if (i < 3) {
            const std::function<void()> action = actions[i];
            button->setEnabled(bool(action));
            if (action)
                connect(button, &QToolButton::clicked, this, [action] { action(); });
        } else {
            button->setToolTip(QStringLiteral("More email actions"));
            setMoreItems(moreItems);
            connect(button, &QToolButton::clicked, this, &MailFloatingActions::openMoreMenu);
        }
        row->addWidget(button, 1);
        _cells.append(button);
    }
    // Run once now and again at each theme change; paintEvent() reads the bar's own colours from
    // the scheme, so update() is enough for those.
    auto refreshIcons = [this] {
        const QColor ink = KitTheme::qcolor(KitTheme::instance().scheme().onSurface);
        for (KitIconButton* cell : _cells)
            cell->setIconColor(ink);
        update();
    };
    refreshIcons();
    connect(&KitTheme::instance(), &KitTheme::changed, this, refreshIcons);
    setLabelsShown(true);
}

void MailFloatingActions::setMoreItems(const QList<MailFloatingMoreItem>& items)
{
    // clear() deletes the actions the menu owns, and their connections with them, so a refill
    // leaves no old entry wired.
    _menu->clear();
    for (const MailFloatingMoreItem& item : items) {
        QAction* entry = _menu->addAction(item.label);
        const QString value = item.value;
        connect(entry, &QAction::triggered, this, [this, value] {
            if (_onMoreSelected)
                _onMoreSelected(value);
        });
    }
}

void MailFloatingActions::openMoreMenu()
{
    if (_moreSource)
        setMoreItems(_moreSource());
    // popup(), not exec(): the menu opens and the choice arrives through its action.
    const QToolButton* more = _cells.value(3);
    // The menu's height is taken off the button's top edge, so it opens upwards; the height is
    // read after the refill and fits the new entries.
    _menu->popup(more->mapToGlobal(QPoint(0, -_menu->sizeHint().height())));
}

QSize MailFloatingActions::sizeHint() const
{
    const QSize inner = layout()->sizeHint();
    // Asks for 320 to 560 px: an inner width of 250 gives 320, one of 700 gives 560.
    return {std::min(maxWidth, std::max(inner.width(), 320)), inner.height()};
}

void MailFloatingActions::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    followWindow();
}

// Moves the filter when the bar has come into another window since it was last shown, then sets
// the labels for the present width. A bar that is its own window gets no filter.
void MailFloatingActions::followWindow()
{
    QWidget* top = window();
    if (_window != top) {
        if (_window)
            _window->removeEventFilter(this);
        _window = top;
        if (top && top != this)
            top->installEventFilter(this);
    }
    setLabelsShown(!top || top->width() >= labelsFromWidth);
}

bool MailFloatingActions::eventFilter(QObject* watched, QEvent* event)
{
    // The event is only observed: the base's result goes back, so the window still handles its
    // resize.
    if (watched == _window && event->type() == QEvent::Resize)
        setLabelsShown(_window->width() >= labelsFromWidth);
    return QWidget::eventFilter(watched, event);
}

void MailFloatingActions::setLabelsShown(bool shown)
{
    _labels = shown;
    for (QToolButton* cell : _cells)
        cell->setToolButtonStyle(shown ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
    updateGeometry();
}

void MailFloatingActions::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bar = QRectF(rect()).adjusted(4, 2, -4, -4);
    painter.setPen(Qt::NoPen);
    // The shadow, from the widest shape to the tightest with alpha 12, 24 and 36, so that it
    // darkens towards the bar. The widest reaches 3 px below the bar, within the 4 px left free
    // there.
    for (int i = 3; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 12 * (4 - i)));
        painter.drawRoundedRect(bar.adjusted(-i + 1, -i + 2, i - 1, i), 24 + i, 24 + i);
    }
    const MailColorScheme& scheme = KitTheme::instance().scheme();
    painter.setBrush(KitTheme::qcolor(scheme.surfaceContainerHigh));
    painter.setPen(QPen(KitTheme::qcolor(scheme.outlineVariant), 1));
    painter.drawRoundedRect(bar, 24, 24);
}
