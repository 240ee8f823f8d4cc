/*
 * Turns a mail message into A4 pages, once as PDF bytes and again, on request, as drawing on a
 * printer. buildMailPrintDocument reads the two fonts on a worker thread, registers them on the
 * calling thread, then has a second worker reduce the message to plain strings (contentOf) and
 * render them (renderPdf). Content, style, font family and bytes are kept together behind a shared
 * pointer to const, which MailPrintDocument::paint draws from later. Both outputs go through
 * paintContent and PageFlow with the same A4 content area, so lines and pages break at the same
 * places. The fonts have to be registered before rendering, because the drawing code selects them
 * by family name.
 */
#include "data/mail/reading/mail_pdf.h"

#include "core/errors.h"
#include "data/mail/html/html_to_text.h"
#include "data/mail/records/mail_item.h"

#include <QBuffer>
#include <QColor>
#include <QCoroFuture>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPagedPaintDevice>
#include <QPdfWriter>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>
#include <QTransform>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

QString mailPdfStyleLabel(MailPdfStyle style)
{
    switch (style) {
    case MailPdfStyle::classic: return QStringLiteral("Classic email");
    case MailPdfStyle::compact: return QStringLiteral("Compact");
    case MailPdfStyle::letterhead: return QStringLiteral("Professional");
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new style lacks its case.
    return {};
}

QString mailPdfStyleDescription(MailPdfStyle style)
{
    switch (style) {
    case MailPdfStyle::classic: return QStringLiteral("Readable subject and clean sender details");
    case MailPdfStyle::compact: return QStringLiteral("Less spacing, fewer printed pages");
    case MailPdfStyle::letterhead: return QStringLiteral("A clear heading and separated message details");
    }
    return {};
}

QString mailPdfStyleName(MailPdfStyle style)
{
    switch (style) {
    case MailPdfStyle::classic: return QStringLiteral("classic");
    case MailPdfStyle::compact: return QStringLiteral("compact");
    case MailPdfStyle::letterhead: return QStringLiteral("letterhead");
    }
    return {};
}

// Filters, joins and trims in that order: "Re:  Invoice #42 (final)" loses ":", "#" and the
// brackets, each run of spaces becomes one dash, and the result is
// "Quillet-Pro-Re-Invoice-42-final.pdf".
QString mailPdfFilename(const QString& subject)
{
    QString kept;
    kept.reserve(subject.size());
    for (const QChar c : subject) {
        const char16_t u = c.unicode();
        const bool asciiLetterOrDigit =
            (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        // Everything else is dropped, not replaced: a tab between two words joins them, and
        // accented letters vanish.
        if (asciiLetterOrDigit || u == u' ' || u == u'_' || u == u'.' || u == u'-')
            kept.append(c);
    }
    // Only plain spaces survive the filter, so they are the only white space left.
    QString dashed;
    dashed.reserve(kept.size());
    // Tells the first space of a run from the rest. Dashes already in the subject are kept beside
    // the new ones, so "a - b" becomes "a---b".
    bool inSpaces = false;
    for (const QChar c : kept) {
        if (c == u' ') {
            if (!inSpaces)
                dashed.append(u'-');
            inSpaces = true;
        } else {
            dashed.append(c);
            inSpaces = false;
        }
    }
    const auto trimmable = [](QChar c) { return c == u'-' || c == u'.' || c == u'_'; };
    qsizetype begin = 0;
    qsizetype end = dashed.size();
    while (begin < end && trimmable(dashed.at(begin)))
        ++begin;
    while (end > begin && trimmable(dashed.at(end - 1)))
        --end;
    const QString name = begin == end ? QStringLiteral("message") : dashed.mid(begin, end - begin).left(55);
    return QStringLiteral("Quillet-Pro-") + name + QStringLiteral(".pdf");
}

QString mailPrintableBody(const MailItem& message)
{
    QString text = message.htmlBody().trimmed().isEmpty() ? message.body() : htmlMailToText(message.htmlBody());
    // HTML can hold markup and yet give no text, so the plain part gets a second chance before the
    // placeholder.
    if (text.trimmed().isEmpty())
        text = message.body();
    text = text.trimmed();
    return text.isEmpty() ? QStringLiteral("(No readable message body)") : text;
}

namespace {

// Sizes and distances of one style, in points. metricsFor fills the fields by position, so a
// reordered or inserted field changes the meaning of every row there.
struct StyleMetrics {
    qreal margin;
    // Whether the "EMAIL CORRESPONDENCE" line stands above the subject.
    bool caption;
    qreal subjectSize;
    qreal afterSubject;
    qreal headerSize;
    qreal beforeDivider;
    qreal afterDivider;
    qreal bodySize;
    qreal bodyLineSpacing;
};

StyleMetrics metricsFor(MailPdfStyle style)
{
    switch (style) {
    case MailPdfStyle::compact: return {27, false, 17, 8, 9, 7, 6, 9, 2};
    case MailPdfStyle::letterhead: return {39, true, 24, 16, 10, 13, 14, 11, 4};
    case MailPdfStyle::classic: break;
    }
    // Classic leaves the switch to get here, which also gives any unknown value usable metrics. It
    // differs from letterhead only in the missing caption and the smaller subject, 21 instead of
    // 24.
    return {39, false, 21, 16, 10, 13, 14, 11, 4};
}

constexpr qreal kCaptionSize = 10;
constexpr qreal kCaptionLetterSpacing = 2;
constexpr qreal kCaptionSpace = 16;
constexpr qreal kDividerThickness = 1;

// The C0 range, DEL and the C1 range. Tab, the line breaks and U+0085 are among them, so a caller
// that treats those differently has to test for them first.
bool isControl(char16_t u)
{
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

// Header values come from outside: folded lines, tabs and control bytes must
// not break the one-line layout.
QString oneLine(const QString& text)
{
    QString out = text;
    // simplified() folds only what Qt counts as white space, so a NUL or ESC has to become a space
    // first. "Re:" followed by CR, LF, a tab and "plan" ends as "Re: plan".
    for (QChar& c : out) {
        if (isControl(c.unicode()) || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    return out.simplified();
}

// The body's lines; each becomes its own paragraph so that blank lines keep their height.
QStringList bodyParagraphs(const QString& body)
{
    QStringList lines;
    QString current;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char16_t u = body.at(i).unicode();
        // Tested before isControl, which would otherwise swallow most of these and join the lines.
        const bool isBreak = u == u'\n' || u == u'\r' || u == u'\v' || u == u'\f' || u == 0x85 ||
                             u == QChar::LineSeparator || u == QChar::ParagraphSeparator;
        if (isBreak) {
            // CR LF is one break; counted twice, it would put a blank line after each line of such
            // a body.
            if (u == u'\r' && i + 1 < body.size() && body.at(i + 1) == u'\n')
                ++i;
            lines.append(current);
            current.clear();
        } else if (u == u'\t') {
            // A fixed four spaces whatever the column, so text aligned by tabs may not line up.
            current.append(QStringLiteral("    "));
        } else if (!isControl(u)) {
            current.append(QChar(u));
        }
    }
    // The last line has no break after it. Appending it even when empty means the list has at
    // least one entry.
    lines.append(current);
    return lines;
}

// The message reduced to cleaned strings. It holds nothing of the MailItem, so a later print needs
// neither the message nor another HTML conversion.
struct PdfContent {
    QString subject;
    QStringList headerLines;
    QStringList body;
};

PdfContent contentOf(const MailItem& message)
{
    PdfContent content;
    const QString subject = oneLine(message.subject());
    content.subject = subject.isEmpty() ? QStringLiteral("(No subject)") : subject;

    const QString name = oneLine(message.sender());
    const QString address = oneLine(message.senderAddress());
    // Without an address there is nothing to put in the angle brackets.
    QString from = name;
    if (!address.isEmpty())
        from = name.isEmpty() ? QStringLiteral("<%1>").arg(address) : QStringLiteral("%1 <%2>").arg(name, address);
    // The sender line is present even when name and address are both empty; trimmed() then leaves
    // "From:" without a trailing space. The To, Cc and Date lines are left out when they have
    // nothing to show.
    content.headerLines.append((QStringLiteral("From: ") + from).trimmed());

    // Entries that are blank after cleaning are skipped before joining, so no stray commas appear.
    const auto addressLine = [&content](const QString& label, const QStringList& addresses) {
        QStringList shown;
        for (const QString& entry : addresses) {
            const QString cleaned = oneLine(entry);
            if (!cleaned.isEmpty())
                shown.append(cleaned);
        }
        if (!shown.isEmpty())
            content.headerLines.append(label + shown.join(QStringLiteral(", ")));
    };
    addressLine(QStringLiteral("To: "), message.toAddresses());
    addressLine(QStringLiteral("Cc: "), message.ccAddresses());
    const QString time = oneLine(message.time());
    if (!time.isEmpty())
        content.headerLines.append(QStringLiteral("Date: ") + time);

    content.body = bodyParagraphs(mailPrintableBody(message));
    return content;
}

// Top-to-bottom flow over as many pages as it takes; every page has the same
// content area, and a paragraph that does not fit continues on the next page
// line by line. `startPage` places the painter at each page's content area.
class PageFlow {
public:
    PageFlow(QPagedPaintDevice& device, QPainter& painter, QSizeF area, std::function<void()> startPage)
        : _device(device), _painter(painter), _area(area), _startPage(std::move(startPage))
    {
        // The device's first page is already open once the painter has begun, so only the origin
        // is set here; newPage() is for later pages.
        _startPage();
    }

    // With an area 764 high, 16 points added at 760 stop at 764. The next item then cannot fit and
    // makeRoom starts a page at 0, so the rest of the gap does not push it down.
    void space(qreal height)
    {
        // A space never carries over: past the bottom, the next item starts a page.
        _y = qMin(_y + height, _area.height());
    }

    // Breaks the whole text into lines first, then places them one at a time, since a page may end
    // between any two lines. The line spacing goes between wrapped lines only; the gap after the
    // paragraph is the caller's to add.
    void paragraph(const QString& text, const QFont& font, const QColor& colour, qreal lineSpacing)
    {
        // Laid out at the font's own pixel size, not for the device: Qt drops
        // absolute letter spacing for a 72 dpi device (it scales it by 72 / 96
        // in whole numbers). The page's unit is a point, so pixels are points.
        QTextLayout layout(text, font);
        QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setUseDesignMetrics(true);
        layout.setTextOption(option);
        // Keeps the shaped text after endLayout(), so drawing the lines below need not shape it
        // again.
        layout.setCacheEnabled(true);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(_area.width());
            // Each line stays at the origin because draw() adds the line's own position to the
            // point it is given; the real height on the page is known only in the loop below.
            line.setPosition(QPointF(0, 0));
        }
        layout.endLayout();

        _painter.setPen(colour);
        const QFontMetricsF metrics(font);
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // Not line.height(): it rounds up to whole units, which adds up over a page.
            const qreal height = text.isEmpty() ? metrics.ascent() + metrics.descent() : line.ascent() + line.descent();
            // Has to come before the drawing: it may turn the page and set _y back to 0.
            makeRoom(height);
            if (!text.isEmpty())
                line.draw(&_painter, QPointF(0, _y));
            _y += height;
            if (i + 1 < layout.lineCount())
                space(lineSpacing);
        }
    }

    void divider(const QColor& colour)
    {
        makeRoom(kDividerThickness);
        _painter.fillRect(QRectF(0, _y, _area.width(), kDividerThickness), colour);
        _y += kDividerThickness;
    }

private:
    // Turns the page when the item would cross the bottom. In an area 764 high, an item of 13
    // still fits at 751 (764) but not at 755 (768).
    void makeRoom(qreal height)
    {
        // At the top of a page the item is accepted whatever its height; a new page would offer no
        // more room and only leave a blank one behind.
        if (_y <= 0 || _y + height <= _area.height())
            return;
        if (!_device.newPage())
            throw StateError(QStringLiteral("The page device could not start a new page"));
        // Runs after newPage(), so that the origin is set for the page just begun.
        _startPage();
        _y = 0;
    }

    QPagedPaintDevice& _device;
    QPainter& _painter;
    QSizeF _area;
    std::function<void()> _startPage;
    // Distance from the top of the content area in points; 0 means that nothing has been placed on
    // the page yet.
    qreal _y = 0;
};

QFont textFont(const QString& family, qreal size, QFont::Weight weight)
{
    QFont font(family);
    // A pixel size, not a point size: the drawing unit is already a point, and a point size would
    // be converted again by the device's resolution.
    font.setPixelSize(qRound(size));  // every size of the styles is a whole point
    font.setWeight(weight);
    font.setStyleHint(QFont::SansSerif);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setKerning(true);
    return font;
}

// The one source of page geometry for PDF and printer. A4 is 595 by 842 points, so a margin of 39
// leaves a content area of 517 by 764, and compact's 27 leaves 541 by 788.
QPageLayout a4Layout(MailPdfStyle style)
{
    const qreal margin = metricsFor(style).margin;
    return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(margin, margin, margin, margin),
                       QPageLayout::Point);
}

// Paints the document's pages; the painter is active on `device`, and
// `startPage` puts its origin at the content area's corner in points.
void paintContent(const PdfContent& content, MailPdfStyle style, const QString& family, QPagedPaintDevice& device,
                  QPainter& painter, const std::function<void()>& startPage)
{
    const StyleMetrics metrics = metricsFor(style);
    // The area comes from the A4 layout and not from the device; a printer's own paper size would
    // move the line and page breaks away from those of the PDF.
    PageFlow flow(device, painter, a4Layout(style).paintRect(QPageLayout::Point).size(), startPage);
    if (metrics.caption) {
        QFont caption = textFont(family, kCaptionSize, QFont::Normal);
        caption.setLetterSpacing(QFont::AbsoluteSpacing, kCaptionLetterSpacing);
        flow.paragraph(QStringLiteral("EMAIL CORRESPONDENCE"), caption, QColor(0x45, 0x5A, 0x64), 0);
        flow.space(kCaptionSpace);
    }
    flow.paragraph(content.subject, textFont(family, metrics.subjectSize, QFont::Bold), Qt::black, 0);
    flow.space(metrics.afterSubject);
    const QFont header = textFont(family, metrics.headerSize, QFont::Normal);
    for (const QString& line : content.headerLines)
        flow.paragraph(line, header, Qt::black, 0);
    flow.space(metrics.beforeDivider);
    flow.divider(QColor(0xBD, 0xBD, 0xBD));
    flow.space(metrics.afterDivider);
    const QFont body = textFont(family, metrics.bodySize, QFont::Normal);
    for (qsizetype i = 0; i < content.body.size(); ++i) {
        flow.paragraph(content.body.at(i), body, Qt::black, metrics.bodyLineSpacing);
        // The same gap as between wrapped lines, so a line break in the message and a wrapped line
        // look equally spaced. None follows the last paragraph.
        if (i + 1 < content.body.size())
            flow.space(metrics.bodyLineSpacing);
    }
}

QByteArray renderPdf(const PdfContent& content, MailPdfStyle style, const QString& family)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner block ends the writer's life before the bytes are returned. The painter is
        // declared after the writer and so destroyed first, which also holds when the drawing
        // throws.
        QPdfWriter writer(&buffer);
        // Makes one device unit one point, which the layout sizes and the pixel sizes of the fonts
        // rely on.
        writer.setResolution(72);
        if (!writer.setPageLayout(a4Layout(style)))
            throw StateError(QStringLiteral("The PDF writer refused the A4 page layout"));
        QPainter painter;
        if (!painter.begin(&writer))
            throw StateError(QStringLiteral("The PDF writer could not start"));
        // At 72 dpi a unit is a point, and the writer's origin is the content area's corner.
        paintContent(content, style, family, writer, painter, [] {});
        if (!painter.end())
            throw StateError(QStringLiteral("The PDF writer could not finish the document"));
    }
    return bytes;
}

