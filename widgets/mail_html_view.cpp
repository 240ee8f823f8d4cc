#include "widgets/mail_html_view.h"

#include "core/async.h"
#include "data/mail/mail_remote_images.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextImageFormat>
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
    _document->setDefaultFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Text, style.ink);
    palette.setColor(QPalette::Link, style.link);
    palette.setColor(QPalette::LinkVisited, style.link);
    setPalette(palette);
    applyLineHeight();
}

// The reading line height applies to every paragraph of the message.
void MailHtmlView::applyLineHeight()
{
    // Lines holding an image keep their own height: a proportional line
    // height would add a gap under every picture.
    QTextBlockFormat spacing;
    spacing.setLineHeight(_style.lineHeight * 100, QTextBlockFormat::ProportionalHeight);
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
    _document->clear();
    _document->setHtml(html);
    applyLineHeight();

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
