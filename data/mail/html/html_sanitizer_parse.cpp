#include "data/mail/html/html_sanitizer_internal.h"

#include "core/errors.h"

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace html_sanitizer_detail {

namespace {

// ---------------------------------------------------------------------------
// Nesting estimate. The tokenizer below follows the HTML tokenizer wherever
// it decides what is markup (tags, quoted attribute values, comments, raw
// text, script escapes), so it skips no tag gumbo sees. The tree model
// follows gumbo 0.10's tree builder where it closes or ignores elements
// (select content, foreign end tags, table context, formatting elements) and
// otherwise keeps elements open: it may count more levels than gumbo builds,
// rarely fewer, and then only by a small factor (the fuzz target checks it).

enum class Ns : std::uint8_t { html, svg, math };

struct Entry {
    GumboTag tag;
    std::uint64_t name;    // hash of the lower-case name, for unknown tags
    std::uint64_t key;     // name and attributes, for formatting elements
    Ns ns;
    bool htmlIntegration;  // children parsed as HTML
    bool textIntegration;  // MathML text integration point
    bool marker;           // bounds the reconstruction of formatting elements
    bool formatting;
    int markerLevel;       // markers below this entry
    int weight;
    bool regionRoot;       // outermost svg, math or template: its subtree is blanked
    std::size_t start;     // where its start tag begins
};

// A formatting element popped without its end tag: the tree builder may
// reconstruct it anywhere until a marker closes or its end tag comes.
struct Pending {
    std::uint64_t key;
    GumboTag tag;
    int markerLevel;
};

std::uint64_t hashBytes(std::string_view bytes, std::uint64_t seed = 1469598103934665603ull)
{
    std::uint64_t hash = seed;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isTagSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

bool isFormatting(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_A: case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_CODE:
    case GUMBO_TAG_EM: case GUMBO_TAG_FONT: case GUMBO_TAG_I: case GUMBO_TAG_NOBR:
    case GUMBO_TAG_S: case GUMBO_TAG_SMALL: case GUMBO_TAG_STRIKE: case GUMBO_TAG_STRONG:
    case GUMBO_TAG_TT: case GUMBO_TAG_U:
        return true;
    default:
        return false;
    }
}

bool isVoid(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_IMAGE: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
        return true;
    default:
        return false;
    }
}

bool isSpecial(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_APPLET: case GUMBO_TAG_AREA: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BODY: case GUMBO_TAG_BR: case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_MENUITEM: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM: case GUMBO_TAG_FRAME: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_HEAD: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR:
    case GUMBO_TAG_HTML: case GUMBO_TAG_IFRAME: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_ISINDEX: case GUMBO_TAG_LI: case GUMBO_TAG_LINK: case GUMBO_TAG_LISTING:
    case GUMBO_TAG_MAIN: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_MENU: case GUMBO_TAG_META:
    case GUMBO_TAG_NAV: case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PARAM:
    case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_PRE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SELECT: case GUMBO_TAG_SOURCE: case GUMBO_TAG_STYLE: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TD: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH: case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TITLE: case GUMBO_TAG_TR: case GUMBO_TAG_TRACK: case GUMBO_TAG_UL:
    case GUMBO_TAG_WBR: case GUMBO_TAG_XMP:
        return true;
    default:
        return false;
    }
}

// Start tags that close an open p in button scope.
bool closesParagraph(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR: case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_MENU:
    case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY: case GUMBO_TAG_UL: case GUMBO_TAG_MAIN: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING: case GUMBO_TAG_FORM: case GUMBO_TAG_LI:
    case GUMBO_TAG_DD: case GUMBO_TAG_DT: case GUMBO_TAG_HR: case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
        return true;
    default:
        return false;
    }
}

bool isHeading(GumboTag tag) { return tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6; }

// End tags that close their element when it is in scope, whatever is above.
bool closesByScope(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BUTTON: case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_LISTING: case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV:
    case GUMBO_TAG_OL: case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_UL: case GUMBO_TAG_LI: case GUMBO_TAG_DD: case GUMBO_TAG_DT:
    case GUMBO_TAG_APPLET: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_OBJECT:
        return true;
    default:
        return false;
    }
}

bool isMarker(GumboTag tag)
{
    return tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH || tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_APPLET
        || tag == GUMBO_TAG_MARQUEE || tag == GUMBO_TAG_OBJECT || tag == GUMBO_TAG_TEMPLATE;
}

// Elements whose content the tokenizer reads as text up to their end tag.
bool isRawText(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TITLE:
        return true;
    default:
        return false;
    }
}

struct Attribute {
    std::string_view name;
    std::string_view value;
};

struct Tag {
    bool end = false;
    bool selfClosing = false;
    std::string_view name;        // as written
    std::string_view attributes;  // everything between the name and '>'
    std::vector<Attribute> attrs;
};

class Estimator {
public:
    Estimator(std::string_view html, int limit) : _html(html), _limit(limit) {}

    int run()
    {
        std::size_t pos = 0;
        Tag tag;
        while (pos < _html.size() && !exceeded()) {
            const void* found = std::memchr(_html.data() + pos, '<', _html.size() - pos);
            if (!found)
                break;
            const std::size_t at = static_cast<const char*>(found) - _html.data();
            if (at > pos)
                text();
            pos = markup(at, tag);
        }
        if (exceeded())
            return _limit + 1;
        for (const Entry& entry : _stack)
            if (entry.regionRoot)
                _regions.push_back({entry.start, _html.size(), regionKind(entry)});
        return _deepest;
    }

    std::vector<ForeignRegion> takeRegions() { return std::move(_regions); }

private:
    int estimate() const { return _weight + static_cast<int>(_pending.size()); }
    bool exceeded() const
    {
        return _overLimit || estimate() > _limit || _nodes > kMaxParsedNodes || _endTags > kMaxEndTags
            || _work > kMaxParseWork;
    }
    // A node gumbo creates (none inside svg, math or template: gumbo gets them empty).
    void countNode()
    {
        if (_regionsOpen == 0)
            ++_nodes;
    }

    char at(std::size_t i) const { return i < _html.size() ? _html[i] : '\0'; }

