#include "widgets/mail_html_view.h"

#include "core/async.h"
#include "data/appearance/mail_custom_style.h"
#include "data/mail/html/mail_remote_images.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextImageFormat>
#include <QTextFrame>
#include <QTextTable>

#include <cmath>

namespace {

// Stands in for an image that has not arrived (or never will): a resource
// must always be given, or the text layout loads the name as a local file.
const QImage& placeholderImage()
{
    static const QImage image = [] {
        QImage blank(1, 1, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }();
    return image;
}

}  // namespace

// Every resource the layout asks for is answered here and nowhere else: the
// default lookup would read local files and decode data: URLs.
class MailHtmlView::Document : public QTextDocument {
public:
    explicit Document(MailHtmlView* view) : QTextDocument(view), _view(view)
    {
        // Also keeps any program-wide resource provider out of message bodies.
        setResourceProvider([](const QUrl&) { return QVariant(placeholderImage()); });
    }

protected:
    QVariant loadResource(int type, const QUrl& name) override
    {
        return type == QTextDocument::ImageResource ? _view->imageFor(name) : QVariant();
    }

private:
    MailHtmlView* _view;
};

MailHtmlView::MailHtmlView(std::shared_ptr<MailRemoteImageFetcher> images, QWidget* parent)
    : MailDocumentView(parent), _images(std::move(images)), _document(new Document(this))
{
    setObjectName(QStringLiteral("mail-html-view"));
    setDocument(_document);
    watchDocument();
    // Its reading style and message come before it is shown.
    holdLayout();
    connect(this, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { Q_EMIT linkActivated(url.toString(QUrl::FullyEncoded)); });
    // The address a link goes to, shown before it is clicked; encoded, it holds no markup.
    connect(this, qOverload<const QUrl&>(&QTextBrowser::highlighted), this, [this](const QUrl& url) {
        setToolTip(url.isEmpty() ? QString() : url.toString(QUrl::FullyEncoded));
    });
}

MailHtmlView::~MailHtmlView() = default;

void MailHtmlView::setReadingStyle(const MailHtmlViewStyle& style)
{
    if (style == _style)
        return;
    _style = style;
    QFont font(style.fontFamily);
    font.setPixelSize(std::max(1, int(std::lround(style.fontSize))));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Text, style.ink);
    palette.setColor(QPalette::Link, style.link);
    palette.setColor(QPalette::LinkVisited, style.link);
    setPalette(palette);
    // The message is laid out once, not after the font and again after every paragraph's change.
    holdLayout();
    _document->setDefaultFont(font);
    restyleParagraphs();
    releaseLayout();
}

// One edit: the document tells of one change, not of every paragraph's.
void MailHtmlView::restyleParagraphs()
{
    QTextCursor edit(_document);
    edit.beginEditBlock();
    applyLineHeight();
    keepTextReadable();
    edit.endEditBlock();
}

// The reading line height applies to every paragraph of the message.
void MailHtmlView::applyLineHeight()
{
    // As in CSS, the line height is a multiple of the font size (Qt's
    // proportional height multiplies the font's own, larger, line spacing);
    // larger type such as headings keeps its own. Lines holding an image keep
    // theirs too, or every picture would get a gap under it.
    QTextBlockFormat spacing;
    spacing.setLineHeight(_style.lineHeight * _style.fontSize, QTextBlockFormat::MinimumHeight);
    for (QTextBlock block = _document->begin(); block.isValid(); block = block.next()) {
        bool image = false;
        for (auto it = block.begin(); !it.atEnd() && !image; ++it)
            image = it.fragment().charFormat().isImageFormat();
        if (image)
            continue;
        QTextCursor cursor(block);
        cursor.mergeBlockFormat(spacing);
    }
}

void MailHtmlView::setSanitizedHtml(const QString& html, bool fetchImages)
{
    ++_generation;
    _html = html;
    _loaded.clear();
    _pending = 0;
    // Laid out once, with its line heights and colours, not after the import and again after them.
    holdLayout();
    _document->clear();
    _document->setHtml(html);
    restyleParagraphs();
    releaseLayout();

    _imageUrls.clear();
    for (QTextBlock block = _document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
                continue;
            const QUrl url(format.toImageFormat().name());
            if (url.scheme() == u"https" && !_imageUrls.contains(url) && _imageUrls.size() < maxImages)
                _imageUrls.append(url);
        }
    }
    updateHeight();
    if (fetchImages)
        fetchAll();
}

namespace {

// The colour of a brush that paints, or none.
std::optional<QColor> paints(const QBrush& brush)
{
    if (brush.style() == Qt::NoBrush || brush.color().alpha() == 0)
        return std::nullopt;
    return brush.color();
}

// What the text at `position` is drawn on: its own background, its
// paragraph's, the table cells and tables around it, else the paper.
QColor backgroundAt(QTextDocument* document, const QTextBlock& block, int position, const QTextCharFormat& format,
                    const QColor& paper)
{
    if (const auto own = paints(format.background()))
        return *own;
    if (const auto paragraph = paints(block.blockFormat().background()))
        return *paragraph;
    QTextCursor cursor(document);
    cursor.setPosition(position);
    for (QTextFrame* frame = cursor.currentFrame(); frame; frame = frame->parentFrame()) {
        if (auto* table = qobject_cast<QTextTable*>(frame)) {
            const QTextTableCell cell = table->cellAt(position);
            if (cell.isValid())
                if (const auto filled = paints(cell.format().background()))
                    return *filled;
        }
        if (const auto filled = paints(frame->frameFormat().background()))
            return *filled;
    }
    return paper;
}

constexpr int kAuthorColour = QTextFormat::UserProperty + 41;  // the message's own text colour, kept
constexpr double kReadableContrast = 3.0;

}  // namespace