struct FontFiles {
    QByteArray regular;
    QByteArray bold;
};

QByteArray readFont(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("The PDF font cannot be read: ") + QDir::toNativeSeparators(path));
    QByteArray bytes = file.readAll();
    // readAll() cannot report an error, so a read that yields nothing is caught here as well.
    if (bytes.isEmpty())
        throw StateError(QStringLiteral("The PDF font is empty: ") + QDir::toNativeSeparators(path));
    return bytes;
}

// Registers each distinct font once per process and returns its family; the
// font database has no way to ask whether the same bytes were added before.
QString registerFont(const QByteArray& bytes)
{
    static QMutex mutex;
    static QHash<QByteArray, QString> families;
    // Keyed by content, not path: the same font read from two folders is registered once. Hashing
    // happens before the lock is taken, so it holds up no other caller.
    const QByteArray key = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    const QMutexLocker lock(&mutex);
    if (const auto found = families.constFind(key); found != families.cend())
        return *found;
    // Done under the lock, so two callers with the same new font cannot both add it. A font that
    // fails to load is not remembered, and a later call tries again.
    const int id = QFontDatabase::addApplicationFontFromData(bytes);
    const QStringList loaded = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (loaded.isEmpty())
        throw FormatException(QStringLiteral("The PDF font is not a font this system can load"));
    families.insert(key, loaded.first());
    return loaded.first();
}

