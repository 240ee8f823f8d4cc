#pragma once

#include <QString>
#include <QStringView>

// Bounds-checked character scanning shared by the hand-written mail text
// passes: every helper does a fixed amount of work per character.
namespace mail_text_scan {

inline bool isWordChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// White space as HTML-era patterns count it (\s): ASCII controls plus the
// Unicode space separators.
inline bool isPatternSpace(char16_t c)
{
    switch (c) {
    case u'\t': case u'\n': case 0x0B: case 0x0C: case u'\r': case u' ':
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

inline bool isLineTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

inline char16_t asciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

inline bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

inline int hexValue(char16_t c)
{
    if (isDigit(c))
        return c - u'0';
    const char16_t l = asciiLower(c);
    if (l >= u'a' && l <= u'f')
        return l - u'a' + 10;
    return -1;
}

// The input as a plain array with bounds-checked access (past the end reads 0).
class Text {
public:
    explicit Text(const QString& s) : _d(reinterpret_cast<const char16_t*>(s.constData())), _n(s.size()) {}
    qsizetype size() const { return _n; }
    char16_t operator[](qsizetype i) const { return i >= 0 && i < _n ? _d[i] : char16_t(0); }
    // Case-insensitive ASCII match of a lower-case word at `i`.
    bool hasWordAt(qsizetype i, const char* lower) const
    {
        for (qsizetype k = 0; lower[k]; ++k) {
            if (i + k >= _n || asciiLower(_d[i + k]) != char16_t(lower[k]))
                return false;
        }
        return true;
    }
    qsizetype skipSpace(qsizetype i) const
    {
        while (i < _n && isPatternSpace(_d[i]))
            ++i;
        return i;
    }
    QStringView mid(qsizetype from, qsizetype to) const
    {
        return QStringView(_d + from, to - from);
    }

private:
    const char16_t* _d;
    qsizetype _n;
};

}  // namespace mail_text_scan