// A message written for white paper can set dark text that vanishes on a dark
// reading style (or light text on light paper). Text whose colour reads at
// less than 3:1 on what it is drawn on takes a readable ink instead; the
// message's own colour is kept aside, so another paper starts from it again.
void MailHtmlView::keepTextReadable()
{
    if (!_style.paper.isValid())
        return;
    struct Change {
        int position;
        int length;
        QTextCharFormat format;
    };
    QList<Change> changes;
    for (QTextBlock block = _document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            if (format.isImageFormat())
                continue;
            if (!format.hasProperty(kAuthorColour))
                // An invalid colour stands for "none": an empty value would drop the property.
                format.setProperty(kAuthorColour, QVariant::fromValue(format.hasProperty(QTextFormat::ForegroundBrush)
                                                                          ? format.foreground().color()
                                                                          : QColor()));
            const QVariant author = format.property(kAuthorColour);
            const QColor authorColour = author.isValid() ? author.value<QColor>() : QColor();
            const QColor wanted = authorColour.isValid() ? authorColour : _style.ink;
            const QColor behind = backgroundAt(_document, block, fragment.position(), format, _style.paper);
            QColor shown = wanted;
            if (mailContrast(wanted.rgba(), behind.rgba()) < kReadableContrast)
                shown = QColor::fromRgba(mailReadableInk(behind.rgba(), _style.ink.rgba()));
            if (!authorColour.isValid() && shown == _style.ink)
                format.clearForeground();  // follows the reading ink
            else
                format.setForeground(shown);
            if (format != fragment.charFormat())
                changes.append({fragment.position(), fragment.length(), format});
        }
    }
    for (const Change& change : std::as_const(changes)) {
        QTextCursor cursor(_document);
        cursor.setPosition(change.position);
        cursor.setPosition(change.position + change.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(change.format);
    }
}

QVariant MailHtmlView::imageFor(const QUrl& url) const
{
    if (const auto found = _loaded.constFind(url); found != _loaded.cend())
        return *found;
    return QVariant(placeholderImage());
}

void MailHtmlView::fetchAll()
{
    if (!_images || _imageUrls.isEmpty())
        return;
    _pending = int(_imageUrls.size());
    const QPointer<MailHtmlView> self(this);
    const quint64 generation = _generation;
    for (const QUrl& url : std::as_const(_imageUrls)) {
        spawn([self, generation, url, images = _images]() -> QCoro::Task<void> {
            std::optional<QImage> image;
            try {
                image = co_await images->fetch(url);
            } catch (const std::exception&) {
                // An image that cannot be had safely stays out of the message.
            }
            if (!self || self->_generation != generation)
                co_return;
            if (image)
                self->placeImage(url, *image);
            if (--self->_pending == 0)
                Q_EMIT self->imagesSettled();
        });
    }
}

void MailHtmlView::placeImage(const QUrl& url, const QImage& image)
{
    _loaded.insert(url, image);
    fitImages();
}

// Images keep their own size up to the width of the text, then shrink with
// their proportions kept (the sanitiser asks for max-width: 100%).
void MailHtmlView::fitImages()
{
    const double available = std::max(40.0, viewport()->width() - 2 * _document->documentMargin());
    struct Change {
        int position;
        int length;
        QTextImageFormat format;
    };
    QList<Change> changes;
    for (QTextBlock block = _document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextImageFormat format = fragment.charFormat().toImageFormat();
            if (!format.isValid())
                continue;
            const auto found = _loaded.constFind(QUrl(format.name()));
            if (found == _loaded.cend())
                continue;
            const QSizeF natural = found->deviceIndependentSize();
            // Inside a table an image shares the width with the other columns.
            double room = available;
            QTextCursor at(_document);
            at.setPosition(fragment.position());
            if (const QTextTable* table = at.currentTable())
                room = std::max(40.0, available / std::max(1, table->columns()) - 16);
            const double width = std::min(natural.width(), room);
            const double height = natural.width() > 0 ? natural.height() * width / natural.width() : natural.height();
            if (qFuzzyCompare(format.width(), width) && qFuzzyCompare(format.height(), height))
                continue;
            format.setWidth(width);
            format.setHeight(height);
            changes.append({fragment.position(), fragment.length(), format});
        }
    }
    for (const Change& change : std::as_const(changes)) {
        QTextCursor cursor(_document);
        cursor.setPosition(change.position);
        cursor.setPosition(change.position + change.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(change.format);
    }
    updateHeight();
}

void MailHtmlView::resizeEvent(QResizeEvent* event)
{
    MailDocumentView::resizeEvent(event);
    if (!_loaded.isEmpty())
        fitImages();
}
