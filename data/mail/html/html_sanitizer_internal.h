#pragma once

#include <QByteArray>

#include <cstddef>
#include <string_view>
#include <vector>

struct GumboInternalNode;

// The parsing half of the HTML sanitiser. gumbo has no limits of its own:
// its tree builder walks the stack of open elements for most tags (deep
// nesting makes a parse quadratic: 100,000 nested divs take half a minute),
// the reconstruction of formatting elements can multiply nodes, a tag's
// attributes are compared pairwise, and freeing its tree recurses once per
// level. So the input's nesting and attribute counts are checked before
// parsing, every allocation comes from one arena with a budget of bytes and
// nodes, and the tree is released with the arena, never walked by gumbo. svg, math and
// template subtrees (dropped from the output anyway) reach gumbo empty: its
// handling of foreign elements named like HTML ones can fail an assertion.
namespace html_sanitizer_detail {

// Nesting above this, as estimated before parsing, is refused.
inline constexpr int kMaxEstimatedNesting = 256;
// A tag with more attributes is refused before parsing: gumbo compares each
// attribute with the tag's earlier ones.
inline constexpr int kMaxTagAttributes = 256;
// Bytes gumbo may allocate for one parse.
inline constexpr std::size_t kParseMemoryBudget = std::size_t(64) << 20;
// Nodes gumbo may create for one parse. Far more than the cleaner visits
// before it refuses, yet it stops inputs that make the tree builder clone
// formatting elements for every word (their parse time grows with the clones).
inline constexpr int kMaxParsedNodes = 45000;
// Steps of the prescan's tree model (stack walks, formatting-element
// searches, attribute comparisons), a measure of gumbo's work beyond the
// nodes it makes: a body above it is refused before parsing.
inline constexpr std::size_t kMaxParseWork = 1000000;
// End tags gumbo may read. Each costs it about as much as a node (more
// inside a table) and makes none, so stray ones would slip past the node
// budget; more end tags than nodes are mostly stray.
inline constexpr int kMaxEndTags = kMaxParsedNodes;

// An outermost svg, math or template subtree of the input, from its start
// tag to where the tree builder closes it.
struct ForeignRegion {
    enum Kind { svg, math, templateContent };
    std::size_t begin;
    std::size_t end;
    Kind kind;
};

struct HtmlPrescan {
    // A conservative estimate of how deep gumbo's tree gets, from a
    // tokenizer and a simplified tree builder; above the limit once it
    // passes it (counting stops there), or when a tag has more than
    // kMaxTagAttributes attributes, gumbo would make more than
    // kMaxParsedNodes nodes or read more than kMaxEndTags end tags, or the
    // model's work passes kMaxParseWork.
    int nesting = 0;
    std::vector<ForeignRegion> foreignRegions;
};

HtmlPrescan prescanHtml(std::string_view html, int limit);
int estimateHtmlNesting(std::string_view html, int limit);

// The body fragment of UTF-8 `html` as gumbo parses it.
class ParsedFragment {
public:
    // Throws FormatException "HTML too complex" when the prescan refuses the
    // input or the parse exceeds its memory or node budget.
    explicit ParsedFragment(const QByteArray& html);
    ~ParsedFragment();
    ParsedFragment(const ParsedFragment&) = delete;
    ParsedFragment& operator=(const ParsedFragment&) = delete;

    // The fragment's nodes are this element's children.
    const GumboInternalNode* root() const { return _root; }

private:
    struct Arena;
    QByteArray _html;  // gumbo's nodes point into the input
    Arena* _arena = nullptr;
    const GumboInternalNode* _root = nullptr;
};

}  // namespace html_sanitizer_detail
