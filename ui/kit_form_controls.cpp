/*
 * Form controls that size and paint themselves from their own state. The text area recounts its
 * lines and sets its own height whenever text, width, font or theme changes. The progress bar's
 * animation writes a phase that the paint code turns into a stripe position, and it runs only
 * while the bar is shown. The chip keeps its full label and cuts the visible one again at each
 * resize.
 */
#include "ui/kit_form_controls.h"

#include "ui/kit_motion.h"
#include "ui/kit_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

KitTextArea::KitTextArea(int minimumLines, int maximumLines, QWidget* parent)
    : QPlainTextEdit(parent), _minimumLines(minimumLines), _maximumLines(std::max(minimumLines, maximumLines))
{
    setProperty("kitInput", true);
    setTabChangesFocus(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document(), &QTextDocument::contentsChanged, this, &KitTextArea::fitToText);
    connect(&KitTheme::instance(), &KitTheme::changed, this, &KitTextArea::fitToText);
    fitToText();
}

void KitTextArea::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    // Runs after the base class has taken the new width, because the width decides where lines
    // wrap and so how many there are.
    fitToText();
}

void KitTextArea::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitToText();
}

void KitTextArea::fitToText()
{
    // Wrapped lines count: each block knows how many lines its layout made.
    int lines = 0;
    // A block whose layout has made no lines yet still counts as one, so empty text is one line
    // high.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    const int shown = std::clamp(lines, _minimumLines, _maximumLines);
    // What the widget takes round its viewport. With 3 lines of 20 pixels, a document margin of 4
    // and 10 here, the height is 60 + 8 + 10 = 78.
    const int chrome = height() - viewport()->height();
    const int wanted = shown * fontMetrics().lineSpacing() + int(2 * document()->documentMargin()) + std::max(chrome, 0);
    _shownLines = shown;
    setVerticalScrollBarPolicy(lines > _maximumLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // Setting the height causes a resize, which calls this method again; the comparison ends that
    // loop once the height fits.
    if (wanted != height())
        setFixedHeight(wanted);
}

KitLinearProgress::KitLinearProgress(QWidget* parent) : QWidget(parent), _animation(new QVariantAnimation(this))
{
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("In progress"));
    _animation->setStartValue(0.0);
    _animation->setEndValue(1.0);
    _animation->setDuration(1800);
    _animation->setLoopCount(-1);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _phase = value.toDouble();
        update();
    });
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void KitLinearProgress::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // With motion off the animation never starts and the bar paints the phase it last had, at
    // first 0.2, which leaves part of the stripe in view.
    if (KitMotion::scale() > 0)
        _animation->start();
}

void KitLinearProgress::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    _animation->stop();
}

void KitLinearProgress::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MailColorScheme& s = KitTheme::instance().scheme();
    const QRectF bar(0, 0, width(), height());
    painter.setPen(Qt::NoPen);
    painter.setBrush(KitTheme::qcolor(s.secondaryContainer));
    painter.drawRoundedRect(bar, 2, 2);
    // A stripe of 40 % of the width that enters on the left and leaves on the right.
    const double stripe = bar.width() * 0.4;
    // On a bar 200 wide the stripe is 80: phase 0 puts it at -80 and phase 1 at 200, both out of
    // sight, so the jump back at each loop doesn't show.
    const double left = -stripe + (bar.width() + stripe) * _phase;
    painter.setBrush(KitTheme::qcolor(s.primary));
    painter.drawRoundedRect(QRectF(left, 0, stripe, bar.height()).intersected(bar), 2, 2);
}

KitInputChip::KitInputChip(const QString& label, const QString& detail, KitIcon icon, QWidget* parent)
    : QFrame(parent), _label(label), _name(new KitLabel(label, MailTextRole::labelLarge)),
      _remove(new KitIconButton(KitIcon::close, QStringLiteral("Remove ") + label))
{
    setProperty("kitInputChip", true);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 2, 2, 2);
    row->setSpacing(6);
    row->addWidget(new KitIconLabel(icon, 18, KitTone::muted));
    // A long name is cut in the middle to what the row leaves it, so the chip
    // never makes a narrow window wider.
    _name->setObjectName(QStringLiteral("kit-input-chip-label"));
    // The full label stays here and in the tooltip, since the visible text may be cut.
    _name->setAccessibleName(label);
    _name->setToolTip(label);
    _name->setMinimumWidth(48);
    _name->setMaximumWidth(_name->fontMetrics().horizontalAdvance(label) + 2);
    row->addWidget(_name, 1);
    if (!detail.isEmpty())
        row->addWidget(new KitLabel(detail, MailTextRole::labelMedium, KitTone::muted));
    _remove->setIconSize(QSize(18, 18));
    _remove->setKitIcon(KitIcon::close);
    row->addWidget(_remove);
    // The chip only reports the click; it stays until the listener removes it.
    connect(_remove, &QToolButton::clicked, this, &KitInputChip::removeRequested);
}

void KitInputChip::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // Cut from the stored label, not from the text on show, so letters come back when the chip
    // widens.
    _name->setText(_name->fontMetrics().elidedText(_label, Qt::ElideMiddle, _name->width()));
}
