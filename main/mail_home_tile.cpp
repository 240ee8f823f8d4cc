#include "main/mail_home_tile.h"

#include "data/mail/records/mail_presentation.h"
#include "ui/kit_icons.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "widgets/mail_verification_code_chip.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextLayout>
#include <QVariantAnimation>

#include <cmath>

namespace {

// Blue, teal, purple, terracotta.
constexpr QRgb avatarColors[] = {0xFF2F6FD6, 0xFF12867C, 0xFF7B4DC4, 0xFFC2603E};
constexpr QRgb gold = 0xFFE0A526;
constexpr int markSize = 18;

QColor mixed(const QColor& base, const QColor& over, double opacity)
{
    return QColor::fromRgbF(base.redF() + (over.redF() - base.redF()) * opacity,
                            base.greenF() + (over.greenF() - base.greenF()) * opacity,
                            base.blueF() + (over.blueF() - base.blueF()) * opacity);
}

// Up to `maxLines` lines of `text` in `width`, the last one cut with an ellipsis.
QStringList wrapped(const QString& text, const QFont& font, int width, int maxLines)
{
    QStringList lines;
    if (text.isEmpty() || width <= 0)
        return lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QFontMetrics metrics(font);
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            lines.append(metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

}  // namespace

MailTileMetrics MailTileMetrics::of(MailLayout layout, bool compactTile)
{
    if (layout == MailLayout::compact)
        return {34, 10, 8, 8, 13, 12.5, 10, 2, 2, 10, 2};
    if (layout == MailLayout::cards)
        return {52, 19, 20, 12, 16, 15, 13, 6, 10, 23, 4};
    if (compactTile)
        return {43, 13, 13, 12, 14, 13.5, 12, 6, 6, 17, 2};
    return {46, 15, 15, 12, 15, 14, 12, 6, 6, 17, 2};
}

MailTileContent MailTileContent::of(const MailItem& message, int count, bool selected, bool inSelection)
{
    MailTileContent content;
    const QString sender = message.sender().trimmed();
    content.avatarLetter = sender.isEmpty() ? QStringLiteral("?") : sender.left(1).toUpper();
    int sum = 0;
    for (const QChar unit : message.sender())
        sum += unit.unicode();
    content.avatarColor = QColor::fromRgba(avatarColors[sum % 4]);
    content.sender = message.sender();
    content.time = message.sentAt() ? formatInboxTimestamp(*message.sentAt()) : message.time();
    content.subject = message.subject().isEmpty() ? QStringLiteral("(No subject)") : message.subject();
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    content.preview = QString(message.body()).replace(spaces, QStringLiteral(" ")).trimmed();
    if (count > 1)
        content.badge = QString::number(count) + QStringLiteral(" replies");
    content.unread = message.unread();
    content.starred = message.starred();
    content.checked = inSelection;
    content.highlighted = selected || inSelection;
    content.accessibleName = QStringLiteral("Email from ") + message.sender() + QStringLiteral(". ")
                             + message.subject() + QStringLiteral(". ") + message.time();
    return content;
}

MailTile::MailTile(MailItem message, int count, bool compactTile, bool selected, bool inSelection,
                   MailReadingServices services, ITimerSource* timers, QWidget* parent)
    : QWidget(parent), _message(std::move(message)),
      _content(MailTileContent::of(_message, count, selected, inSelection)),
      _metrics(MailTileMetrics::of(KitTheme::instance().appearance().layout, compactTile)),
      _timers(timers ? timers : &systemTimers())
{
    setObjectName(QStringLiteral("mail-tile"));
    setAccessibleName(_content.accessibleName);
    setAccessibleDescription(QStringLiteral("button"));
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    _chip = new MailVerificationCodeChip(_message.subject(), _message.body() + QLatin1Char('\n') + _message.htmlBody(),
                                         services, this);
    if (!_chip->code()) {
        delete _chip;
        _chip = nullptr;
    }
}

void MailTile::setMessage(MailItem message, int count, bool selected, bool inSelection)
{
    const QColor before = _fade < 1 ? mixed(_fadeFrom, cardColor(), _fade) : cardColor();
    _message = std::move(message);
    _content = MailTileContent::of(_message, count, selected, inSelection);
    setAccessibleName(_content.accessibleName);
    const int fadeMs = KitMotion::duration(200);
    if (before != cardColor() && fadeMs > 0 && isVisible()) {
        if (_fadeAnimation)
            _fadeAnimation->stop();
        auto* fade = new QVariantAnimation(this);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        fade->setDuration(fadeMs);
        fade->setEasingCurve(QEasingCurve::OutCubic);
        connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            _fade = value.toDouble();
            update();
        });
        connect(fade, &QAbstractAnimation::finished, this, [this] {
            _fade = 1;
            update();
        });
        _fadeFrom = before;
        _fade = 0;
        _fadeAnimation = fade;
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
    updateGeometry();
    update();
}

QFont MailTile::font(double size, int weight) const
{
    QFont font = KitTheme::instance().font(MailTextRole::bodyMedium);
    font.setPixelSize(std::max(1, int(std::lround(KitTheme::instance().textScaler().scale(size)))));
    font.setWeight(QFont::Weight(weight));
    return font;
}

int MailTile::textLeft() const { return _metrics.padX + _metrics.avatar + _metrics.avatarGap; }

int MailTile::previewHeight(int width) const
{
    const int textWidth = width - textLeft() - _metrics.padX;
    const QFont previewFont = font(_metrics.previewSize, 400);
    const int lines = std::max(1, int(wrapped(_content.preview, previewFont, textWidth - 2 * markSize, _metrics.previewLines).size()));
    return lines * QFontMetrics(previewFont).lineSpacing();
}

int MailTile::heightForWidth(int width) const
{
    const QFontMetrics sender(font(_metrics.senderSize, _content.unread ? 800 : 600));
    const QFontMetrics subject(font(_metrics.subjectSize, _content.unread ? 700 : 500));
    int text = sender.lineSpacing() + _metrics.gapUnderFirstRow + subject.lineSpacing();
    if (_chip)
        text += 4 + _chip->sizeHint().height();
    text += _metrics.gapAboveLastRow + previewHeight(width);
    return 2 * _metrics.padY + std::max(_metrics.avatar, text);
}

QSize MailTile::sizeHint() const { return {420, heightForWidth(420)}; }
QSize MailTile::minimumSizeHint() const { return {200, heightForWidth(std::max(width(), 200))}; }

void MailTile::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeChip();
    if (height() != heightForWidth(width()))
        updateGeometry();
}

