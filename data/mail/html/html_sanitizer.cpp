/*
 * Rebuilds untrusted mail HTML from a short list of tags, attributes and style properties. The
 * text is converted to UTF-8 and parsed by Gumbo, then Cleaner walks the tree and writes fresh
 * markup into a buffer, so input markup is never copied through as it stands. Style declarations
 * pass one of two matching checks, one on ASCII bytes and one on QString. Input that is too long,
 * too deep or has too many nodes ends in a FormatException instead of a partial result. The
 * asynchronous form runs the same function on a worker thread and carries its exception back.
 */
#include "data/mail/html/html_sanitizer.h"

#include "core/errors.h"
#include "core/url_host.h"
#include "data/mail/html/html_sanitizer_internal.h"

#include <QCoroFuture>
#include <QStringEncoder>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <optional>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using html_sanitizer_detail::ParsedFragment;

// Elements that vanish with everything inside them. This is tested before the allowed list, and by
// tag alone, whatever the namespace, so an SVG or MathML subtree is never entered.
bool isDroppedTag(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_FORM:
    case GUMBO_TAG_INPUT: case GUMBO_TAG_BUTTON: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_SELECT:
    case GUMBO_TAG_VIDEO: case GUMBO_TAG_AUDIO: case GUMBO_TAG_SOURCE: case GUMBO_TAG_LINK:
    case GUMBO_TAG_META: case GUMBO_TAG_BASE: case GUMBO_TAG_TEMPLATE:
        return true;
    default:
        return false;
    }
}

// Elements that keep their own name. A tag in neither list, such as "font" or "center", becomes a
// span, so its text survives. "img" is missing here because Cleaner::image handles it.
bool isAllowedTag(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_A: case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SPAN: case GUMBO_TAG_BR:
    case GUMBO_TAG_HR: case GUMBO_TAG_STRONG: case GUMBO_TAG_B: case GUMBO_TAG_EM: case GUMBO_TAG_I:
    case GUMBO_TAG_U: case GUMBO_TAG_S: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_LI: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_CODE:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION: case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
        return true;
    default:
        return false;
    }
}

// Names must be lower case, since both checks fold the property before comparing, and shorter than
// 32 characters to fit the buffer in appendAsciiDeclaration. Shorthands count as names of their
// own: "background" is not listed, so it is dropped although "background-color" stays.
constexpr std::array<std::u16string_view, 32> kAllowedProperties = {
    u"color", u"background-color", u"font-size", u"font-weight", u"font-style", u"font-family",
    u"line-height", u"text-align", u"text-decoration", u"vertical-align", u"white-space", u"border",
    u"border-color", u"border-width", u"border-style", u"border-collapse", u"border-spacing",
    u"border-radius", u"padding", u"padding-top", u"padding-bottom", u"padding-left", u"padding-right",
    u"margin", u"margin-top", u"margin-bottom", u"margin-left", u"margin-right", u"width", u"max-width",
    u"height", u"max-height",
};

bool isAllowedProperty(const QString& property)
{
    const std::u16string_view name(reinterpret_cast<const char16_t*>(property.utf16()),
                                   static_cast<std::size_t>(property.size()));
    for (const std::u16string_view allowed : kAllowedProperties)
        if (allowed == name)
            return true;
    return false;
}

// Parentheses are not in the set, so every function call, "rgb(1,2,3)" included, loses its
// declaration. Without the backslash no CSS escape can spell a word that hasForbiddenWord would
// miss, and without "!" an "!important" drops the declaration too.
bool isAllowedValueChar(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
        return true;
    switch (u) {
    case u'#': case u'.': case u',': case u'%': case u'\'': case u'"': case u'/': case u'-':
    case u' ': case u'\t': case u'\n': case u'\r': case u'\f': case u'\v':
        return true;
    default:
        return false;
    }
}

bool isWordChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// "url", "expression" or "javascript" anywhere, "var" or "calc" as a word end.
bool hasForbiddenWord(const QString& value)
{
    const QString lower = value.toLower();
    if (lower.contains(u"url") || lower.contains(u"expression") || lower.contains(u"javascript"))
        return true;
    for (const QStringView word : {QStringView(u"var"), QStringView(u"calc")}) {
        // Steps on by one after each hit, so a harmless first match does not hide a later one: in
        // "variant var" the first "var" is followed by "i" and passes, the second ends the text
        // and is refused.
        for (qsizetype at = lower.indexOf(word); at >= 0; at = lower.indexOf(word, at + 1)) {
            const qsizetype after = at + word.size();
            if (after >= lower.size() || !isWordChar(lower[after].unicode()))
                return true;
        }
    }
    return false;
}

