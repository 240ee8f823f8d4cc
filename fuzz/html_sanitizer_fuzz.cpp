// Whatever the body, the sanitised fragment must parse back to allowed
// elements and attributes only, and the nesting estimate that guards the
// parser must not fall far below the depth gumbo really builds.
#include "core/errors.h"
#include "core/url_host.h"
#include "data/mail/html/html_sanitizer.h"
#include "data/mail/html/html_sanitizer_internal.h"

#include <QString>
#include <QUrl>

#include <gumbo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "html_sanitizer_fuzz: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

bool isAllowedOutputTag(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_A: case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SPAN: case GUMBO_TAG_BR:
    case GUMBO_TAG_HR: case GUMBO_TAG_STRONG: case GUMBO_TAG_B: case GUMBO_TAG_EM: case GUMBO_TAG_I:
    case GUMBO_TAG_U: case GUMBO_TAG_S: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_LI: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_CODE:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION: case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP: case GUMBO_TAG_IMG:
        return true;
    default:
        return false;
    }
}

void checkStyle(const QString& style)
{
    for (const QString& piece : style.split(u';')) {
        if (!piece.isEmpty() && mail_html::_safePresentationStyle(piece) != piece)
            fail("style declaration not allowed:", piece);
    }
}

void checkElement(const GumboElement& element, int& images)
{
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML || !isAllowedOutputTag(element.tag))
        fail("element not allowed:", QString::fromUtf8(gumbo_normalized_tagname(element.tag)));
    const bool cell = element.tag == GUMBO_TAG_TD || element.tag == GUMBO_TAG_TH;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        const std::string_view name = attribute->name;
        const QString value = QString::fromUtf8(attribute->value);
        if (name == "style") {
            if (element.tag == GUMBO_TAG_IMG) {
                if (value != u"max-width:100%;height:auto")
                    fail("image style:", value);
            } else {
                checkStyle(value);
            }
        } else if (cell && (name == "colspan" || name == "rowspan")) {
            bool ok = false;
            const int number = value.toInt(&ok);
            if (!ok || number < 1 || number > 50 || QString::number(number) != value)
                fail("span value:", value);
        } else if (element.tag == GUMBO_TAG_A && name == "href") {
            const QUrl url(value, QUrl::StrictMode);
            const QString scheme = url.scheme();
            if (!url.isValid()
                || !(scheme == u"mailto" || ((scheme == u"http" || scheme == u"https") && !url.host().isEmpty())))
                fail("link target:", value);
        } else if (element.tag == GUMBO_TAG_IMG && name == "src") {
            const QUrl url(value, QUrl::StrictMode);
            if (!url.isValid() || url.scheme() != u"https" || url.authority().contains(u'@')
                || !isPublicHost(url.host(QUrl::FullyEncoded)))
                fail("image source:", value);
        } else if (element.tag == GUMBO_TAG_IMG && name == "alt") {
        } else {
            fail("attribute not allowed:", QString::fromUtf8(attribute->name));
        }
    }
    if (element.tag == GUMBO_TAG_IMG && ++images > kMaxSanitizedHtmlImages)
        fail("too many images");
}

// Visits every node below `root`; returns the deepest element nesting,
// counting `root` as 1.
template <class Visit>
int walk(const GumboNode* root, Visit visit)
{
    struct Frame {
        const GumboNode* node;
        unsigned next;
    };
    std::vector<Frame> stack{{root, 0}};
    int deepest = 1;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector& children = frame.node->v.element.children;
        if (frame.next >= children.length) {
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
        visit(child);
        if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) {
            stack.push_back({child, 0});
            deepest = std::max(deepest, static_cast<int>(stack.size()));
        }
    }
    return deepest;
}

void checkOutput(const QString& output)
{
    const html_sanitizer_detail::ParsedFragment parsed(output.toUtf8());
    int images = 0;
    walk(parsed.root(), [&](const GumboNode* node) {
        if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE)
            checkElement(node->v.element, images);
        else if (node->type == GUMBO_NODE_COMMENT || node->type == GUMBO_NODE_CDATA)
            fail("comment or CDATA in the output");
    });
}

// The estimate may count more levels than gumbo builds; it must not count
// much fewer, or deep input would reach gumbo's quadratic paths unchecked.
void checkEstimate(const QByteArray& html)
{
    using namespace html_sanitizer_detail;
    const int estimate = estimateHtmlNesting(std::string_view(html.constData(), std::size_t(html.size())), 1 << 30);
    if (estimate > kMaxEstimatedNesting)
        return;
    try {
        const ParsedFragment parsed(html);
        const int depth = walk(parsed.root(), [](const GumboNode*) {});
        if (depth > 2 * estimate + 4)
            fail("nesting estimate too low:", QStringLiteral("estimate %1, depth %2").arg(estimate).arg(depth));
    } catch (const FormatException&) {
        // the memory budget
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool allowRemoteImages = data[0] & 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const QString html = QString::fromUtf8(bytes);

    QString output;
    try {
        output = sanitizeMailHtml(html, allowRemoteImages);
    } catch (const FormatException& error) {
        if (error.message() != u"HTML too complex" && error.message() != u"HTML too large")
            fail("unexpected failure:", error.toString());
        return 0;
    }
    checkOutput(output);
    checkEstimate(html.toUtf8());
    return 0;
}