void MailTile::placeChip()
{
    if (!_chip)
        return;
    const QFontMetrics sender(font(_metrics.senderSize, 600));
    const QFontMetrics subject(font(_metrics.subjectSize, 500));
    const int y = _metrics.padY + sender.lineSpacing() + _metrics.gapUnderFirstRow + subject.lineSpacing() + 4;
    const QSize size = _chip->sizeHint();
    _chip->setGeometry(textLeft() + int(_offset), y, std::min(size.width(), width() - textLeft() - _metrics.padX),
                       size.height());
}

QColor MailTile::cardColor() const
{
    const QColor surface = ActiveAppearance::panel();
    const QColor accent = ActiveAppearance::orange();
    if (_content.highlighted)
        return mixed(surface, accent, ActiveAppearance::isDark() ? 0.22 : 0.13);
    if (_content.unread && !KitTheme::instance().appearance().custom)
        return mixed(surface, accent, ActiveAppearance::isDark() ? 0.10 : 0.055);
    return surface;
}

std::optional<QColor> MailTile::borderColor() const
{
    if (_content.highlighted)
        return ActiveAppearance::orange();
    const std::optional<MailCustomStyle>& custom = KitTheme::instance().appearance().custom;
    if (custom && custom->cardStyle != MailCardStyle::outlined)
        return std::nullopt;
    return KitTheme::qcolor(KitTheme::instance().scheme().outlineVariant);
}

void MailTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const std::optional<MailCustomStyle>& custom = KitTheme::instance().appearance().custom;
    const double radius = custom ? custom->radius : _metrics.radius;
    const QRectF full = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

    if (_offset != 0) {
        const bool towardsEnd = _offset > 0;
        QPainterPath under;
        under.addRoundedRect(full, radius, radius);
        painter.fillPath(under, towardsEnd ? QColor(0xFF2E9B57) : QColor(0xFFD23F3F));
        const QPixmap icon = KitIcons::pixmap(towardsEnd ? KitIcon::markRead : KitIcon::deleteOutline, Qt::white, 24);
        const int iconY = (height() - 24) / 2;
        painter.drawPixmap(towardsEnd ? 20 : width() - 44, iconY, icon);
    }

    painter.translate(_offset, 0);
    QPainterPath card;
    card.addRoundedRect(full, radius, radius);
    if (custom && custom->cardStyle == MailCardStyle::elevated && !_content.highlighted) {
        for (int i = 3; i >= 1; --i) {
            QPainterPath shadow;
            shadow.addRoundedRect(full.translated(0, i), radius, radius);
            painter.fillPath(shadow, QColor(0, 0, 0, 10));
        }
    }
    painter.fillPath(card, _fade < 1 ? mixed(_fadeFrom, cardColor(), _fade) : cardColor());
    if (const std::optional<QColor> border = borderColor()) {
        painter.setPen(QPen(*border, _content.highlighted ? 1.5 : 1));
        painter.drawPath(card);
    }

    const QColor ink = KitTheme::instance().color(MailTextRole::bodyMedium);
    const QColor muted = ActiveAppearance::muted();
    const QColor accent = ActiveAppearance::orange();

    // Avatar: a faint square of the sender's colour with the letter in it.
    const QRectF avatar(_metrics.padX, _metrics.padY, _metrics.avatar, _metrics.avatar);
    QColor faint = _content.avatarColor;
    faint.setAlphaF(ActiveAppearance::isDark() ? 0.28 : 0.16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(faint);
    painter.drawRoundedRect(avatar, _metrics.avatar * 0.3, _metrics.avatar * 0.3);
    painter.setFont(font(_metrics.avatar * 0.42, 800));
    painter.setPen(ActiveAppearance::isDark() ? _content.avatarColor.lighter(150) : _content.avatarColor);
    painter.drawText(avatar, Qt::AlignCenter, _content.avatarLetter);

    const int left = textLeft();
    const int right = width() - _metrics.padX;
    int y = _metrics.padY;

    // Sender, time and the unread dot.
    const QFont senderFont = font(_metrics.senderSize, _content.unread ? 800 : 600);
    const QFont timeFont = font(std::max(10.0, _metrics.previewSize), _content.unread ? 700 : 400);
    const QFontMetrics senderMetrics(senderFont);
    const QFontMetrics timeMetrics(timeFont);
    int timeRight = right;
    if (_content.unread) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(QPointF(right - 4, y + senderMetrics.lineSpacing() / 2.0), 4, 4);
        timeRight -= 14;
    }
    const int timeWidth = timeMetrics.horizontalAdvance(_content.time);
    painter.setFont(timeFont);
    painter.setPen(_content.unread ? ink : muted);
    painter.drawText(QRect(timeRight - timeWidth, y, timeWidth, senderMetrics.lineSpacing()),
                     Qt::AlignRight | Qt::AlignVCenter, _content.time);
    painter.setFont(senderFont);
    painter.setPen(ink);
    const int senderWidth = std::max(0, timeRight - timeWidth - 10 - left);
    painter.drawText(QRect(left, y, senderWidth, senderMetrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
                     senderMetrics.elidedText(_content.sender, Qt::ElideRight, senderWidth));
    y += senderMetrics.lineSpacing() + _metrics.gapUnderFirstRow;

    // Subject.
    const QFont subjectFont = font(_metrics.subjectSize, _content.unread ? 700 : 500);
    const QFontMetrics subjectMetrics(subjectFont);
    painter.setFont(subjectFont);
    painter.drawText(QRect(left, y, right - left, subjectMetrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
                     subjectMetrics.elidedText(_content.subject, Qt::ElideRight, right - left));
    y += subjectMetrics.lineSpacing();
    if (_chip)
        y += 4 + _chip->height();
    y += _metrics.gapAboveLastRow;

    // Badge, preview, star, check.
    int x = left;
    int marksRight = right;
    if (_content.checked) {
        painter.drawPixmap(marksRight - markSize, y, KitIcons::pixmap(KitIcon::checkCircle, accent, markSize));
        marksRight -= markSize + 4;
    }
    if (_content.starred) {
        painter.drawPixmap(marksRight - markSize, y, KitIcons::pixmap(KitIcon::star, QColor(gold), markSize));
        marksRight -= markSize + 4;
    }
    const QFont previewFont = font(_metrics.previewSize, 400);
    const QFontMetrics previewMetrics(previewFont);
    if (!_content.badge.isEmpty()) {
        const QFont badgeFont = font(std::max(9.0, _metrics.previewSize - 1), 700);
        const QFontMetrics badgeMetrics(badgeFont);
        const QRectF pill(x, y, badgeMetrics.horizontalAdvance(_content.badge) + 12, previewMetrics.lineSpacing());
        QColor tint = accent;
        tint.setAlphaF(0.16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        painter.setFont(badgeFont);
        painter.setPen(ActiveAppearance::isDark() ? accent.lighter(140) : accent.darker(120));
        painter.drawText(pill, Qt::AlignCenter, _content.badge);
        x += int(pill.width()) + 8;
    }
    painter.setFont(previewFont);
    painter.setPen(muted);
    const QStringList lines = wrapped(_content.preview, previewFont, std::max(0, marksRight - x), _metrics.previewLines);
    for (const QString& line : lines) {
        painter.drawText(QRect(x, y, marksRight - x, previewMetrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
                         line);
        y += previewMetrics.lineSpacing();
    }
    if (hasFocus()) {
        painter.setPen(QPen(accent, 2, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(full.adjusted(2, 2, -2, -2), radius, radius);
    }
}

void MailTile::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        Q_EMIT contextRequested(event->globalPosition().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    _pressed = true;
    _moved = false;
    _longFired = false;
    _swiping = false;
    _pressAt = event->position().toPoint();
    const QPointer<MailTile> self(this);
    _longPress = _timers->start(std::chrono::milliseconds(longPressMs), [self] {
        if (!self || !self->_pressed || self->_moved)
            return;
        self->_longFired = true;
        Q_EMIT self->longPressed();
    });
}

void MailTile::mouseMoveEvent(QMouseEvent* event)
{
    if (!_pressed)
        return;
    const QPoint moved = event->position().toPoint() - _pressAt;
    if (moved.manhattanLength() > 8) {
        _moved = true;
        _longPress.reset();
    }
    if (_swiping || (_swipeAllowed && std::abs(moved.x()) > 8 && std::abs(moved.x()) > 2 * std::abs(moved.y()))) {
        _swiping = true;
        _offset = moved.x();
        placeChip();
        update();
    }
}

void MailTile::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !_pressed)
        return QWidget::mouseReleaseEvent(event);
    _pressed = false;
    _longPress.reset();
    if (_swiping) {
        const double offset = _offset;
        _swiping = false;
        _offset = 0;  // the tile always slides back; the list changes only through the action
        placeChip();
        update();
        if (std::abs(offset) >= swipeThreshold * width())
            Q_EMIT swiped(offset > 0);
        return;
    }
    if (!_longFired && !_moved && rect().contains(event->position().toPoint()))
        Q_EMIT tapped();
}

void MailTile::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        Q_EMIT tapped();
        return;
    }
    if (event->key() == Qt::Key_Menu) {
        Q_EMIT contextRequested(mapToGlobal(rect().center()));
        return;
    }
    QWidget::keyPressEvent(event);
}