    // Handles the markup at `pos` ('<') and returns where scanning resumes.
    std::size_t markup(std::size_t pos, Tag& tag)
    {
        const char next = at(pos + 1);
        if (next == '!') {
            if (_html.compare(pos + 2, 2, "--") == 0) {
                countNode();
                return skipComment(pos + 4);
            }
            return skipPast(pos + 2, '>');
        }
        if (next == '?')
            return skipPast(pos + 2, '>');
        if (next == '/') {
            if (isAsciiAlpha(at(pos + 2))) {
                const std::size_t end = readTag(pos + 2, tag);
                if (end == std::string_view::npos)
                    return _html.size();
                tag.end = true;
                if (_regionsOpen == 0)
                    ++_endTags;
                _tagStart = _popEnd = pos;
                _tagEnd = end;
                endTag(tag);
                return end;
            }
            if (at(pos + 2) == '>')
                return pos + 3;
            return skipPast(pos + 2, '>');
        }
        if (isAsciiAlpha(next)) {
            const std::size_t end = readTag(pos + 1, tag);
            if (end == std::string_view::npos)
                return _html.size();
            tag.end = false;
            _tagStart = _popEnd = pos;
            _tagEnd = end;
            return startTag(tag, end);
        }
        text();  // a "<" that starts no markup is text
        return pos + 1;
    }

    std::size_t skipPast(std::size_t from, char c) const
    {
        const std::size_t found = _html.find(c, from);
        return found == std::string_view::npos ? _html.size() : found + 1;
    }

    // `from` is just after "<!--". A comment ends at the first "-->" or
    // "--!>", or at once for "<!-->" and "<!--->".
    std::size_t skipComment(std::size_t from) const
    {
        if (at(from) == '>')
            return from + 1;
        if (at(from) == '-' && at(from + 1) == '>')
            return from + 2;
        std::size_t i = from;
        while (true) {
            i = _html.find("--", i);
            if (i == std::string_view::npos)
                return _html.size();
            if (at(i + 2) == '>')
                return i + 3;
            if (at(i + 2) == '!' && at(i + 3) == '>')
                return i + 4;
            ++i;
        }
    }

    // Reads a tag whose name starts at `from`; returns the index after its
    // '>' or npos when the input ends inside it (the tokenizer drops it).
    std::size_t readTag(std::size_t from, Tag& tag)
    {
        std::size_t i = from;
        while (i < _html.size() && !isTagSpace(_html[i]) && _html[i] != '/' && _html[i] != '>')
            ++i;
        tag.name = _html.substr(from, i - from);
        tag.selfClosing = false;
        tag.attrs.clear();
        const std::size_t attributesStart = i;
        enum { beforeName, name, afterName, beforeValue, doubleQuoted, singleQuoted, unquoted, afterQuoted,
               selfClosingStart } state = beforeName;
        std::size_t mark = 0;
        for (; i < _html.size(); ++i) {
            const char c = _html[i];
            switch (state) {
            case beforeName:
                if (isTagSpace(c))
                    break;
                if (c == '/') {
                    state = selfClosingStart;
                    break;
                }
                if (c == '>')
                    return finishTag(tag, attributesStart, i);
                state = name;
                mark = i;
                break;
            case name:
                if (isTagSpace(c) || c == '/' || c == '>' || c == '=') {
                    tag.attrs.push_back({_html.substr(mark, i - mark), {}});
                    if (c == '>')
                        return finishTag(tag, attributesStart, i);
                    state = c == '/' ? selfClosingStart : c == '=' ? beforeValue : afterName;
                }
                break;
            case afterName:
                if (isTagSpace(c))
                    break;
                if (c == '/')
                    state = selfClosingStart;
                else if (c == '=')
                    state = beforeValue;
                else if (c == '>')
                    return finishTag(tag, attributesStart, i);
                else {
                    state = name;
                    mark = i;
                }
                break;
            case beforeValue:
                if (isTagSpace(c))
                    break;
                if (c == '"' || c == '\'') {
                    state = c == '"' ? doubleQuoted : singleQuoted;
                    mark = i + 1;
                } else if (c == '>') {
                    return finishTag(tag, attributesStart, i);
                } else {
                    state = unquoted;
                    mark = i;
                }
                break;
            case doubleQuoted:
            case singleQuoted:
                if (c == (state == doubleQuoted ? '"' : '\'')) {
                    tag.attrs.back().value = _html.substr(mark, i - mark);
                    state = afterQuoted;
                }
                break;
            case unquoted:
                if (isTagSpace(c) || c == '>') {
                    tag.attrs.back().value = _html.substr(mark, i - mark);
                    if (c == '>')
                        return finishTag(tag, attributesStart, i);
                    state = beforeName;
                }
                break;
            case afterQuoted:
                if (isTagSpace(c))
                    state = beforeName;
                else if (c == '/')
                    state = selfClosingStart;
                else if (c == '>')
                    return finishTag(tag, attributesStart, i);
                else {
                    state = name;
                    mark = i;
                }
                break;
            case selfClosingStart:
                if (c == '>') {
                    tag.selfClosing = true;
                    return finishTag(tag, attributesStart, i);
                }
                if (isTagSpace(c)) {
                    state = beforeName;
                } else {
                    state = name;
                    mark = i;
                }
                break;
            }
        }
        return std::string_view::npos;
    }

    std::size_t finishTag(Tag& tag, std::size_t attributesStart, std::size_t close)
    {
        tag.attributes = _html.substr(attributesStart, close - attributesStart);
        // gumbo compares each attribute with the tag's earlier ones.
        if (tag.attrs.size() > std::size_t(kMaxTagAttributes))
            _overLimit = true;
        _work += tag.attrs.size() * (tag.attrs.size() + 1) / 2;
        return close + 1;
    }

    static GumboTag tagOf(std::string_view name)
    {
        char lower[32];
        if (name.size() >= sizeof lower)
            return GUMBO_TAG_UNKNOWN;
        for (std::size_t i = 0; i < name.size(); ++i)
            lower[i] = asciiLower(name[i]);
        return gumbo_tagn_enum(lower, static_cast<unsigned>(name.size()));
    }

