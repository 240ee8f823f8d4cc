#pragma once

#include <QChar>
#include <QString>

// What the link and code finders share so that their patterns read text as
// JavaScript patterns do: white space is the ECMAScript set, and case folding
// touches A-Z only (a Kelvin sign or a long s never stands in for k or s).
namespace mail_text {

// The ECMAScript white space and line terminators, as the inside of a
// character class: TAB, LF, VT, FF, CR, space, no-break space, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
inline const QString kEcmaWhiteSpaceClass = QStringLiteral(
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");

inline bool isEcmaWhiteSpace(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A)
           || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

// A copy with A-Z lower-cased and every other character, and every index, unchanged.
inline QString asciiLower(const QString& text)
{
    QString out = text;
    for (QChar& c : out)
        if (c.unicode() >= u'A' && c.unicode() <= u'Z')
            c = QChar(char16_t(c.unicode() + 32));
    return out;
}

}  // namespace mail_text
