/*
 * Keeps the full text apart from the one the label draws, and works the drawn one out again when
 * the text, width, font or style changes. The constructor, the setter and both event handlers end
 * in refresh(), which breaks the full text into lines, elides the remainder into the last allowed
 * line and hands the result to the base label.
 */
#include "widgets/mail_elided_label.h"

#include <QEvent>
#include <QTextLayout>

MailElidedLabel::MailElidedLabel(QString text, MailTextRole role, KitTone tone, int maxLines, QWidget* parent)
    : KitLabel(QString(), role, tone, parent), _full(std::move(text)), _maxLines(qMax(1, maxLines))
{
    // Ignored lets the layout set the width, so a long text is cut instead of widening its parent.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(40);
    setWordWrap(_maxLines > 1);
    refresh();
}

void MailElidedLabel::setFullText(const QString& text)
{
    if (_full == text)
        return;
    _full = text;
    refresh();
}

QSize MailElidedLabel::sizeHint() const
{
    const int lines = qMax(1, int(text().count(u'\n')) + 1);
    return {fontMetrics().horizontalAdvance(_full.left(80)), fontMetrics().lineSpacing() * lines + 2};
}

QSize MailElidedLabel::minimumSizeHint() const { return {40, sizeHint().height()}; }

void MailElidedLabel::resizeEvent(QResizeEvent* event)
{
    KitLabel::resizeEvent(event);
    refresh();
}

void MailElidedLabel::changeEvent(QEvent* event)
{
    KitLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        refresh();
}

void MailElidedLabel::refresh()
{
    const QFontMetrics metrics = fontMetrics();
    const int available = qMax(1, width());
    QStringList lines;
    QTextLayout layout(_full, font());
    layout.beginLayout();
    int cut = -1;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(available);
        // With three lines allowed, two are taken whole and the third only marks where the
        // remainder starts; with one, the cut is at 0.
        if (lines.size() == _maxLines - 1) {
            cut = line.textStart();
            break;
        }
        lines.append(_full.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    if (cut >= 0)
        lines.append(metrics.elidedText(_full.mid(cut).simplified(), Qt::ElideRight, available));
    const QString shown = lines.join(u'\n');
    // An unchanged text stops here, so a resize caused by updateGeometry() does not start another
    // round.
    if (text() != shown) {
        setText(shown);
        updateGeometry();
    }
    setToolTip(shown.simplified() == _full.simplified() ? QString() : _full);
}