    static std::uint64_t nameHash(std::string_view name)
    {
        std::uint64_t hash = 1469598103934665603ull;
        for (const char c : name) {
            hash ^= static_cast<unsigned char>(asciiLower(c));
            hash *= 1099511628211ull;
        }
        return hash;
    }

    bool foreignMode() const
    {
        if (_stack.empty())
            return false;
        const Entry& top = _stack.back();
        return top.ns != Ns::html && !top.htmlIntegration && !top.textIntegration;
    }

    void push(const Entry& entry)
    {
        if (entry.formatting)
            _work += _stack.size() + _pending.size();  // the list is searched for equal elements
        if (entry.regionRoot)
            ++_regionsOpen;
        _stack.push_back(entry);
        _weight += entry.weight;
        if (entry.marker)
            ++_markers;
        _deepest = std::max(_deepest, estimate());
    }

    void popOne()
    {
        const Entry entry = _stack.back();
        _stack.pop_back();
        _weight -= entry.weight;
        if (entry.regionRoot) {
            --_regionsOpen;
            _regions.push_back({entry.start, _popEnd, regionKind(entry)});
        }
        if (entry.marker) {
            --_markers;
            // Closing a marker clears the formatting elements opened after it.
            std::erase_if(_pending, [&](const Pending& p) { return p.markerLevel > _markers; });
        } else if (entry.formatting) {
            addPending(entry);
        }
    }

    void addPending(const Entry& entry)
    {
        // At most three equal formatting elements are remembered per marker.
        int equal = 0;
        std::size_t earliest = _pending.size();
        _work += _pending.size();
        for (std::size_t i = 0; i < _pending.size(); ++i) {
            if (_pending[i].key == entry.key && _pending[i].markerLevel == entry.markerLevel) {
                if (equal++ == 0)
                    earliest = i;
            }
        }
        if (equal >= 3)
            _pending.erase(_pending.begin() + static_cast<std::ptrdiff_t>(earliest));
        _pending.push_back({entry.key, entry.tag, entry.markerLevel});
        _deepest = std::max(_deepest, estimate());
    }