bool isAsciiWordByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmedAscii(std::string_view text)
{
    while (!text.empty() && isAsciiSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// One declaration of ASCII text, checked as the QString path below checks it.
bool appendAsciiDeclaration(std::string& result, std::string_view declaration)
{
    const std::size_t colon = declaration.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const std::string_view rawProperty = trimmedAscii(declaration.substr(0, colon));
    const std::string_view value = trimmedAscii(declaration.substr(colon + 1));
    char property[32];
    // Leaves at most 31 characters for the buffer. A longer name cannot be in the allowed list, so
    // refusing it early loses nothing. A blank name passes this test but then matches no
    // candidate.
    if (rawProperty.size() >= sizeof property)
        return false;
    for (std::size_t i = 0; i < rawProperty.size(); ++i)
        property[i] = rawProperty[i] >= 'A' && rawProperty[i] <= 'Z' ? char(rawProperty[i] + 32) : rawProperty[i];
    const std::string_view name(property, rawProperty.size());
    bool allowed = false;
    for (const std::u16string_view candidate : kAllowedProperties) {
        if (candidate.size() == name.size() && std::equal(name.begin(), name.end(), candidate.begin()))
            allowed = true;
    }
    // The limit of 160 also guards `lower` below, which has 161 places.
    if (!allowed || value.empty() || value.size() > 160)
        return false;
    char lower[161];
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (!isAllowedValueChar(QChar(char16_t(static_cast<unsigned char>(c)))))
            return false;
        lower[i] = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    }
    const std::string_view folded(lower, value.size());
    if (folded.find("url") != std::string_view::npos || folded.find("expression") != std::string_view::npos
        || folded.find("javascript") != std::string_view::npos)
        return false;
    for (const std::string_view word : {std::string_view("var"), std::string_view("calc")}) {
        for (std::size_t at = folded.find(word); at != std::string_view::npos; at = folded.find(word, at + 1)) {
            const std::size_t after = at + word.size();
            if (after >= folded.size() || !isAsciiWordByte(folded[after]))
                return false;
        }
    }
    if (!result.empty())
        result += ';';
    result.append(name);
    result += ':';
    result.append(value);
    return true;
}

// The declarations of a UTF-8 style attribute that may stay. ASCII pieces,
// nearly all of them, are checked on the bytes; any other piece goes through
// the QString rules, which trim and lower-case beyond ASCII.
std::string safeStyle(std::string_view style)
{
    std::string result;
    std::size_t start = 0;
    // Stops after 64 pieces, empty ones included, so a style of endless semicolons costs little.
    // Setting start to end + 1 moves it past the size after the last piece, which ends the loop.
    for (int piece = 0; piece < 64 && start <= style.size(); ++piece) {
        // Splitting on bytes is sound in UTF-8, where the byte of ";" never occurs inside a longer
        // character.
        std::size_t end = style.find(';', start);
        if (end == std::string_view::npos)
            end = style.size();
        const std::string_view declaration = style.substr(start, end - start);
        start = end + 1;
        if (std::all_of(declaration.begin(), declaration.end(), [](char c) { return (c & 0x80) == 0; })) {
            appendAsciiDeclaration(result, declaration);
            continue;
        }
        // A non-ASCII piece can still pass: in "color:", a no-break space and "red", the trim
        // removes the space and "color:red" stays. A non-ASCII character left inside the value
        // refuses the piece.
        const QString kept = mail_html::_safePresentationStyle(
            QString::fromUtf8(declaration.data(), qsizetype(declaration.size())));
        if (!kept.isEmpty()) {
            if (!result.empty())
                result += ';';
            result += kept.toStdString();
        }
    }
    return result;
}

// The parser has already decoded character references, so a text written as "&lt;b&gt;" arrives
// here as "<b>" and must be escaped again, or it would turn into markup.
void appendEscapedText(std::string& out, const char* text)
{
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // The bytes C2 A0 are a no-break space. C2 also starts other characters, so the second
        // byte decides; reading p[1] stays in bounds because at worst it is the terminating zero.
        case '\xC2':
            if (p[1] == '\xA0') {
                out += "&nbsp;";
                ++p;
                break;
            }
            out += *p;
            break;
        default: out += *p;
        }
    }
}

