/*
 * Builds the content of a choice dialog or bottom sheet: an optional heading, text and line of
 * action buttons above a scrolling list of rows that paint themselves. Header buttons, rows and
 * trailing buttons all end the same way, by passing their value to finish() on the modal, so the
 * receiver tells choices apart by value alone. Rows read the theme each time they paint and
 * repaint when it changes, while the sheet's handle takes its colour once, when it is built.
 */
#include "ui/choice_sheet.h"

#include "ui/kit_focus.h"
#include "ui/kit_fonts.h"
#include "ui/kit_modal.h"
#include "ui/kit_widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

void paintKitAvatar(QPainter& painter, const QRectF& circle, const QString& glyph, const QColor& color)
{
    // KitChoiceRow goes on painting with the same painter, so pen, brush and font must come back
    // unchanged.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor faint = color;
    faint.setAlphaF(0.16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(faint);
    painter.drawEllipse(circle);
    QFont font = KitTheme::instance().font(MailTextRole::titleMedium);
    font.setWeight(QFont::Bold);
    // Two characters need a smaller font to fit: in a circle of 36 px one gets 16.56 px and two
    // get 12.96 px. The size counts UTF-16 units, so a single emoji made of a surrogate pair is
    // also drawn at the smaller size.
    font.setPointSizeF(KitFonts::pointsForPixels(circle.height() * (glyph.size() > 1 ? 0.36 : 0.46)));
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(circle, Qt::AlignCenter, glyph);
    painter.restore();
}

KitChoiceRow::KitChoiceRow(const UiChoiceEntry& entry, QWidget* parent) : QAbstractButton(parent), _entry(entry)
{
    setText(entry.label);
    // The subtitle is only painted, so assistive tools learn of it through this name.
    setAccessibleName(entry.subtitle.isEmpty() ? entry.label : entry.label + QStringLiteral(", ") + entry.subtitle);
    if (!entry.objectName.isEmpty())
        setObjectName(entry.objectName);
    // An entry without a value cannot be chosen, even if it is marked as enabled. The cursor below
    // depends on this being set first.
    setEnabled(entry.enabled && !entry.value.isEmpty());
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    KitKeyboardFocus::marksFocusItself(this);
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

QSize KitChoiceRow::sizeHint() const
{
    const KitTheme& theme = KitTheme::instance();
    // If the scaled sizes were 16 and 14, a lone label would need 16 * 1.5 + 20 = 44 and get the
    // minimum of 56; with a subtitle the sum is 64.3, cut to 64.
    double height = theme.scaledSize(MailTextRole::bodyLarge) * 1.5 + 20;
    if (!_entry.subtitle.isEmpty())
        height += theme.scaledSize(MailTextRole::bodyMedium) * 1.45;
    return {320, std::max(56, int(height))};
}

void KitChoiceRow::enterEvent(QEnterEvent* event)
{
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void KitChoiceRow::leaveEvent(QEvent* event)
{
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void KitChoiceRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const KitTheme& theme = KitTheme::instance();
    const MailColorScheme& scheme = theme.scheme();
    const QColor ink = KitTheme::qcolor(scheme.onSurface);
    const QRectF highlight = QRectF(rect()).adjusted(8, 2, -8, -2);
    constexpr double highlightRadius = 12;
    // Selection takes precedence over the pointer: a selected row keeps its solid fill, while
    // others get a faint tint, stronger when pressed than when hovered.
    if (_entry.selected || (_hovered && isEnabled()) || isDown()) {
        QColor fill = KitTheme::qcolor(_entry.selected ? scheme.secondaryContainer : scheme.onSurface);
        if (!_entry.selected)
            fill.setAlphaF(isDown() ? 0.12 : 0.08);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(highlight, highlightRadius, highlightRadius);
    }
    // Along the inside of the highlight's edge: the row leaves 2 px round it.
    if (KitKeyboardFocus::shows(this))
        paintKitFocusRing(painter, highlight.adjusted(1, 1, -1, -1), highlightRadius - 1);
    // Left edge of the text, moved on by whatever stands before it: 24 with nothing, 24 + 24 + 16
    // = 64 after an icon and 24 + 36 + 16 = 76 after an avatar. An avatar wins over an icon, and
    // an unknown icon name leaves the text at 24.
    double x = 24;
    const double middle = height() / 2.0;
    if (_entry.avatar) {
        const QColor color = _entry.avatar->color ? KitTheme::qcolor(*_entry.avatar->color) : KitTheme::qcolor(scheme.primary);
        paintKitAvatar(painter, QRectF(x, middle - 18, 36, 36), _entry.avatar->glyph, color);
        x += 36 + 16;
    } else if (const auto icon = KitIcons::byName(_entry.icon)) {
        painter.drawPixmap(QPointF(x, middle - 12), KitIcons::pixmap(*icon, KitTheme::qcolor(scheme.onSurfaceVariant), 24));
        x += 24 + 16;
    }
    // A selected row gives up 32 px at the end for its check mark: 24 for the icon and 8 as a gap.
    const double right = width() - 24 - (_entry.selected ? 32 : 0);
    // Only the font sets a disabled row's label apart here; its ink is the same as that of an
    // enabled one.
    const QFont labelFont = theme.font(isEnabled() ? MailTextRole::bodyLarge : MailTextRole::titleMedium);
    const QFont subtitleFont = theme.font(MailTextRole::bodyMedium);
    const QFontMetricsF labelMetrics(labelFont);
    const QFontMetricsF subtitleMetrics(subtitleFont);
    // Label and subtitle are centred as one block. With heights of 24 and 20 the block is 46, so
    // in a row of 64 the label starts at 9 and the subtitle at 35.
    const double block = labelMetrics.height() + (_entry.subtitle.isEmpty() ? 0 : subtitleMetrics.height() + 2);
    double y = middle - block / 2;
    painter.setFont(labelFont);
    painter.setPen(ink);
    painter.drawText(QRectF(x, y, right - x, labelMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     labelMetrics.elidedText(_entry.label, Qt::ElideRight, right - x));
    if (!_entry.subtitle.isEmpty()) {
        y += labelMetrics.height() + 2;
        painter.setFont(subtitleFont);
        painter.setPen(theme.toneColor(KitTone::muted));
        painter.drawText(QRectF(x, y, right - x, subtitleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         subtitleMetrics.elidedText(_entry.subtitle, Qt::ElideRight, right - x));
    }
    if (_entry.selected)
        painter.drawPixmap(QPointF(width() - 24 - 24, middle - 12),
                           KitIcons::pixmap(KitIcon::checkCircle, KitTheme::qcolor(scheme.primary), 24));
}


QWidget* buildChoiceContent(KitModal& modal, const UiChoiceRequest& request)
{
    // The click handlers hold this weak pointer, so a click that comes after the modal is gone
    // does nothing.
    QPointer<KitModal> target(&modal);
    auto choose = [target](const QString& value) {
        if (target)
            target->finish(value);
    };
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    const bool sheet = request.presentation == UiChoiceRequest::Presentation::sheet;
    column->setContentsMargins(0, sheet ? 12 : 0, 0, sheet ? 16 : 0);
    column->setSpacing(4);
    if (sheet) {
        // The drag handle of a bottom sheet.
        auto* handle = new QFrame;
        handle->setFixedSize(32, 4);
        handle->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;")
                                  .arg(KitTheme::qcolor(KitTheme::instance().scheme().outlineVariant).name()));
        column->addWidget(handle, 0, Qt::AlignHCenter);
        column->addSpacing(8);
    }
    // The column itself has no side margins, so that row highlights can run almost to the edge. In
    // a sheet, 24 lines the heading and text up with the start of the content in KitChoiceRow.
    const int side = sheet ? 24 : 0;
    if (!request.heading.isEmpty()) {
        auto* heading = new KitLabel(request.heading, sheet ? MailTextRole::titleMedium : MailTextRole::headlineSmall);
        heading->setObjectName(QStringLiteral("kit-choice-heading"));
        heading->setContentsMargins(side, 4, side, 0);
        heading->setWordWrap(!sheet);
        column->addWidget(heading);
    }
    if (!request.text.isEmpty()) {
        auto* text = new KitLabel(request.text, MailTextRole::bodyMedium, KitTone::muted);
        text->setContentsMargins(side, 0, side, 4);
        text->setWordWrap(true);
        column->addWidget(text);
    }
    if (!request.headerActions.isEmpty()) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(side, 8, side, 8);
        row->setSpacing(12);
        for (const UiAction& action : request.headerActions) {
            const auto icon = KitIcons::byName(action.icon);
            auto* button = new KitButton(action.label, KitButtonKind::tonal, icon);
            button->setFixedWidth(150);
            if (!action.objectName.isEmpty())
                button->setObjectName(action.objectName);
            // The value is copied into the handler because the request need not outlive this
            // function. With the button as context, the connection ends when the button does.
            QObject::connect(button, &QPushButton::clicked, button, [choose, value = action.value] { choose(value); });
            row->addWidget(button);
        }
        row->addStretch();
        column->addLayout(row);
    }
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (const UiChoiceEntry& entry : request.entries) {
        // The row and its trailing buttons are siblings, so a click on a trailing button does not
        // also choose the row.
        auto* line = new QWidget;
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, entry.trailing.isEmpty() ? 0 : 16, 0);
        lineLayout->setSpacing(0);
        auto* row = new KitChoiceRow(entry);
        QObject::connect(row, &QAbstractButton::clicked, row, [choose, value = entry.value] { choose(value); });
        lineLayout->addWidget(row, 1);
        for (const UiAction& action : entry.trailing) {
            // An unknown icon name falls back to moreVert here, whereas the header buttons above
            // pass the empty result on.
            auto* button = new KitIconButton(KitIcons::byName(action.icon).value_or(KitIcon::moreVert), action.label);
            if (!action.objectName.isEmpty())
                button->setObjectName(action.objectName);
            QObject::connect(button, &QToolButton::clicked, button, [choose, value = action.value] { choose(value); });
            lineLayout->addWidget(button);
        }
        rows->addWidget(line);
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to the rows, which scroll into view as they take the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(list);
    // Covers the scroll area, its viewport and the list, so that the modal's own background shows
    // through.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // A short list is shown whole: four rows of 56 px ask for 224. A longer one asks for no more
    // than 420 and scrolls, though the stretch below lets it grow if there is room.
    scroll->setMinimumHeight(std::min(list->sizeHint().height(), 420));
    column->addWidget(scroll, 1);
    // Has no parent yet, so the caller must put it into a widget or delete it.
    return content;
}
