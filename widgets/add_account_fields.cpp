/*
 * Supplies the widgets the add-account screen is put together from: a labelled input, an eliding
 * line, a button row that can stack, a selectable card, a centred scrolling column and a drawn "G"
 * tile. Callers push texts and selection in through setters and hear back through the inner line
 * edit's signals or the card's clicked(). The eliding line and the button row adapt on each
 * resize; the line and the card also follow KitTheme::changed.
 */
#include "widgets/add_account_fields.h"

#include "ui/kit_focus.h"
#include "ui/kit_icons.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

AddAccountTextField::AddAccountTextField(const QString& key, const QString& label, const QString& hint,
                                         QWidget* parent)
    : QWidget(parent), _label(new KitLabel(label, MailTextRole::labelLarge, KitTone::muted)), _input(new QLineEdit)
{
    // The wrapper takes a suffixed name so that the plain key finds the input: for "connect-email"
    // the line edit has that name and this widget is "connect-email-field".
    setObjectName(key + QStringLiteral("-field"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(_label);
    _input->setObjectName(key);
    _input->setProperty("kitInput", true);
    _input->setPlaceholderText(hint);
    _input->setAccessibleName(label);
    _label->setBuddy(_input);
    column->addWidget(_input);
}

void AddAccountTextField::setLabel(const QString& label)
{
    // The accessible name is a separate copy, so both must change together. The password field is
    // built with an empty label and gets both from here.
    _label->setText(label);
    _input->setAccessibleName(label);
}

QString AddAccountTextField::label() const { return _label->text(); }

void AddAccountTextField::setText(const QString& text)
{
    // QLineEdit::setText() moves the cursor to the end and clears the undo history even for equal
    // text. It does not emit textEdited, so listeners on that signal hear the user and not this
    // call.
    if (_input->text() != text)
        _input->setText(text);
}

AddAccountElidedLabel::AddAccountElidedLabel(const QString& key, QWidget* parent)
    : QWidget(parent), _label(new KitLabel(QString(), MailTextRole::titleMedium, KitTone::normal, this))
{
    setObjectName(key);
    // With Ignored, the layout above disregards the text's width, so a long address is cut instead
    // of widening its row.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_label);
    connect(&KitTheme::instance(), &KitTheme::changed, this, &AddAccountElidedLabel::refresh);
}

void AddAccountElidedLabel::setFullText(const QString& text)
{
    if (_full == text)
        return;
    _full = text;
    setToolTip(text);
    setAccessibleName(text);
    refresh();
}

QString AddAccountElidedLabel::shownText() const { return _label->text(); }

void AddAccountElidedLabel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refresh();
}

void AddAccountElidedLabel::refresh()
{
    // Polishing first lets the style settle the font before it is measured. The cut starts from
    // _full, not from the shown text, so widening brings letters back; the width is at least 1
    // even before the first layout.
    _label->ensurePolished();
    _label->setText(_label->fontMetrics().elidedText(_full, Qt::ElideRight, qMax(1, width())));
}

AddAccountButtonRow::AddAccountButtonRow(const QString& key, QWidget* parent)
    : QWidget(parent), _layout(new QBoxLayout(QBoxLayout::LeftToRight, this))
{
    setObjectName(key);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(8);
    _layout->addStretch(1);
}

void AddAccountButtonRow::addButton(QWidget* button)
{
    _buttons.append(button);
    // The stretch added in the constructor has to stay last: with it alone count() is 1 and the
    // first button goes to index 0, the next to index 1.
    _layout->insertWidget(_layout->count() - 1, button, 0, Qt::AlignLeft);
}

// The widest single button is enough because the row can stack: buttons of 120 and 90 ask for 120.
// The layout's own side-by-side minimum would keep the row from narrowing to the point where it
// stacks.
QSize AddAccountButtonRow::minimumSizeHint() const
{
    int widest = 0;
    for (QWidget* button : _buttons)
        widest = qMax(widest, button->minimumSizeHint().width());
    return {widest, QWidget::minimumSizeHint().height()};
}

bool AddAccountButtonRow::isStacked() const { return _layout->direction() == QBoxLayout::TopToBottom; }

void AddAccountButtonRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange(width());
}

void AddAccountButtonRow::arrange(int width)
{
    int needed = 0;
    for (QWidget* button : _buttons)
        needed += button->sizeHint().width();
    // Adds the gaps between buttons: hints of 150 and 130 with spacing 8 need 288, so a width of
    // 288 keeps them side by side and 287 stacks them. qMax keeps an empty row at zero.
    needed += _layout->spacing() * qMax(0, int(_buttons.size()) - 1);
    const auto direction = needed > width ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    if (_layout->direction() != direction)
        _layout->setDirection(direction);
}