// For values written between double quotes, as appendStartTag does: the quote must be escaped to
// keep the value from ending early, while "<" and ">" may stand. The view has a length and no
// promised terminator, hence the bound check before the second byte is read.
void appendEscapedAttribute(std::string& out, std::string_view value)
{
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\xC2' && i + 1 < value.size() && value[i + 1] == '\xA0') {
            out += "&nbsp;";
            ++i;
        } else
            out += c;
    }
}

struct OutAttribute {
    // Not owned and written without escaping, so it must be a string literal from this code and
    // never input.
    const char* name;
    QByteArray value;
};

void appendStartTag(std::string& out, const char* name, const std::vector<OutAttribute>& attributes)
{
    out += '<';
    out += name;
    for (const OutAttribute& attribute : attributes) {
        out += ' ';
        out += attribute.name;
        out += "=\"";
        appendEscapedAttribute(out, std::string_view(attribute.value.constData(),
                                                     static_cast<std::size_t>(attribute.value.size())));
        out += '"';
    }
    out += '>';
}

// Null when the attribute is absent. The pointer belongs to the parse tree and is valid only as
// long as the tree.
const char* attributeValue(const GumboElement& element, const char* name)
{
    const GumboAttribute* attribute = gumbo_get_attribute(&element.attributes, name);
    return attribute ? attribute->value : nullptr;
}

QString attributeText(const GumboElement& element, const char* name)
{
    const char* value = attributeValue(element, name);
    return value ? QString::fromUtf8(value) : QString();
}

// A whole number from 1 to 50, for colspan and rowspan.
std::optional<int> spanValue(const GumboElement& element, const char* name)
{
    const char* value = attributeValue(element, name);
    if (!value)
        return std::nullopt;
    const QString text = QString::fromUtf8(value).trimmed();
    // Nine digits at most, so the sum below cannot overflow: 999999999 fits an int.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    int number = 0;
    // Plain ASCII digits only: " 07 " gives 7, while "+2" and "50%" give none and the attribute is
    // left out.
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        number = number * 10 + (c.unicode() - u'0');
    }
    if (number < 1 || number > 50)
        return std::nullopt;
    return number;
}