    // The tree builder's reconstruction of the active formatting elements:
    // those after the last marker that are no longer open are opened again,
    // in order, where the text or element goes. Misnested formatting makes
    // the tree deeper this way with every repetition.
    void reconstruct()
    {
        if (_pending.empty())
            return;
        _work += _pending.size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < _pending.size(); ++i) {
            const Pending& pending = _pending[i];
            if (pending.markerLevel != _markers) {
                _pending[kept++] = pending;
                continue;
            }
            Entry entry{};
            entry.tag = pending.tag;
            entry.key = pending.key;
            entry.ns = Ns::html;
            entry.formatting = true;
            entry.weight = 1;
            entry.markerLevel = _markers;
            _stack.push_back(entry);
            _weight += 1;
            countNode();
        }
        _pending.resize(kept);
        _deepest = std::max(_deepest, estimate());
    }

    // Text in HTML content (not inside a select or foreign content).
    void text()
    {
        countNode();
        if (!foreignMode() && openSelect() < 0)
            reconstruct();
    }

    // Start tags before which the tree builder reconstructs the formatting
    // elements: every element that is not special, and these special ones.
    static bool reconstructsBefore(GumboTag tag)
    {
        switch (tag) {
        case GUMBO_TAG_APPLET: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_OBJECT: case GUMBO_TAG_AREA:
        case GUMBO_TAG_BR: case GUMBO_TAG_EMBED: case GUMBO_TAG_IMG: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_WBR:
        case GUMBO_TAG_INPUT: case GUMBO_TAG_XMP: case GUMBO_TAG_SELECT: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH:
        case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP:
            return true;
        default:
            return !isSpecial(tag);
        }
    }

    // Pops the entries above index `index` and the entry itself.
    void popThrough(std::size_t index)
    {
        while (_stack.size() > index)
            popOne();
    }

    void popAbove(std::size_t index)
    {
        while (_stack.size() > index + 1)
            popOne();
    }

    // The foreign elements the tree builder treats as special.
    static bool isForeignSpecial(const Entry& entry)
    {
        if (entry.ns == Ns::svg)
            return entry.tag == GUMBO_TAG_FOREIGNOBJECT || entry.tag == GUMBO_TAG_DESC || entry.tag == GUMBO_TAG_TITLE;
        return entry.tag == GUMBO_TAG_MI || entry.tag == GUMBO_TAG_MO || entry.tag == GUMBO_TAG_MN
            || entry.tag == GUMBO_TAG_MS || entry.tag == GUMBO_TAG_MTEXT || entry.tag == GUMBO_TAG_ANNOTATION_XML;
    }

    static bool isSpecialEntry(const Entry& entry)
    {
        return entry.ns == Ns::html ? isSpecial(entry.tag) : isForeignSpecial(entry);
    }

    static bool isScopeBoundary(const Entry& entry)
    {
        if (entry.ns != Ns::html)
            return isForeignSpecial(entry);
        switch (entry.tag) {
        case GUMBO_TAG_APPLET: case GUMBO_TAG_CAPTION: case GUMBO_TAG_HTML: case GUMBO_TAG_TABLE:
        case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_TEMPLATE:
            return true;
        default:
            return false;
        }
    }

    // Index of the nearest HTML entry matching `match`, searching down until
    // an entry for which `stop` holds; -1 when there is none.
    template <class Match, class Stop>
    std::ptrdiff_t find(Match match, Stop stop) const
    {
        for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(_stack.size()) - 1; i >= 0; --i) {
            ++_work;
            const Entry& entry = _stack[i];
            if (entry.ns == Ns::html && match(entry))
                return i;
            if (stop(entry))
                return -1;
        }
        return -1;
    }

    std::ptrdiff_t inScope(GumboTag tag, bool buttonScope = false) const
    {
        return find([&](const Entry& e) { return e.tag == tag; },
                    [&](const Entry& e) {
                        return isScopeBoundary(e) || (buttonScope && e.tag == GUMBO_TAG_BUTTON);
                    });
    }

    std::ptrdiff_t inTableScope(bool (*match)(GumboTag)) const
    {
        return find([&](const Entry& e) { return match(e.tag); },
                    [](const Entry& e) {
                        return e.ns == Ns::html
                            && (e.tag == GUMBO_TAG_TABLE || e.tag == GUMBO_TAG_TEMPLATE || e.tag == GUMBO_TAG_HTML);
                    });
    }

    void closeParagraph()
    {
        const std::ptrdiff_t p = inScope(GUMBO_TAG_P, true);
        if (p >= 0)
            popThrough(static_cast<std::size_t>(p));
    }

    Entry makeEntry(const Tag& tag, GumboTag id, Ns ns) const
    {
        Entry entry{};
        entry.tag = id;
        entry.name = id == GUMBO_TAG_UNKNOWN ? nameHash(tag.name) : 0;
        entry.ns = ns;
        entry.weight = 1;
        entry.markerLevel = _markers;
        if (ns == Ns::html) {
            entry.marker = isMarker(id);
            entry.formatting = isFormatting(id);
            if (entry.formatting)
                entry.key = hashBytes(tag.attributes, nameHash(tag.name));
            if (id == GUMBO_TAG_TABLE)
                entry.weight = 3;  // with the tbody and tr the builder may add
            else if (id == GUMBO_TAG_ISINDEX)
                entry.weight = 3;
        } else if (ns == Ns::svg) {
            entry.htmlIntegration = id == GUMBO_TAG_FOREIGNOBJECT || id == GUMBO_TAG_DESC || id == GUMBO_TAG_TITLE;
        } else {
            entry.textIntegration = id == GUMBO_TAG_MI || id == GUMBO_TAG_MO || id == GUMBO_TAG_MN
                || id == GUMBO_TAG_MS || id == GUMBO_TAG_MTEXT;
            if (id == GUMBO_TAG_ANNOTATION_XML) {
                for (const Attribute& attribute : tag.attrs) {
                    if (equalsIgnoreCase(attribute.name, "encoding")
                        && (equalsIgnoreCase(attribute.value, "text/html")
                            || equalsIgnoreCase(attribute.value, "application/xhtml+xml")))
                        entry.htmlIntegration = true;
                }
            }
        }
        return entry;
    }

    static ForeignRegion::Kind regionKind(const Entry& entry)
    {
        return entry.ns == Ns::svg ? ForeignRegion::svg
             : entry.ns == Ns::math ? ForeignRegion::math
                                    : ForeignRegion::templateContent;
    }

    // svg, math and template subtrees are dropped from the output; gumbo is
    // given only the outermost one's start and end.
    void pushRegionRoot(Entry entry)
    {
        entry.regionRoot = std::none_of(_stack.begin(), _stack.end(), [](const Entry& e) {
            return e.ns != Ns::html || e.tag == GUMBO_TAG_TEMPLATE;
        });
        entry.start = _tagStart;
        push(entry);
    }

    // The open select whose content is being read, or -1. Inside it the tree
    // builder ignores almost every tag, raw text and plaintext included.
    std::ptrdiff_t openSelect() const
    {
        for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(_stack.size()) - 1; i >= 0; --i) {
            ++_work;
            const Entry& entry = _stack[i];
            if (entry.ns != Ns::html)
                return -1;
            if (entry.tag == GUMBO_TAG_SELECT)
                return i;
            if (entry.tag == GUMBO_TAG_TEMPLATE)
                return -1;
        }
        return -1;
    }

    // </template> closes the nearest template whatever lies above it.
    void closeTemplate()
    {
        const std::ptrdiff_t index =
            find([](const Entry& e) { return e.tag == GUMBO_TAG_TEMPLATE; }, [](const Entry&) { return false; });
        if (index >= 0) {
            _popEnd = _tagEnd;
            popThrough(static_cast<std::size_t>(index));
        }
    }

    bool tableBelow(std::ptrdiff_t index) const
    {
        for (std::ptrdiff_t i = index - 1; i >= 0; --i) {
            if (_stack[i].ns == Ns::html && _stack[i].tag == GUMBO_TAG_TEMPLATE)
                return false;
            if (_stack[i].ns == Ns::html && _stack[i].tag == GUMBO_TAG_TABLE)
                return true;
        }
        return false;
    }

    bool topIs(GumboTag tag) const
    {
        return !_stack.empty() && _stack.back().ns == Ns::html && _stack.back().tag == tag;
    }

    // Whether an element of the table is open, counting the tbody and tr
    // the tree builder adds around a cell.
    bool hasTablePart(GumboTag id) const
    {
        const auto never = [](const Entry&) { return false; };
        if (find([&](const Entry& e) { return e.tag == id; }, never) >= 0)
            return true;
        if (id != GUMBO_TAG_TR && id != GUMBO_TAG_TBODY)
            return false;
        return find([&](const Entry& e) {
                   return e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH
                       || (id == GUMBO_TAG_TBODY && e.tag == GUMBO_TAG_TR);
               }, never) >= 0;
    }

    static bool isTablePart(GumboTag tag)
    {
        switch (tag) {
        case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
            return true;
        default:
            return false;
        }
    }

    // A start tag inside a select; true when it is then handled as if the
    // select were not there (the select has been closed).
    bool selectStartTag(const Tag& tag, GumboTag id, std::ptrdiff_t select, std::size_t& end)
    {
        switch (id) {
        case GUMBO_TAG_OPTION:
            if (topIs(GUMBO_TAG_OPTION))
                popOne();
            push(makeEntry(tag, id, Ns::html));
            return false;
        case GUMBO_TAG_OPTGROUP:
            if (topIs(GUMBO_TAG_OPTION))
                popOne();
            if (topIs(GUMBO_TAG_OPTGROUP))
                popOne();
            push(makeEntry(tag, id, Ns::html));
            return false;
        case GUMBO_TAG_SELECT:
            popThrough(static_cast<std::size_t>(select));
            return false;
        case GUMBO_TAG_INPUT:
        case GUMBO_TAG_KEYGEN:
        case GUMBO_TAG_TEXTAREA:
            popThrough(static_cast<std::size_t>(select));
            return true;
        case GUMBO_TAG_SCRIPT:
            end = skipScript(end);
            return false;
        case GUMBO_TAG_TEMPLATE:
            pushRegionRoot(makeEntry(tag, id, Ns::html));
            return false;
        default:
            if (isTablePart(id) && tableBelow(select)) {
                popThrough(static_cast<std::size_t>(select));
                return true;
            }
            return false;
        }
    }

    // An end tag inside a select; true when it is then handled as if the
    // select were not there.
    bool selectEndTag(GumboTag id, std::ptrdiff_t select)
    {
        switch (id) {
        case GUMBO_TAG_OPTGROUP:
            if (topIs(GUMBO_TAG_OPTION) && _stack.size() >= 2 && _stack[_stack.size() - 2].ns == Ns::html
                && _stack[_stack.size() - 2].tag == GUMBO_TAG_OPTGROUP)
                popOne();
            if (topIs(GUMBO_TAG_OPTGROUP))
                popOne();
            return false;
        case GUMBO_TAG_OPTION:
            if (topIs(GUMBO_TAG_OPTION))
                popOne();
            return false;
        case GUMBO_TAG_SELECT:
            popThrough(static_cast<std::size_t>(select));
            return false;
        case GUMBO_TAG_TEMPLATE:
            closeTemplate();
            return false;
        default:
            if (isTablePart(id) && tableBelow(select) && hasTablePart(id)) {
                popThrough(static_cast<std::size_t>(select));
                return true;
            }
            return false;
        }
    }

    // A formatting element closed by its end tag (or by a new <a>/<nobr>).
    void closeFormatting(GumboTag id, std::uint64_t name)
    {
        const auto matches = [&](const Entry& e) { return e.tag == id && e.name == name; };
        const std::ptrdiff_t index = find(matches, isScopeBoundary);
        if (index < 0) {
            // Open but out of scope: the end tag is ignored.
            if (find(matches, [](const Entry&) { return false; }) >= 0)
                return;
            for (std::size_t i = _pending.size(); i-- > 0;) {
                if (_pending[i].tag == id && _pending[i].markerLevel == _markers) {
                    _pending.erase(_pending.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
            return;
        }
        bool specialAbove = false;
        for (std::size_t i = static_cast<std::size_t>(index) + 1; i < _stack.size(); ++i)
            specialAbove = specialAbove || isSpecialEntry(_stack[i]);
        if (!specialAbove) {
            // The element goes, the formatting elements above it stay pending.
            popAbove(static_cast<std::size_t>(index));
            _weight -= _stack.back().weight;
            _stack.pop_back();
            return;
        }
        // The adoption agency keeps the block above and moves the element's
        // role to a copy inside it; count the element as gone.
        _weight -= _stack[static_cast<std::size_t>(index)].weight;
        _stack.erase(_stack.begin() + index);
    }

    std::size_t startTag(const Tag& tag, std::size_t end)
    {
        countNode();
        const GumboTag id = tagOf(tag.name);
        const bool svgInAnnotation = id == GUMBO_TAG_SVG && !_stack.empty() && _stack.back().ns == Ns::math
            && _stack.back().tag == GUMBO_TAG_ANNOTATION_XML;
        if ((foreignMode() && !svgInAnnotation)
            || (!_stack.empty() && _stack.back().textIntegration
                && (id == GUMBO_TAG_MGLYPH || id == GUMBO_TAG_MALIGNMARK))) {
            // Fragment parsing never breaks out of foreign content.
            if (!tag.selfClosing) {
                const Ns ns = _stack.back().ns;
                push(makeEntry(tag, id, ns));
            }
            return end;
        }
        if (id == GUMBO_TAG_HTML && _regionsOpen == 0) {
            // Wherever it stands (in a select or a table too), its attributes
            // go to the root element, each looked up among the root's own.
            _work += tag.attrs.size() * _rootAttributes;
            _rootAttributes += tag.attrs.size();
        }
        if (const std::ptrdiff_t select = openSelect(); select >= 0) {
            std::size_t resume = end;
            if (!selectStartTag(tag, id, select, resume))
                return resume;
        }
        switch (id) {
        case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_BODY: case GUMBO_TAG_FRAMESET:
            return end;
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_MATH:
            reconstruct();
            if (!tag.selfClosing) {
                Entry entry = makeEntry(tag, id, id == GUMBO_TAG_SVG ? Ns::svg : Ns::math);
                pushRegionRoot(entry);
            }
            return end;
        case GUMBO_TAG_PLAINTEXT:
            return _html.size();
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH: {
            const std::ptrdiff_t row = inTableScope([](GumboTag t) {
                return t == GUMBO_TAG_TD || t == GUMBO_TAG_TH || t == GUMBO_TAG_TR || t == GUMBO_TAG_TBODY
                    || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT || t == GUMBO_TAG_TABLE;
            });
            if (row < 0)
                return end;
            const GumboTag found = _stack[static_cast<std::size_t>(row)].tag;
            if (found == GUMBO_TAG_TD || found == GUMBO_TAG_TH)
                popThrough(static_cast<std::size_t>(row));
            else
                popAbove(static_cast<std::size_t>(row));
            break;
        }
        case GUMBO_TAG_TR: {
            const std::ptrdiff_t section = inTableScope([](GumboTag t) {
                return t == GUMBO_TAG_TR || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT
                    || t == GUMBO_TAG_TABLE;
            });
            if (section < 0)
                return end;
            if (_stack[static_cast<std::size_t>(section)].tag == GUMBO_TAG_TR)
                popThrough(static_cast<std::size_t>(section));
            else
                popAbove(static_cast<std::size_t>(section));
            break;
        }
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT: {
            const std::ptrdiff_t section = inTableScope([](GumboTag t) {
                return t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT || t == GUMBO_TAG_TABLE;
            });
            if (section < 0)
                return end;
            if (_stack[static_cast<std::size_t>(section)].tag == GUMBO_TAG_TABLE)
                popAbove(static_cast<std::size_t>(section));
            else
                popThrough(static_cast<std::size_t>(section));
            break;
        }
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_COLGROUP: {
            const std::ptrdiff_t table = inTableScope([](GumboTag t) { return t == GUMBO_TAG_TABLE; });
            if (table < 0)
                return end;
            popAbove(static_cast<std::size_t>(table));
            break;
        }
        case GUMBO_TAG_TABLE: {
            // A table start tag read in table context (not in a cell or a
            // caption) closes the open table first.
            const std::ptrdiff_t context = find(
                [](const Entry& e) {
                    return e.tag == GUMBO_TAG_TABLE || e.tag == GUMBO_TAG_CAPTION || e.tag == GUMBO_TAG_TD
                        || e.tag == GUMBO_TAG_TH || e.tag == GUMBO_TAG_TEMPLATE;
                },
                [](const Entry& e) { return e.ns != Ns::html; });
            if (context >= 0) {
                const GumboTag found = _stack[static_cast<std::size_t>(context)].tag;
                if (found == GUMBO_TAG_TABLE)
                    popThrough(static_cast<std::size_t>(context));
            }
            break;
        }
        case GUMBO_TAG_LI:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DT: {
            const std::ptrdiff_t item = find(
                [&](const Entry& e) {
                    return id == GUMBO_TAG_LI ? e.tag == GUMBO_TAG_LI : (e.tag == GUMBO_TAG_DD || e.tag == GUMBO_TAG_DT);
                },
                [](const Entry& e) {
                    return isSpecialEntry(e)
                        && !(e.ns == Ns::html
                             && (e.tag == GUMBO_TAG_ADDRESS || e.tag == GUMBO_TAG_DIV || e.tag == GUMBO_TAG_P));
                });
            if (item >= 0)
                popThrough(static_cast<std::size_t>(item));
            closeParagraph();
            break;
        }
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_OPTGROUP:
            if (!_stack.empty() && _stack.back().ns == Ns::html && _stack.back().tag == GUMBO_TAG_OPTION)
                popOne();
            break;
        case GUMBO_TAG_RB: case GUMBO_TAG_RP: case GUMBO_TAG_RT: case GUMBO_TAG_RTC:
            if (inScope(GUMBO_TAG_RUBY) >= 0) {
                while (!_stack.empty() && _stack.back().ns == Ns::html
                       && (_stack.back().tag == GUMBO_TAG_RB || _stack.back().tag == GUMBO_TAG_RP
                           || _stack.back().tag == GUMBO_TAG_RT || _stack.back().tag == GUMBO_TAG_RTC
                           || _stack.back().tag == GUMBO_TAG_P || _stack.back().tag == GUMBO_TAG_LI
                           || _stack.back().tag == GUMBO_TAG_DD || _stack.back().tag == GUMBO_TAG_DT
                           || _stack.back().tag == GUMBO_TAG_OPTION || _stack.back().tag == GUMBO_TAG_OPTGROUP))
                    popOne();
            }
            break;
        case GUMBO_TAG_A:
        case GUMBO_TAG_NOBR:
            closeFormatting(id, 0);
            break;
        default:
            if (closesParagraph(id))
                closeParagraph();
            if (isHeading(id) && !_stack.empty() && _stack.back().ns == Ns::html && isHeading(_stack.back().tag))
                popOne();
            break;
        }
        if (reconstructsBefore(id) && id != GUMBO_TAG_SVG && id != GUMBO_TAG_MATH)
            reconstruct();
        if (id == GUMBO_TAG_FRAME || isVoid(id))
            return end;
        if (id == GUMBO_TAG_SCRIPT)
            return skipScript(end);
        if (isRawText(id))
            return skipRawText(tag.name, end);
        if (id == GUMBO_TAG_TEMPLATE)
            pushRegionRoot(makeEntry(tag, id, Ns::html));
        else
            push(makeEntry(tag, id, Ns::html));
        return end;
    }

    // Raw text ends at the first "</name" followed by white space, '/' or '>'.
    std::size_t skipRawText(std::string_view name, std::size_t from) const
    {
        std::size_t i = from;
        while (true) {
            i = _html.find("</", i);
            if (i == std::string_view::npos)
                return _html.size();
            if (equalsIgnoreCase(_html.substr(i + 2, name.size()), name)) {
                const char after = at(i + 2 + name.size());
                if (isTagSpace(after) || after == '/' || after == '>')
                    return i;  // the end tag itself is read as markup next
            }
            i += 2;
        }
    }

    bool scriptTagAt(std::size_t nameAt) const
    {
        if (!equalsIgnoreCase(_html.substr(nameAt, 6), "script"))
            return false;
        const char after = at(nameAt + 6);
        return isTagSpace(after) || after == '/' || after == '>';
    }

    // Script content ends at "</script" unless "<!--" and then "<script"
    // came first (the escaped and double-escaped states of the tokenizer).
    std::size_t skipScript(std::size_t from) const
    {
        enum { data, escaped, escapedDash, escapedDashDash, twice, twiceDash, twiceDashDash } state = data;
        std::size_t i = from;
        while (i < _html.size()) {
            const char c = _html[i];
            if (state == data) {
                if (c == '<' && _html.compare(i, 4, "<!--") == 0) {
                    state = escapedDashDash;
                    i += 4;
                    continue;
                }
                if (c == '<' && at(i + 1) == '/' && scriptTagAt(i + 2))
                    return i;
                ++i;
                continue;
            }
            const bool inTwice = state == twice || state == twiceDash || state == twiceDashDash;
            if (c == '<') {
                if (at(i + 1) == '/' && scriptTagAt(i + 2)) {
                    if (!inTwice)
                        return i;
                    state = escaped;
                    i += 8;
                    continue;
                }
                if (!inTwice && scriptTagAt(i + 1)) {
                    state = twice;
                    i += 7;
                    continue;
                }
                state = inTwice ? twice : escaped;
                ++i;
                continue;
            }
            if (c == '-') {
                state = state == escaped ? escapedDash
                      : state == twice   ? twiceDash
                      : inTwice          ? twiceDashDash
                                         : escapedDashDash;
            } else if (c == '>' && (state == escapedDashDash || state == twiceDashDash)) {
                state = data;
            } else {
                state = inTwice ? twice : escaped;
            }
            ++i;
        }
        return _html.size();
    }

    void endTag(const Tag& tag)
    {
        const GumboTag id = tagOf(tag.name);
        const std::uint64_t name = id == GUMBO_TAG_UNKNOWN ? nameHash(tag.name) : 0;
        // End tags follow the foreign rules whenever a foreign element is
        // current, integration points included. gumbo matches one to a
        // foreign element only when nothing stands between the name and '>'.
        if (!_stack.empty() && _stack.back().ns != Ns::html && tag.attributes.empty()) {
            for (std::size_t i = _stack.size(); i-- > 0;) {
                const Entry& entry = _stack[i];
                if (entry.ns == Ns::html)
                    break;
                if (entry.tag == id && entry.name == name) {
                    _popEnd = _tagEnd;
                    popThrough(i);
                    return;
                }
            }
        }
        if (const std::ptrdiff_t select = openSelect(); select >= 0) {
            if (!selectEndTag(id, select))
                return;
        }
        if (isFormatting(id)) {
            closeFormatting(id, 0);
            return;
        }
        switch (id) {
        case GUMBO_TAG_P:
            closeParagraph();
            return;
        case GUMBO_TAG_TEMPLATE:
            closeTemplate();
            return;
        case GUMBO_TAG_BR: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD:
            return;
        case GUMBO_TAG_FORM: {
            const std::ptrdiff_t form = inScope(GUMBO_TAG_FORM);
            if (form >= 0) {
                _weight -= _stack[static_cast<std::size_t>(form)].weight;
                _stack.erase(_stack.begin() + form);
            }
            return;
        }
        case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
        case GUMBO_TAG_H6: {
            const std::ptrdiff_t heading = find([](const Entry& e) { return isHeading(e.tag); }, isScopeBoundary);
            if (heading >= 0)
                popThrough(static_cast<std::size_t>(heading));
            return;
        }
        case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_COLGROUP: {
            const std::ptrdiff_t index =
                find([&](const Entry& e) { return e.tag == id; },
                     [&](const Entry& e) {
                         return e.ns == Ns::html
                             && (e.tag == GUMBO_TAG_TEMPLATE || e.tag == GUMBO_TAG_HTML
                                 || (e.tag == GUMBO_TAG_TABLE && id != GUMBO_TAG_TABLE));
                     });
            if (index >= 0)
                popThrough(static_cast<std::size_t>(index));
            return;
        }
        default:
            break;
        }
        if (closesByScope(id)) {
            const std::ptrdiff_t index = find([&](const Entry& e) { return e.tag == id; },
                                              [&](const Entry& e) {
                                                  return isScopeBoundary(e)
                                                      || (id == GUMBO_TAG_LI
                                                          && (e.tag == GUMBO_TAG_OL || e.tag == GUMBO_TAG_UL));
                                              });
            if (index >= 0)
                popThrough(static_cast<std::size_t>(index));
            return;
        }
        // Any other end tag closes the nearest element of its name unless a
        // special element comes first.
        const std::ptrdiff_t index = find([&](const Entry& e) { return e.tag == id && e.name == name; },
                                          isSpecialEntry);
        if (index >= 0)
            popThrough(static_cast<std::size_t>(index));
    }

    std::string_view _html;
    int _limit;
    std::vector<Entry> _stack;
    std::vector<Pending> _pending;
    int _weight = 1;  // the fragment's html root
    int _markers = 0;
    int _deepest = 1;
    std::size_t _tagStart = 0;
    std::size_t _tagEnd = 0;
    std::size_t _popEnd = 0;  // where a region closed by the current tag ends
    bool _overLimit = false;  // a tag with too many attributes
    int _regionsOpen = 0;
    int _nodes = 0;
    int _endTags = 0;
    std::size_t _rootAttributes = 0;  // at most this many: repeated names merge
    // Steps of the simplified tree builder, which walks the stack and the
    // formatting elements much as gumbo does: a measure of gumbo's work.
    mutable std::size_t _work = 0;
    std::vector<ForeignRegion> _regions;
};

}  // namespace

HtmlPrescan prescanHtml(std::string_view html, int limit)
{
    Estimator estimator(html, limit);
    HtmlPrescan result;
    result.nesting = estimator.run();
    result.foreignRegions = estimator.takeRegions();
    return result;
}

int estimateHtmlNesting(std::string_view html, int limit)
{
    return prescanHtml(html, limit).nesting;
}

// ---------------------------------------------------------------------------
// Arena. Every allocation of one parse comes from chunks owned here, so the
// whole tree goes at once with the arena and a budget can end the parse:
// exceeding it leaves by longjmp (gumbo is C, and no frame between the
// setjmp and the allocator owns anything). What gumbo frees during the parse
// (grown string buffers, token data) is reused through free lists by size,
// and chunks are kept per thread for the next parse: fresh memory costs a
// page fault per page, and a parse that only ever took new memory spent
// more time in those than in parsing.

struct ParsedFragment::Arena {
    struct Chunk {
        Chunk* next;
        std::size_t size;
    };
    static constexpr std::size_t kHeader = 16;  // before each block: its size class
    static constexpr std::size_t kChunkSize = std::size_t(256) << 10;
    // Classes 0..255: blocks of 16, 32, ... 4096 bytes; then powers of two.
    static constexpr int kSmallClasses = 256;
    static constexpr int kClasses = kSmallClasses + 40;
    static_assert(sizeof(Chunk) <= kHeader);

    Chunk* chunks = nullptr;
    char* cursor = nullptr;
    std::size_t left = 0;
    std::size_t live = 0;
    std::size_t budget = kParseMemoryBudget;
    int nodes = 0;
    void* freeBlocks[kClasses] = {};
    std::jmp_buf escape;

    ~Arena();

    static int classOf(std::size_t size)
    {
        if (size <= 4096)
            return size == 0 ? 0 : int((size - 1) / 16);
        int power = 13;
        while ((std::size_t(1) << power) < size)
            ++power;
        return kSmallClasses + power - 13;
    }
    static std::size_t blockSize(int cls)
    {
        return cls < kSmallClasses ? std::size_t(cls + 1) * 16 : std::size_t(1) << (cls - kSmallClasses + 13);
    }

    char* newChunk(std::size_t need);

    static void* allocate(void* userdata, std::size_t size)
    {
        auto* arena = static_cast<Arena*>(userdata);
        // Every node is one allocation of its size (a few others share it).
        if (size == sizeof(GumboNode) && ++arena->nodes > kMaxParsedNodes)
            std::longjmp(arena->escape, 3);
        if (size > arena->budget)
            std::longjmp(arena->escape, 1);
        const int cls = classOf(size);
        const std::size_t bytes = blockSize(cls);
        if (arena->live + bytes > arena->budget)
            std::longjmp(arena->escape, 1);
        arena->live += bytes;
        if (void* block = arena->freeBlocks[cls]) {
            arena->freeBlocks[cls] = *static_cast<void**>(block);
            return block;
        }
        const std::size_t need = bytes + kHeader;
        if (need > arena->left) {
            char* start = arena->newChunk(need);
            if (!start)
                std::longjmp(arena->escape, 2);
        }
        char* block = arena->cursor + kHeader;
        std::memcpy(arena->cursor, &cls, sizeof cls);
        arena->cursor += need;
        arena->left -= need;
        return block;
    }

    static void deallocate(void* userdata, void* pointer)
    {
        if (!pointer)
            return;
        auto* arena = static_cast<Arena*>(userdata);
        int cls = 0;
        std::memcpy(&cls, static_cast<char*>(pointer) - kHeader, sizeof cls);
        arena->live -= blockSize(cls);
        *static_cast<void**>(pointer) = arena->freeBlocks[cls];
        arena->freeBlocks[cls] = pointer;
    }
};

namespace {

// Chunks that earlier parses on this thread gave back, up to a total size.
struct ChunkPool {
    static constexpr int kSlots = 32;
    static constexpr std::size_t kKeptBytes = std::size_t(6) << 20;
    void* chunks[kSlots] = {};
    std::size_t sizes[kSlots] = {};
    int count = 0;
    std::size_t bytes = 0;

    ~ChunkPool()
    {
        while (count > 0)
            std::free(chunks[--count]);
    }

    // The smallest kept chunk of at least `size` bytes, or null.
    void* take(std::size_t size, std::size_t& taken)
    {
        int best = -1;
        for (int i = 0; i < count; ++i)
            if (sizes[i] >= size && (best < 0 || sizes[i] < sizes[best]))
                best = i;
        if (best < 0)
            return nullptr;
        void* chunk = chunks[best];
        taken = sizes[best];
        bytes -= taken;
        chunks[best] = chunks[--count];
        sizes[best] = sizes[count];
        return chunk;
    }

    bool keep(void* chunk, std::size_t size)
    {
        if (count == kSlots || bytes + size > kKeptBytes)
            return false;
        chunks[count] = chunk;
        sizes[count++] = size;
        bytes += size;
        return true;
    }
};

ChunkPool& chunkPool()
{
    thread_local ChunkPool pool;
    return pool;
}

}  // namespace

char* ParsedFragment::Arena::newChunk(std::size_t need)
{
    const std::size_t wanted = need + kHeader > kChunkSize ? need + kHeader : kChunkSize;
    std::size_t size = 0;
    auto* chunk = static_cast<Chunk*>(chunkPool().take(wanted, size));
    if (!chunk) {
        size = wanted;
        chunk = static_cast<Chunk*>(std::malloc(size));
        if (!chunk)
            return nullptr;
    }
    chunk->next = chunks;
    chunk->size = size;
    chunks = chunk;
    cursor = reinterpret_cast<char*>(chunk) + kHeader;
    left = size - kHeader;
    return cursor;
}

ParsedFragment::Arena::~Arena()
{
    ChunkPool& pool = chunkPool();
    while (chunks) {
        Chunk* next = chunks->next;
        if (!pool.keep(chunks, chunks->size))
            std::free(chunks);
        chunks = next;
    }
}

namespace {

// No C++ object with a destructor may live in this frame: the allocator may
// longjmp back here.
[[gnu::noinline]] GumboOutput* parseInArena(std::jmp_buf& escape, const GumboOptions* options, const char* data,
                                            std::size_t size)
{
    if (setjmp(escape) != 0)
        return nullptr;
    return gumbo_parse_with_options(options, data, size);
}

}  // namespace

ParsedFragment::ParsedFragment(const QByteArray& html) : _html(html)
{
    HtmlPrescan prescan =
        prescanHtml(std::string_view(html.constData(), static_cast<std::size_t>(html.size())), kMaxEstimatedNesting);
    if (prescan.nesting > kMaxEstimatedNesting)
        throw FormatException(QStringLiteral("HTML too complex"));
    if (!prescan.foreignRegions.empty()) {
        // gumbo confuses foreign elements with HTML ones of the same name (a
        // MathML select inside a table trips an assertion), and template
        // content follows rules of its own; those subtrees are dropped anyway,
        // so gumbo gets an empty svg, math or template in their place.
        std::sort(prescan.foreignRegions.begin(), prescan.foreignRegions.end(),
                  [](const ForeignRegion& a, const ForeignRegion& b) { return a.begin < b.begin; });
        QByteArray blanked;
        blanked.reserve(html.size());
        std::size_t copied = 0;
        for (const ForeignRegion& region : prescan.foreignRegions) {
            if (region.begin < copied)
                continue;
            blanked.append(html.constData() + copied, static_cast<qsizetype>(region.begin - copied));
            blanked.append(region.kind == ForeignRegion::svg    ? "<svg></svg>"
                           : region.kind == ForeignRegion::math ? "<math></math>"
                                                                : "<template></template>");
            copied = std::max(region.end, region.begin);
        }
        blanked.append(html.constData() + copied, html.size() - static_cast<qsizetype>(copied));
        _html = blanked;
    }
    const std::string_view text(_html.constData(), static_cast<std::size_t>(_html.size()));

    _arena = new Arena;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = _arena;
    options.max_errors = 0;  // errors are not read; recording them costs memory
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = parseInArena(_arena->escape, &options, text.data(), text.size());
    if (!output || !output->root) {
        delete _arena;
        _arena = nullptr;
        throw FormatException(QStringLiteral("HTML too complex"));
    }
    _root = output->root;
}

ParsedFragment::~ParsedFragment()
{
    delete _arena;
}

}  // namespace html_sanitizer_detail