AddAccountProviderCard::AddAccountProviderCard(const QString& key, QWidget* glyph, QColor accent, QWidget* parent)
    : QFrame(parent), _accent(accent), _title(new KitLabel(QString(), MailTextRole::titleMedium)),
      _subtitle(new KitLabel(QString(), MailTextRole::bodySmall, KitTone::muted)),
      _check(new KitIconLabel(KitIcon::checkCircle, 22, KitTone::accent))
{
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Its border turns to the primary colour with the focus.
    KitKeyboardFocus::marksFocusItself(this);
    setAccessibleDescription(QStringLiteral("Sign-in option"));
    setMinimumHeight(72);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(14);
    row->addWidget(glyph, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    _title->setWordWrap(true);
    _subtitle->setWordWrap(true);
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    _check->setObjectName(key + QStringLiteral("-check"));
    // Matches the initial _selected of false; setSelected(false) returns early on a new card and
    // would not hide the mark.
    _check->hide();
    row->addWidget(_check, 0, Qt::AlignVCenter);
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void AddAccountProviderCard::setTexts(const QString& title, const QString& subtitle)
{
    _title->setText(title);
    _subtitle->setText(subtitle);
    setAccessibleName(title);
}

void AddAccountProviderCard::setSelected(bool selected)
{
    if (_selected == selected)
        return;
    _selected = selected;
    _check->setVisible(selected);
    update();
}

QString AddAccountProviderCard::title() const { return _title->text(); }
QString AddAccountProviderCard::subtitle() const { return _subtitle->text(); }

void AddAccountProviderCard::mouseReleaseEvent(QMouseEvent* event)
{
    // The release reaches the card that got the press even if the pointer has left it, so the
    // rect() test lets the user cancel by sliding off.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        Q_EMIT clicked();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void AddAccountProviderCard::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Q_EMIT clicked();
        return;
    }
    QFrame::keyPressEvent(event);
}

void AddAccountProviderCard::paintEvent(QPaintEvent*)
{
    const MailAppTheme& theme = KitTheme::instance().theme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = qMin(theme.card.radius, 18.0);
    // A pen is centred on its path: the 2 pixel border of a selected card reaches 1 pixel
    // outwards, which this inset keeps inside the widget.
    const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = KitTheme::qcolor(theme.card.color);
    QColor border = KitTheme::qcolor(theme.scheme.outlineVariant);
    double width = 1;
    if (_selected) {
        fill = KitTheme::qcolor(mailBlend(theme.card.color, _accent.rgba(), theme.dark ? 0.22 : 0.12));
        border = _accent;
        width = 2;
    }
    // Comes after the selection so that focus wins the border colour, while a selected card keeps
    // its tint and its width of 2.
    if (hasFocus())
        border = KitTheme::qcolor(theme.scheme.primary);
    painter.setPen(QPen(border, width));
    painter.setBrush(fill);
    painter.drawRoundedRect(area, radius, radius);
    // The border alone hardly changes on a selected card: the keys bring the kit's ring.
    if (KitKeyboardFocus::shows(this))
        paintKitFocusRing(painter, area, radius);
}

namespace {

class GoogleGlyph : public QWidget {
public:
    explicit GoogleGlyph(int size)
    {
        setFixedSize(size, size);
        setAccessibleName(QStringLiteral("Google"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(0xFF, 0xFF, 0xFF, 0), 0));
        painter.setBrush(QColor(0xFFF1F5FE));
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        QFont font = KitTheme::instance().font(MailTextRole::titleLarge);
        // Replaces the theme's size so the letter scales with the tile: a tile of 40 gives 22
        // pixels.
        font.setPixelSize(qRound(height() * 0.55));
        font.setWeight(QFont::Bold);
        painter.setFont(font);
        painter.setPen(QColor(0xFF4285F4));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("G"));
    }
};

}  // namespace

QWidget* googleGlyph(int size) { return new GoogleGlyph(size); }

QScrollArea* addAccountScrollingColumn(const QString& key, int maxWidth, QVBoxLayout*& column)
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(key);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(24, 8, 24, 24);
    auto* inner = new QWidget;
    inner->setMaximumWidth(maxWidth);
    column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    row->addStretch(1);
    // The 1:100:1 stretches give the column nearly the whole width until it reaches maxWidth; the
    // rest is then split evenly. In a viewport of 1000 with maxWidth 520, the margins leave 952
    // and about 216 falls on each side.
    row->addWidget(inner, 100);
    row->addStretch(1);
    scroll->setWidget(body);
    return scroll;
}
