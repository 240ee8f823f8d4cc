#include "data/mail/html/html_to_text.h"

#include "data/mail/html/mail_text_scan.h"

#include <QUrl>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

// The text passes below are hand-written scanners rather than regular
// expressions: mail HTML is outside data, and a backtracking pattern over an
// unclosed tag or comment turns one large message into minutes of work. Every
// scanner does a bounded amount of work per character.

namespace {

using namespace mail_text_scan;

// First position >= x where `pred` holds (size() when none), for queries whose
// x never decreases: each position is examined at most once overall.
template <class Pred>
class ForwardFinder {
public:
    ForwardFinder(const Text& text, Pred pred) : _text(text), _pred(std::move(pred)) {}
    qsizetype at(qsizetype x)
    {
        if (_found >= x)
            return _found;
        qsizetype i = x;
        while (i < _text.size() && !_pred(i))
            ++i;
        _found = i;
        return i;
    }

private:
    const Text& _text;
    Pred _pred;
    qsizetype _found = -1;
};

template <class Pred>
ForwardFinder<Pred> makeFinder(const Text& text, Pred pred)
{
    return ForwardFinder<Pred>(text, std::move(pred));
}

// The end (one past ">") of a closing tag "</name\s*>" starting at i, or -1.
qsizetype closingTagEnd(const Text& t, qsizetype i, const char* name)
{
    if (t[i] != u'<' || t[i + 1] != u'/' || !t.hasWordAt(i + 2, name))
        return -1;
    const qsizetype j = t.skipSpace(i + 2 + qsizetype(std::char_traits<char>::length(name)));
    return t[j] == u'>' ? j + 1 : -1;
}

// Every step rewrites the text in place, front to back, in one buffer: each
// only drops markup or replaces it by something shorter, so what is written
// never overtakes what is still to be read. (A new full-size string per step
// made the cost per byte of large bodies grow with their size.)
class Rewriter {
public:
    // Detaches `s`; read it through a Text made afterwards.
    explicit Rewriter(QString& s) : _s(s), _d(reinterpret_cast<char16_t*>(s.data())) {}
    // Keeps the original text [from, to), from at or after everything written.
    void keep(qsizetype from, qsizetype to)
    {
        if (from != _w && to > from)
            std::memmove(_d + _w, _d + from, size_t(to - from) * sizeof(char16_t));
        _w += to - from;
    }
    void put(char16_t c) { _d[_w++] = c; }
    void put(QStringView text)
    {
        std::memcpy(_d + _w, text.utf16(), size_t(text.size()) * sizeof(char16_t));
        _w += text.size();
    }
    void finish() { _s.truncate(_w); }

private:
    QString& _s;
    char16_t* _d;
    qsizetype _w = 0;
};

// The character (one or two UTF-16 units) a reference stands for.
struct Decoded {
    char16_t units[2];
    int size = 0;
};

// The character for a numeric reference; false when the number is out of
// Unicode's range (the reference then stays as written).
bool codePoint(quint64 value, Decoded& out)
{
    if (value >= 0x110000)
        return false;
    char32_t code = char32_t(value);
    // NUL and lone surrogates would corrupt the text; HTML reads them as U+FFFD.
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF))
        code = 0xFFFD;
    if (QChar::requiresSurrogates(code)) {
        out.units[0] = QChar::highSurrogate(code);
        out.units[1] = QChar::lowSurrogate(code);
        out.size = 2;
    } else {
        out.units[0] = char16_t(code);
        out.size = 1;
    }
    return true;
}