// "#" and 3 to 8 hex digits, so the value cannot hold a semicolon or anything else that would
// start a second declaration. It is not trimmed: " #fff" is refused.
bool isHexColour(const QString& value)
{
    if (value.size() < 4 || value.size() > 9 || value[0] != u'#')
        return false;
    for (qsizetype i = 1; i < value.size(); ++i) {
        const char16_t c = value[i].unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

// Walks one parsed fragment and writes the result. The node and image counts belong to the object
// and are not reset by clean, so one object serves one fragment. The output buffer is the caller's
// and must outlive it.
class Cleaner {
public:
    // Writes into `out`, which it clears first.
    Cleaner(bool allowRemoteImages, std::string& out) : _allowRemoteImages(allowRemoteImages), _out(out)
    {
        _out.clear();
    }

    void clean(const GumboNode* root)
    {
        struct Frame {
            const GumboNode* node;
            unsigned next;
            const char* endTag;  // null for the fragment itself
        };
        // An explicit stack instead of recursion, so deeply nested mail cannot exhaust the
        // thread's call stack. Each frame remembers the next child to visit and the end tag owed
        // once all children are done.
        std::vector<Frame> stack;
        stack.push_back({root, 0, nullptr});
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const GumboVector& children = frame.node->v.element.children;
            if (frame.next >= children.length) {
                if (frame.endTag) {
                    _out += "</";
                    _out += frame.endTag;
                    _out += '>';
                }
                stack.pop_back();
                continue;
            }
            // The index moves on before the child is handled, because the push below may
            // reallocate the stack and leave `frame` dangling. Nothing may use `frame` after that
            // push.
            const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
            // Direct children of the fragment have depth 0, their children 1. Every child counts
            // towards the node limit, comments and dropped elements included. The exception leaves
            // a half-written buffer, which the next Cleaner clears.
            const int depth = static_cast<int>(stack.size()) - 1;
            if (++_visited > kMaxSanitizedHtmlNodes || depth > kMaxSanitizedHtmlDepth)
                throw FormatException(QStringLiteral("HTML too complex"));
            switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                appendEscapedText(_out, child->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                if (const char* endTag = element(child->v.element))
                    stack.push_back({child, 0, endTag});
                break;
            default:
                break;  // comments, document types
            }
        }
        return;
    }

private:
    // Writes the element's start tag and returns the end tag to write after
    // its children, or null when its children are not to be visited.
    const char* element(const GumboElement& input)
    {
        const GumboTag tag = input.tag;
        if (isDroppedTag(tag))
            return nullptr;
        const bool html = input.tag_namespace == GUMBO_NAMESPACE_HTML;
        if (tag == GUMBO_TAG_IMG && html) {
            image(input);
            return nullptr;
        }
        // The name is either a literal or Gumbo's static tag name, never text from the mail, and
        // it stays valid while the stack keeps it as the end tag. An HTML tag name in another
        // namespace becomes a span.
        const char* name = html && isAllowedTag(tag) ? gumbo_normalized_tagname(tag) : "span";

        // Starts empty and gains only attributes chosen below, so event handlers, ids and classes
        // are left out without being listed anywhere.
        std::vector<OutAttribute> attributes;
        int style = -1;
        if (const char* styleText = attributeValue(input, "style")) {
            const std::string kept = safeStyle(styleText);
            if (!kept.empty()) {
                style = static_cast<int>(attributes.size());
                attributes.push_back({"style", QByteArray(kept.data(), qsizetype(kept.size()))});
            }
        }
        // Adds to the style attribute, creating it when there is none yet. It finds the attribute
        // by index, since a pointer would dangle when a later push_back reallocates the vector.
        auto appendStyle = [&](const QString& declaration) {
            if (style < 0) {
                style = static_cast<int>(attributes.size());
                attributes.push_back({"style", {}});
            }
            attributes[static_cast<std::size_t>(style)].value += declaration.toUtf8();
        };
        if (html && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)) {
            if (const auto colspan = spanValue(input, "colspan"))
                attributes.push_back({"colspan", QByteArray::number(*colspan)});
            if (const auto rowspan = spanValue(input, "rowspan"))
                attributes.push_back({"rowspan", QByteArray::number(*rowspan)});
        }
        // Old presentation attributes become style declarations: style="color:red" with
        // align="CENTER" gives "color:red;text-align:center". The value is compared with four
        // fixed words, so nothing else can enter the style this way.
        if (const char* align = attributeValue(input, "align")) {
            const QString value = QString::fromUtf8(align).toLower();
            if (value == u"left" || value == u"right" || value == u"center" || value == u"justify")
                appendStyle(QStringLiteral(";text-align:") + value);
        }
        if (const char* bgcolor = attributeValue(input, "bgcolor")) {
            const QString value = QString::fromUtf8(bgcolor);
            if (isHexColour(value))
                appendStyle(QStringLiteral(";background-color:") + value);
        }
        if (html && tag == GUMBO_TAG_A) {
            // QUrl gives the scheme in lower case, so "HTTPS:" matches too. A relative link or
            // "#top" has no scheme and "javascript:" is not listed; in these cases the anchor
            // stays, but without an href. "mailto" has no host and is exempt from that test.
            const QUrl url(attributeText(input, "href").trimmed(), QUrl::TolerantMode);
            const QString scheme = url.scheme();
            if (url.isValid()
                && (scheme == u"mailto" || ((scheme == u"http" || scheme == u"https") && !url.host().isEmpty())))
                attributes.push_back({"href", url.toString(QUrl::FullyEncoded).toUtf8()});
        }
        appendStartTag(_out, name, attributes);
        if (html && (tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR))
            return nullptr;  // void: no end tag, and the parser gives it no children
        return name;
    }

    // Writes either a new img element or a text in its place, never both. Sources with a scheme
    // other than https, "cid:" and "data:" included, end as text, and so do images beyond the
    // limit, without an exception.
    void image(const GumboElement& input)
    {
        const QString alt = attributeText(input, "alt").trimmed();
        const QString source = attributeText(input, "src").trimmed();
        if (_allowRemoteImages && _imagesKept < kMaxSanitizedHtmlImages && source.size() <= 2048) {
            const QUrl url(source, QUrl::TolerantMode);
            if (url.isValid() && url.scheme() == u"https" && url.userInfo().isEmpty()
                && !url.authority(QUrl::FullyEncoded).contains(u'@')
                && isPublicHost(url.host(QUrl::FullyEncoded))) {
                std::vector<OutAttribute> attributes;
                attributes.push_back({"src", url.toString(QUrl::FullyEncoded).toUtf8()});
                if (!alt.isEmpty())
                    attributes.push_back({"alt", alt.toUtf8()});
                // A fixed style: the mail's own style, width and height are not copied, so a wide
                // image cannot stretch the page.
                attributes.push_back({"style", QByteArrayLiteral("max-width:100%;height:auto")});
                appendStartTag(_out, "img", attributes);
                ++_imagesKept;
                return;
            }
        }
        // An alt text of "Logo" gives "[Image: Logo]". It goes through the text escaping, so
        // markup inside an alt text stays plain text.
        const QByteArray text = alt.isEmpty() ? QByteArrayLiteral("[Image hidden]")
                                              : QStringLiteral("[Image: %1]").arg(alt).toUtf8();
        appendEscapedText(_out, text.constData());
    }

    bool _allowRemoteImages;
    int _visited = 0;
    int _imagesKept = 0;
    std::string& _out;
};

}  // namespace

