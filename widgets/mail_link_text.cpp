#include "widgets/mail_link_text.h"

#include "ui/kit_icons.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QFontMetricsF>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cmath>

namespace {

constexpr double kPadding = 7;
constexpr double kIconSize = 13;
constexpr double kGap = 4;

QFont chipFont(const QTextFormat& format)
{
    QFont font = format.toCharFormat().font();
    font.setPixelSize(std::max(10, int(font.pixelSize() > 0 ? font.pixelSize() * 0.88 : 13)));
    font.setWeight(QFont::Medium);
    return font;
}

}  // namespace

QSizeF MailLinkChipObject::intrinsicSize(QTextDocument*, int, const QTextFormat& format)
{
    const QFontMetricsF metrics(chipFont(format));
    const QString label = format.property(labelProperty).toString();
    const double text = std::min(metrics.horizontalAdvance(label), double(maxLabelWidth));
    return {kPadding + kIconSize + kGap + std::ceil(text) + 6 + kPadding, metrics.height() + 6};
}

void MailLinkChipObject::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int, const QTextFormat& format)
{
    const QColor accent = _style->accent;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = accent;
    fill.setAlphaF(0.10);
    QColor line = accent;
    line.setAlphaF(0.35);
    painter->setPen(QPen(line, 1));
    painter->setBrush(fill);
    painter->drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const QPixmap icon = KitIcons::pixmap(KitIcon::openInNew, accent, int(kIconSize));
    painter->drawPixmap(QPointF(box.left() + kPadding, box.center().y() - kIconSize / 2), icon);
    const QFont font = chipFont(format);
    painter->setFont(font);
    painter->setPen(accent);
    const QRectF textArea(box.left() + kPadding + kIconSize + kGap, box.top(),
                          box.width() - 2 * kPadding - kIconSize - kGap, box.height());
    const QString label = QFontMetricsF(font).elidedText(format.property(labelProperty).toString(), Qt::ElideRight,
                                                         textArea.width());
    painter->drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label);
    painter->restore();
}

MailLinkText::MailLinkText(QString text, MailLinkTextStyle style, std::function<void(QString uri)> onOpenLink,
                           QWidget* parent)
    : MailDocumentView(parent), _text(std::move(text)), _style(std::move(style)), _onOpenLink(std::move(onOpenLink))
{
    setObjectName(QStringLiteral("mail-link-text"));
    document()->documentLayout()->registerHandler(MailLinkChipObject::objectType,
                                                  new MailLinkChipObject(this, &_style));
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (url.scheme() == u"chip")
            activateChip(url.path().toInt());
    });
    render();
}

void MailLinkText::setText(const QString& text)
{
    if (text == _text)
        return;
    _text = text;
    _found = false;
    render();
}

void MailLinkText::setTextStyle(const MailLinkTextStyle& style)
{
    if (style == _style)
        return;
    _style = style;
    render();
}

void MailLinkText::showEvent(QShowEvent* event)
{
    MailDocumentView::showEvent(event);
    if (!_found)
        render();
}

QStringList MailLinkText::chipLabels() const
{
    QStringList labels;
    for (const MailLinkMatch& match : _matches)
        labels << mailLinkLabel(match.uri);
    return labels;
}

void MailLinkText::activateChip(int index)
{
    if (index >= 0 && index < _matches.size() && _onOpenLink)
        _onOpenLink(_matches[index].uri);
}

void MailLinkText::render()
{
    // The links are looked for once the text is on screen, and once per text.
    if (!_found && isVisible()) {
        _matches = findMailLinks(_text);
        _found = true;
        ++_searches;
    }
    QFont font(_style.fontFamily);
    font.setPixelSize(std::max(1, int(std::lround(_style.fontSize))));
    document()->setDefaultFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Text, _style.ink);
    setPalette(palette);

    document()->clear();
    QTextCursor cursor(document());
    QTextBlockFormat block;
    // A multiple of the font size, as the formatted view reads it.
    block.setLineHeight(_style.lineHeight * _style.fontSize, QTextBlockFormat::MinimumHeight);
    cursor.setBlockFormat(block);
    QTextCharFormat plain;
    plain.setForeground(_style.ink);
    int at = 0;
    const QList<MailLinkMatch> shown = _found ? _matches : QList<MailLinkMatch>{};
    for (int i = 0; i < shown.size(); ++i) {
        const MailLinkMatch& match = shown[i];
        cursor.insertText(_text.mid(at, match.start - at), plain);
        QTextCharFormat chip;
        chip.setObjectType(MailLinkChipObject::objectType);
        chip.setProperty(MailLinkChipObject::labelProperty, mailLinkLabel(match.uri));
        chip.setProperty(MailLinkChipObject::indexProperty, i);
        chip.setVerticalAlignment(QTextCharFormat::AlignMiddle);
        chip.setAnchor(true);
        chip.setAnchorHref(QStringLiteral("chip:%1").arg(i));
        chip.setToolTip(match.uri);  // found links hold no "<", so no markup
        cursor.insertText(QString(QChar::ObjectReplacementCharacter), chip);
        at = match.end;
    }
    cursor.insertText(_text.mid(at), plain);
    updateHeight();
}

QString MailLinkText::plainWithLinks(int from, int to) const
{
    QString out;
    for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() < to;
         block = block.next()) {
        if (!out.isEmpty() || block.position() > from)
            out += u'\n';
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int start = std::max(from, fragment.position());
            const int end = std::min(to, fragment.position() + fragment.length());
            if (start >= end)
                continue;
            const QTextCharFormat format = fragment.charFormat();
            if (format.objectType() == MailLinkChipObject::objectType) {
                const int index = format.property(MailLinkChipObject::indexProperty).toInt();
                out += index < _matches.size() ? _matches[index].uri : QString();
            } else {
                out += fragment.text().mid(start - fragment.position(), end - start);
            }
        }
    }
    return out;
}

QMimeData* MailLinkText::createMimeDataFromSelection() const
{
    const QTextCursor selection = textCursor();
    auto* data = new QMimeData;
    data->setText(plainWithLinks(selection.selectionStart(), selection.selectionEnd()));
    return data;
}

// The standard menu, whose "Copy Link Location" gives a chip's address
// rather than its inner name. Opened with popup(): no loop of its own.
void MailLinkText::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu(event->pos());
    if (!menu)
        return;
    const QString anchor = anchorAt(event->pos());
    QAction* copyLink = nullptr;
    for (QAction* action : menu->actions())
        if (action->objectName() == u"link-copy" || action->text().remove(u'&') == u"Copy Link Location")
            copyLink = action;
    if (copyLink && anchor.startsWith(u"chip:")) {
        const int index = anchor.mid(5).toInt();
        const QString uri = index >= 0 && index < _matches.size() ? _matches[index].uri : QString();
        copyLink->disconnect();
        connect(copyLink, &QAction::triggered, this, [uri] { QApplication::clipboard()->setText(uri); });
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}