// Decodes the reference starting with "&" at i; returns one past ";" or -1.
qsizetype decodeReferenceAt(const Text& t, qsizetype i, Decoded& out)
{
    qsizetype j = i + 1;
    if (t[j] == u'#') {
        const bool hex = asciiLower(t[j + 1]) == u'x';
        qsizetype k = hex ? j + 2 : j + 1;
        const qsizetype digitsStart = k;
        quint64 value = 0;
        constexpr quint64 cap = 0x110000;  // anything larger is left as written anyway
        while (hex ? hexValue(t[k]) >= 0 : isDigit(t[k])) {
            const int digit = hex ? hexValue(t[k]) : t[k] - u'0';
            value = std::min(cap, value * (hex ? 16 : 10) + quint64(digit));
            ++k;
        }
        if (k == digitsStart || t[k] != u';')
            return -1;
        return codePoint(value, out) ? k + 1 : -1;
    }
    static constexpr std::pair<const char*, char16_t> kNames[] = {
        {"amp", u'&'}, {"lt", u'<'}, {"gt", u'>'}, {"quot", u'"'}, {"apos", u'\''}, {"nbsp", u' '}};
    for (const auto& [name, ch] : kNames) {
        const qsizetype len = qsizetype(std::char_traits<char>::length(name));
        if (t.hasWordAt(j, name) && t[j + len] == u';') {
            out.units[0] = ch;
            out.size = 1;
            return j + len + 1;
        }
    }
    return -1;
}

// Every reference decoded.
void decodeEntitiesInPlace(QString& s)
{
    if (!s.contains(u'&'))
        return;
    Rewriter out(s);
    const Text t(s);
    qsizetype copied = 0;
    for (qsizetype i = s.indexOf(u'&'); i >= 0; i = s.indexOf(u'&', i)) {
        Decoded decoded;
        const qsizetype end = decodeReferenceAt(t, i, decoded);
        if (end < 0) {
            ++i;
            continue;
        }
        out.keep(copied, i);
        out.put(QStringView(decoded.units, decoded.size));
        copied = i = end;
    }
    out.keep(copied, t.size());
    out.finish();
}

// Every "<...>" replaced by one space; a "<" with no ">" after it stays.
void tagsToSpaces(QString& s)
{
    Rewriter out(s);
    const QStringView t(s);
    qsizetype i = 0;
    while (i < t.size()) {
        const qsizetype lt = t.indexOf(u'<', i);
        if (lt < 0)
            break;
        const qsizetype gt = t.indexOf(u'>', lt + 1);
        if (gt < 0)
            break;  // no later "<" can close either
        out.keep(i, lt);
        out.put(u' ');
        i = gt + 1;
    }
    out.keep(i, t.size());
    out.finish();
}