namespace mail_html {

// The QString form of the style check, with the same limits as safeStyle and
// appendAsciiDeclaration: 64 pieces, 160 characters a value. "COLOR: Red;position:fixed;margin:0"
// gives "color:Red;margin:0". A refused declaration is skipped and the rest go on.
QString _safePresentationStyle(const QString& style)
{
    QString result;
    qsizetype start = 0;
    for (int piece = 0; piece < 64 && start <= style.size(); ++piece) {
        qsizetype end = style.indexOf(u';', start);
        if (end < 0)
            end = style.size();
        const QStringView declaration = QStringView(style).mid(start, end - start);
        start = end + 1;

        const qsizetype colon = declaration.indexOf(u':');
        // Covers both a missing colon, which is -1, and an empty name before it.
        if (colon <= 0)
            continue;
        const QString property = declaration.left(colon).trimmed().toString().toLower();
        const QString value = declaration.mid(colon + 1).trimmed().toString();
        if (!isAllowedProperty(property) || value.isEmpty() || value.size() > 160)
            continue;
        if (!std::all_of(value.begin(), value.end(), isAllowedValueChar) || hasForbiddenWord(value))
            continue;
        if (!result.isEmpty())
            result += u';';
        result += property + u':' + value;
    }
    return result;
}

}  // namespace mail_html

QString sanitizeMailHtml(const QString& html, bool allowRemoteImages)
{
    // Counts UTF-16 units and comes before any conversion or parsing, so an oversized body costs
    // nothing more.
    if (html.size() > kMaxSanitizedHtmlLength)
        throw FormatException(QStringLiteral("HTML too large"));
    // The input's UTF-8 and the output are made in buffers this thread keeps:
    // a fresh one costs a page fault per page each call, more than parsing it.
    struct Buffers {
        QByteArray utf8;
        std::string out;
    };
    // One set per thread, so calls on different worker threads do not write into each other's
    // buffers.
    thread_local Buffers buffers;
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    // requiredSpace is an upper bound; the truncate below cuts the array to the bytes really
    // written.
    buffers.utf8.resize(encoder.requiredSpace(html.size()));
    char* end = encoder.appendToBuffer(buffers.utf8.data(), html);
    buffers.utf8.truncate(end - buffers.utf8.constData());
    if (encoder.hasError())
        buffers.utf8 = html.toUtf8();  // lone surrogates: read as toUtf8 has always read them
    QString result;
    {
        // The block ends the parsed fragment before its input buffer may be replaced below. The
        // result is a decoded copy, so it does not depend on the output buffer either.
        const ParsedFragment fragment(buffers.utf8);
        Cleaner(allowRemoteImages, buffers.out).clean(fragment.root());
        result = QString::fromUtf8(buffers.out.data(), static_cast<qsizetype>(buffers.out.size()));
    }
    // Kept for the next call, up to a size that ordinary bodies need.
    constexpr qsizetype kKeptBytes = qsizetype(4) << 20;
    // Tests capacity, not size, because truncate and clear do not give memory back. One very large
    // mail would otherwise hold its memory for as long as the thread lives.
    if (buffers.utf8.capacity() > kKeptBytes)
        buffers.utf8 = QByteArray();
    if (buffers.out.capacity() > std::size_t(kKeptBytes))
        std::string().swap(buffers.out);
    return result;
}

QCoro::Task<QString> sanitizeMailHtmlAsync(QString html, bool allowRemoteImages)
{
    struct Outcome {
        QString html;
        std::exception_ptr error;
    };
    // The failure travels back as a value: QtConcurrent would wrap it in
    // QUnhandledException and lose its type.
    Outcome outcome = co_await QtConcurrent::run([html = std::move(html), allowRemoteImages]() {
        Outcome result;
        try {
            result.html = sanitizeMailHtml(html, allowRemoteImages);
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    });
    // Rethrown in the awaiting coroutine, so a caller catches the same FormatException as from the
    // direct call.
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return outcome.html;
}
