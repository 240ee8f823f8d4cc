#pragma once

#include "widgets/mail_document_view.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <memory>

class MailRemoteImageFetcher;

// How the formatted body reads: the reading font and size, line height and ink.
struct MailHtmlViewStyle {
    QString fontFamily;
    double fontSize = 16;    // logical pixels
    double lineHeight = 1.65;
    QColor ink;
    QColor link;
    QColor paper;  // what the text sits on, unless the message paints its own background

    friend bool operator==(const MailHtmlViewStyle&, const MailHtmlViewStyle&) = default;
};

// The formatted body of a message over QTextBrowser. It shows sanitised HTML
// only and loads nothing by itself: every resource request is answered from
// here, and only the https images of the fragment it was given (at most 20)
// are ever fetched, by the shared fetcher, never file:, qrc: or data: ones.
// It never follows a link: a click is reported. Its height is the document's,
// so several views stack in one scrolling column.
class MailHtmlView : public MailDocumentView {
    Q_OBJECT
public:
    static constexpr int maxImages = 20;

    explicit MailHtmlView(std::shared_ptr<MailRemoteImageFetcher> images, QWidget* parent = nullptr);
    ~MailHtmlView() override;

    // Shows `html`; its remote images are fetched when `fetchImages` is set.
    void setSanitizedHtml(const QString& html, bool fetchImages);
    void setReadingStyle(const MailHtmlViewStyle& style);
    // The image addresses the fragment holds, in order, at most maxImages.
    QList<QUrl> imageUrls() const { return _imageUrls; }
    bool imageLoaded(const QUrl& url) const { return _loaded.contains(url); }

Q_SIGNALS:
    // A link was clicked: its address as written in the fragment.
    void linkActivated(const QString& uri);
    // Every image started has arrived or failed.
    void imagesSettled();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Document;
    void fetchAll();
    void placeImage(const QUrl& url, const QImage& image);
    void fitImages();
    void restyleParagraphs();
    void applyLineHeight();
    void keepTextReadable();
    QVariant imageFor(const QUrl& url) const;

    std::shared_ptr<MailRemoteImageFetcher> _images;
    Document* _document;
    MailHtmlViewStyle _style;
    QString _html;
    QList<QUrl> _imageUrls;
    QHash<QUrl, QImage> _loaded;
    int _pending = 0;
    quint64 _generation = 0;
};