// What a worker hands back: after runCaught either the value or the error is set. take() rethrows
// the error on the awaiting side, or moves the value out, so it is to be called once.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    T take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

// QtConcurrent would wrap a failure in QUnhandledException and lose its type.
template <class T, class F>
QFuture<Outcome<T>> runCaught(F work)
{
    // The worker owns the moved-in callable and its captures, so nothing in it depends on the
    // caller's stack unless the callable itself captures a reference.
    return QtConcurrent::run([work = std::move(work)]() {
        Outcome<T> outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

}  // namespace

// All that drawing the message again needs. It is shared as const once built, so copies of a
// MailPrintDocument refer to the same data without copying it.
struct MailPrintDocument::Laid {
    PdfContent content;
    MailPdfStyle style;
    QString family;
    QByteArray pdf;
};

QByteArray MailPrintDocument::pdf() const { return _laid ? _laid->pdf : QByteArray(); }

void MailPrintDocument::paint(QPagedPaintDevice& device) const
{
    if (!_laid)
        throw StateError(QStringLiteral("There is no document to print"));
    QPainter painter;
    if (!painter.begin(&device))
        throw StateError(QStringLiteral("The printer could not be started"));
    const QPageLayout layout = device.pageLayout();
    const int dpi = device.logicalDpiX();
    // The paper in the painter's units; a standard page's origin is its printable area's corner.
    QRectF paper = layout.fullRectPixels(dpi);
    // Moves the paper's corner to negative coordinates: with an unprintable edge of 100 units at
    // the left and top, the sheet starts at (-100, -100). Centring then refers to the sheet and
    // not to its printable part.
    if (layout.mode() == QPageLayout::StandardMode)
        paper.translate(-layout.paintRectPixels(dpi).topLeft());
    const QPageLayout a4 = a4Layout(_laid->style);
    const QSizeF page = a4.fullRect(QPageLayout::Point).size();
    // The smaller ratio lets the whole page fit. On Letter paper at 72 dpi, 612 / 595 is 1.029 and
    // 792 / 842 is 0.941, so 0.941 is used and about 26 points stay free on each side.
    const qreal scale = std::min(paper.width() / page.width(), paper.height() / page.height());
    const QPointF content = a4.paintRect(QPageLayout::Point).topLeft();
    // Qt applies the last added step first: a content point is shifted by the A4 margin, then
    // scaled, then moved to the centred page. In the Letter example a margin of 39 puts the
    // content's left edge at about 26 + 37 = 63.
    QTransform onPaper;
    onPaper.translate(paper.x() + (paper.width() - page.width() * scale) / 2,
                      paper.y() + (paper.height() - page.height() * scale) / 2);
    onPaper.scale(scale, scale);
    onPaper.translate(content.x(), content.y());
    // setTransform replaces the current transform, so running it for each page does not add up the
    // shifts.
    paintContent(_laid->content, _laid->style, _laid->family, device, painter,
                 [&painter, onPaper] { painter.setTransform(onPaper); });
    if (!painter.end())
        throw StateError(QStringLiteral("The printer could not finish the document"));
}

// The parameters are taken by value because the coroutine goes on using them after it has been
// suspended, when a caller's own objects may be gone.
QCoro::Task<MailPrintDocument> buildMailPrintDocument(MailItem message, MailPdfStyle style, QString dataDir)
{
    const QDir data(dataDir);
    FontFiles fonts = (co_await runCaught<FontFiles>([regularPath = data.filePath(QString::fromLatin1(kMailPdfFontPath)),
                                                      boldPath = data.filePath(QString::fromLatin1(kMailPdfBoldFontPath))]() {
                          return FontFiles{readFont(regularPath), readFont(boldPath)};
                      })).take();
    // The font database belongs to the application: register on the calling thread.
    const QString family = registerFont(fonts.regular);
    // Bold text is chosen by weight within one family name, so a bold file of another family would
    // not be found through it.
    if (registerFont(fonts.bold) != family)
        throw FormatException(QStringLiteral("The regular and bold PDF fonts are not one family"));

    MailPrintDocument document;
    document._laid = (co_await runCaught<std::shared_ptr<const MailPrintDocument::Laid>>(
                          [message = std::move(message), style, family]() {
                              // Not const until the bytes are in: the PDF is rendered from the
                              // content already stored here, so a later print draws exactly what
                              // the PDF was made from.
                              auto laid = std::make_shared<MailPrintDocument::Laid>(
                                  MailPrintDocument::Laid{contentOf(message), style, family, {}});
                              laid->pdf = renderPdf(laid->content, style, family);
                              return std::shared_ptr<const MailPrintDocument::Laid>(std::move(laid));
                          }))
                         .take();
    co_return document;
}

QCoro::Task<QByteArray> buildMailPdf(MailItem message, MailPdfStyle style, QString dataDir)
{
    // Only the bytes are kept; the strings and the family name go with the temporary document.
    co_return (co_await buildMailPrintDocument(std::move(message), style, std::move(dataDir))).pdf();
}
