#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <array>
#include <memory>

class QPagedPaintDevice;

class MailItem;

// Print styles in the order the style chooser lists them.
enum class MailPdfStyle { classic, compact, letterhead };

inline constexpr std::array<MailPdfStyle, 3> kMailPdfStyles{MailPdfStyle::classic, MailPdfStyle::compact,
                                                            MailPdfStyle::letterhead};

// "Classic email", "Compact", "Professional".
QString mailPdfStyleLabel(MailPdfStyle style);
// The one-line explanation under the label.
QString mailPdfStyleDescription(MailPdfStyle style);
// The value name ("classic", ...); the chooser keys its rows "print-style-<name>".
QString mailPdfStyleName(MailPdfStyle style);

// Where the fonts sit below the program's data folder; inter-bold.ttf is beside it.
inline constexpr auto kMailPdfFontPath = "assets/fonts/inter/inter.ttf";
inline constexpr auto kMailPdfBoldFontPath = "assets/fonts/inter/inter-bold.ttf";

// The name the save dialog suggests: "Quillet-Pro-<cleaned subject>.pdf", the
// cleaned part ASCII letters, digits, "_", "." and "-" only, at most 55 of them.
QString mailPdfFilename(const QString& subject);

// The body as printed: text of the HTML part, else the plain part, trimmed;
// "(No readable message body)" when neither has text.
QString mailPrintableBody(const MailItem& message);

// A message laid out on A4 pages, kept so that a printer gets the same pages
// as the PDF, drawn as text in the same font rather than as pictures of them.
class MailPrintDocument {
public:
    // The PDF bytes; empty for a document never built.
    QByteArray pdf() const;
    // Draws every page onto `device` (begun and ended here), each A4 page
    // scaled to fit the device's paper and centred on it. Blocks for as long
    // as the message is long: may run on a worker thread, with the device and
    // the document touched by no other thread meanwhile. StateError when the
    // device refuses to start, to turn a page or to finish.
    void paint(QPagedPaintDevice& device) const;

private:
    friend QCoro::Task<MailPrintDocument> buildMailPrintDocument(MailItem, MailPdfStyle, QString);
    struct Laid;
    std::shared_ptr<const Laid> _laid;
};

// buildMailPdf's document, for printing: the PDF and what draws it again.
QCoro::Task<MailPrintDocument> buildMailPrintDocument(MailItem message, MailPdfStyle style, QString dataDir);

// Lays the message out on A4 pages (subject, header lines, divider, body) as
// real text in the Inter font read from `dataDir` (the program's data folder)
// and returns the PDF bytes. Layout runs on a worker thread. A missing or
// unreadable font throws StateError, a font that does not load FormatException,
// a failing PDF writer StateError.
QCoro::Task<QByteArray> buildMailPdf(MailItem message, MailPdfStyle style, QString dataDir);