bool isSafeLinkTarget(const QString& target)
{
    const QUrl url(target, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"mailto")
        return true;
    return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

QString linkReplacement(const QString& target, const QString& label)
{
    if (!isSafeLinkTarget(target))
        return label;
    if (!label.isEmpty() && label != target)
        return label + QStringLiteral(" (") + target + QLatin1Char(')');
    return target;
}

// Step: <a ... href="target" ...>label</a> becomes its text form. Matches the
// first href of the tag whose quoted value closes on its line, with the
// shortest content up to "</a>".
void replaceLinks(QString& s)
{
    // Where an href attribute can complete a link. The outcome depends only on
    // the attribute's own position, so it is worked out once per attribute.
    struct Candidate {
        qsizetype href, valueStart, valueEnd, tagEnd, closeStart;
    };
    std::vector<Candidate> candidates;
    {
        const Text t(s);
        const qsizetype n = t.size();
        auto lineEnd = makeFinder(t, [&](qsizetype i) { return isLineTerminator(t[i]); });
        auto singleQuote = makeFinder(t, [&](qsizetype i) { return t[i] == u'\''; });
        auto doubleQuote = makeFinder(t, [&](qsizetype i) { return t[i] == u'"'; });
        auto isGt = [&](qsizetype i) { return t[i] == u'>'; };
        auto isClose = [&](qsizetype i) { return closingTagEnd(t, i, "a") >= 0; };
        // Separate finders per quote kind keep each one's queries increasing.
        auto gtSingle = makeFinder(t, isGt);
        auto gtDouble = makeFinder(t, isGt);
        auto closeSingle = makeFinder(t, isClose);
        auto closeDouble = makeFinder(t, isClose);
        for (qsizetype h = 0; h + 4 <= n; ++h) {
            if (asciiLower(t[h]) != u'h' || !t.hasWordAt(h, "href") || (h > 0 && isWordChar(t[h - 1])))
                continue;
            qsizetype j = t.skipSpace(h + 4);
            if (t[j] != u'=')
                continue;
            j = t.skipSpace(j + 1);
            const char16_t quote = t[j];
            if (quote != u'\'' && quote != u'"')
                continue;
            const bool single = quote == u'\'';
            const qsizetype valueEnd = single ? singleQuote.at(j + 1) : doubleQuote.at(j + 1);
            if (valueEnd >= n || lineEnd.at(j + 1) < valueEnd)
                continue;
            const qsizetype tagEnd = single ? gtSingle.at(valueEnd + 1) : gtDouble.at(valueEnd + 1);
            if (tagEnd >= n)
                continue;
            const qsizetype closeStart = single ? closeSingle.at(tagEnd + 1) : closeDouble.at(tagEnd + 1);
            if (closeStart >= n)
                continue;
            candidates.push_back({h, j + 1, valueEnd, tagEnd, closeStart});
            h = j;
        }
    }
    if (candidates.empty())
        return;

    Rewriter out(s);
    const Text t(s);
    const qsizetype n = t.size();
    auto tagGt = makeFinder(t, [&](qsizetype i) { return t[i] == u'>'; });
    size_t next = 0;
    qsizetype copied = 0;
    for (qsizetype p = 0; p + 2 < n;) {
        if (t[p] != u'<' || asciiLower(t[p + 1]) != u'a' || isWordChar(t[p + 2])) {
            ++p;
            continue;
        }
        const qsizetype gt = tagGt.at(p + 2);
        while (next < candidates.size() && candidates[next].href < p + 3)
            ++next;
        if (next >= candidates.size())
            break;
        const Candidate& c = candidates[next];
        if (c.href >= gt) {
            ++p;
            continue;
        }
        QString target = t.mid(c.valueStart, c.valueEnd).trimmed().toString();
        decodeEntitiesInPlace(target);
        QString label = t.mid(c.tagEnd + 1, c.closeStart).toString();
        tagsToSpaces(label);
        const QString replacement = linkReplacement(target, label.trimmed());
        out.keep(copied, p);
        p = closingTagEnd(t, c.closeStart, "a");
        out.put(replacement);  // shorter than the link it replaces
        copied = p;
    }
    out.keep(copied, n);
    out.finish();
}

// Step: "<!--" up to the first "-->" after it is removed.
void removeComments(QString& s)
{
    const qsizetype first = s.indexOf(u"<!--");
    if (first < 0 || s.indexOf(u"-->", first + 4) < 0)
        return;
    Rewriter out(s);
    const QStringView t(s);
    qsizetype i = 0;
    while (true) {
        const qsizetype open = t.indexOf(u"<!--", i);
        if (open < 0)
            break;
        const qsizetype close = t.indexOf(u"-->", open + 4);
        if (close < 0)
            break;  // no later comment can end either
        out.keep(i, open);
        i = close + 3;
    }
    out.keep(i, t.size());
    out.finish();
}

// Step: <script ...>...</script> and <style ...>...</style> removed whole.
void removeScriptsAndStyles(QString& s)
{
    if (!s.contains(u'<'))
        return;
    Rewriter out(s);
    const Text t(s);
    const qsizetype n = t.size();
    auto gt = makeFinder(t, [&](qsizetype i) { return t[i] == u'>'; });
    auto scriptClose = makeFinder(t, [&](qsizetype i) { return closingTagEnd(t, i, "script") >= 0; });
    auto styleClose = makeFinder(t, [&](qsizetype i) { return closingTagEnd(t, i, "style") >= 0; });
    qsizetype copied = 0;
    for (qsizetype p = 0; p < n;) {
        if (t[p] != u'<') {
            ++p;
            continue;
        }
        const char* name = t.hasWordAt(p + 1, "script") ? "script" : t.hasWordAt(p + 1, "style") ? "style" : nullptr;
        const qsizetype nameEnd = name ? p + 1 + qsizetype(std::char_traits<char>::length(name)) : 0;
        if (!name || isWordChar(t[nameEnd])) {
            ++p;
            continue;
        }
        const qsizetype tagEnd = gt.at(nameEnd);
        if (tagEnd >= n)
            break;
        const qsizetype close = name[1] == 'c' ? scriptClose.at(tagEnd + 1) : styleClose.at(tagEnd + 1);
        if (close >= n) {
            ++p;
            continue;
        }
        out.keep(copied, p);
        p = closingTagEnd(t, close, name);
        copied = p;
    }
    out.keep(copied, n);
    out.finish();
}

// Step: "<br>" in its spellings becomes a newline.
void breakAtLineBreaks(QString& s)
{
    if (!s.contains(u'<'))
        return;
    Rewriter out(s);
    const Text t(s);
    const QStringView view(s);
    qsizetype copied = 0;
    for (qsizetype p = view.indexOf(u'<'); p >= 0; p = view.indexOf(u'<', p + 1)) {
        qsizetype j = t.skipSpace(p + 1);
        if (!t.hasWordAt(j, "br"))
            continue;
        j = t.skipSpace(j + 2);
        if (t[j] == u'/')
            j = t.skipSpace(j + 1);
        if (t[j] != u'>')
            continue;
        out.keep(copied, p);
        out.put(u'\n');
        copied = j + 1;
        p = j;
    }
    out.keep(copied, t.size());
    out.finish();
}

// Step: the closing tag of a block element becomes a newline.
void breakAtBlockEnds(QString& s)
{
    static constexpr const char* kBlocks[] = {"p", "div", "li", "tr", "h", "section", "article"};
    if (!s.contains(u"</"))
        return;
    Rewriter out(s);
    const Text t(s);
    const QStringView view(s);
    auto blockEnd = [&](qsizetype p) -> qsizetype {
        if (t[p + 1] != u'/')
            return -1;
        qsizetype j = t.skipSpace(p + 2);
        // The names differ in their first letter, so the first that fits decides.
        for (const char* name : kBlocks) {
            if (!t.hasWordAt(j, name))
                continue;
            j += qsizetype(std::char_traits<char>::length(name));
            if (name[0] == 'h') {
                if (t[j] < u'1' || t[j] > u'6')
                    return -1;
                ++j;
            }
            j = t.skipSpace(j);
            return t[j] == u'>' ? j + 1 : -1;
        }
        return -1;
    };
    qsizetype copied = 0;
    for (qsizetype p = view.indexOf(u"</"); p >= 0; p = view.indexOf(u"</", p + 1)) {
        const qsizetype end = blockEnd(p);
        if (end < 0)
            continue;
        out.keep(copied, p);
        out.put(u'\n');
        copied = end;
        p = end - 1;
    }
    out.keep(copied, t.size());
    out.finish();
}

// Steps after the references are decoded: carriage returns dropped, spaces and
// tabs around newlines dropped, blank lines capped at one, runs of spaces or
// tabs made one space, then trimmed.
void tidyWhiteSpace(QString& s)
{
    Rewriter out(s);
    const Text t(s);
    const qsizetype n = t.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype from = i;
        while (i < n && t[i] != u' ' && t[i] != u'\t' && t[i] != u'\n' && t[i] != u'\r')
            ++i;
        out.keep(from, i);
        if (i >= n)
            break;
        // A run of spaces, tabs, newlines and carriage returns (which are gone
        // before the others are looked at, so they never split a run).
        qsizetype newlines = 0;
        qsizetype blanks = 0;
        char16_t lastBlank = 0;
        for (; i < n; ++i) {
            const char16_t r = t[i];
            if (r == u'\n')
                ++newlines;
            else if (r == u' ' || r == u'\t') {
                ++blanks;
                lastBlank = r;
            } else if (r != u'\r')
                break;
        }
        if (newlines > 0) {
            out.put(u'\n');
            if (newlines > 1)
                out.put(u'\n');
        } else if (blanks == 1) {
            out.put(lastBlank);
        } else if (blanks > 1) {
            out.put(u' ');
        }
    }
    out.finish();
}

}  // namespace

QString decodeMailEntities(const QString& text)
{
    QString out = text;
    decodeEntitiesInPlace(out);
    return out;
}

QString htmlMailToText(const QString& html)
{
    QString text = html;
    replaceLinks(text);
    removeComments(text);
    removeScriptsAndStyles(text);
    breakAtLineBreaks(text);
    breakAtBlockEnds(text);
    tagsToSpaces(text);
    decodeEntitiesInPlace(text);
    tidyWhiteSpace(text);
    text = std::move(text).trimmed();
    // The buffer was the input's size; a short text need not keep it.
    if (text.capacity() > text.size() + text.size() / 2 + 64)
        text.squeeze();
    return text;
}
