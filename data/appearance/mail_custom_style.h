#pragma once

#include "core/json.h"

#include <QRgb>
#include <QString>

#include <optional>

// A colour as 0xAARRGGBB. Colours read from JSON are always opaque.
using MailColor = QRgb;

enum class MailReaderLayout { original, paper, spacious, focused };
enum class MailCardStyle { flat, outlined, elevated };

QString mailReaderLayoutName(MailReaderLayout layout);
QString mailCardStyleName(MailCardStyle style);
// Exact, case-sensitive name look-ups.
std::optional<MailReaderLayout> mailReaderLayoutByName(const QString& name);
std::optional<MailCardStyle> mailCardStyleByName(const QString& name);

// WCAG 2.0 relative luminance of the colour's sRGB components (alpha ignored).
double mailRelativeLuminance(MailColor color);
// (L1 + 0.05) / (L2 + 0.05) of the lighter and the darker colour; symmetric, at least 1.
double mailContrast(MailColor a, MailColor b);
// `preferred` when it reads at 4.5:1 or better on `background`; otherwise black or
// white, whichever contrasts more (a tie gives black).
MailColor mailReadableInk(MailColor background, std::optional<MailColor> preferred = std::nullopt);

// The user's own colours and reading preferences. Immutable value; every
// constructor path goes through the defaults below.
class MailCustomStyle {
public:
    static constexpr MailColor defaultBackground = 0xFFF4F7FC;
    static constexpr MailColor defaultSurface = 0xFFFFFFFF;
    static constexpr MailColor defaultAccent = 0xFF3657D6;
    static constexpr MailColor defaultText = 0xFF182238;
    static constexpr MailColor defaultReaderBackground = 0xFFFFFFFF;
    static constexpr MailColor defaultReaderText = 0xFF202B3D;
    static constexpr int maxBodyFontFamilyLength = 80;

    MailColor background = defaultBackground;
    MailColor surface = defaultSurface;
    MailColor accent = defaultAccent;
    MailColor text = defaultText;
    MailColor readerBackground = defaultReaderBackground;
    MailColor readerText = defaultReaderText;
    std::optional<QString> bodyFontFamily;  // a MailFont family; none: the app font
    double textScale = 1.0;                 // 0.85 .. 1.3
    double bodySize = 16;                   // 13 .. 24
    double lineHeight = 1.65;               // 1.25 .. 2.0
    double radius = 18;                     // 0 .. 28
    double readerWidth = 780;               // 560 .. 1100
    MailReaderLayout readerLayout = MailReaderLayout::paper;
    MailCardStyle cardStyle = MailCardStyle::outlined;

    friend bool operator==(const MailCustomStyle&, const MailCustomStyle&) = default;

    // Every field optional; a missing one keeps the current value, so
    // bodyFontFamily can be changed here but not cleared.
    struct Changes {
        std::optional<MailColor> background, surface, accent, text, readerBackground, readerText;
        std::optional<QString> bodyFontFamily;
        std::optional<double> textScale, bodySize, lineHeight, radius, readerWidth;
        std::optional<MailReaderLayout> readerLayout;
        std::optional<MailCardStyle> cardStyle;
    };
    MailCustomStyle copyWith(const Changes& changes) const;

    // Reads the 14 keys in a fixed order; the first bad value throws
    // FormatException "Invalid reader font", "Invalid theme color: <key>",
    // "Theme value out of range: <key>" or "Invalid theme option: <key>".
    static MailCustomStyle fromJson(const Json& object);
    // 14 keys in the fixed order, colours "#RRGGBB", numbers as reals.
    Json toJson() const;

    // "#" and the 24 RGB bits as six upper-case hexadecimal digits.
    static QString colorHex(MailColor color);

    // The background's luminance is below 0.18.
    bool dark() const;
    // Readable ink on `background` preferring `text`.
    MailColor backgroundInk() const;
    // Readable ink on `readerBackground` preferring `readerText`.
    MailColor readerInk() const;
};
