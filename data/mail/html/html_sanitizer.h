#pragma once

#include <QCoroTask>
#include <QString>

// Turns the HTML body of a received message into a fragment the message view
// may show. Nothing of the input is filtered and passed on: the body is parsed
// as HTML5 and a new fragment is built from an allow-list (harmless elements,
// a few presentation attributes, checked style declarations, links to mailto,
// http and https only, remote images only when allowed and only from public
// HTTPS hosts). Everything else is dropped or becomes plain text.

// Inputs above this many characters (UTF-16 units) are refused.
inline constexpr qsizetype kMaxSanitizedHtmlLength = 524288;
// More visited nodes than this, or a node deeper than kMaxSanitizedHtmlDepth
// (top-level nodes are at depth 0), fail the call.
inline constexpr int kMaxSanitizedHtmlNodes = 10000;
inline constexpr int kMaxSanitizedHtmlDepth = 50;
// Remote images kept per call; later ones become their alternative text.
inline constexpr int kMaxSanitizedHtmlImages = 20;

// Throws FormatException "HTML too large" above kMaxSanitizedHtmlLength, and
// "HTML too complex" above the node or depth limit, or when the body would
// cost the parser more than it can bound: nesting estimated before parsing
// above 256 levels, a tag with more than 256 attributes, more than 45,000
// parsed nodes or end tags, too much tree-building work (attributes
// merged into the root by <html> tags count), or more than 64 MiB. So every
// body up to the size limit finishes or fails in time linear in its length.
// Never returns a partial result. Pure and reentrant: no network, no shared
// state (each thread keeps its own buffers); safe on any thread.
QString sanitizeMailHtml(const QString& html, bool allowRemoteImages);

// The same on a worker thread of the global pool; the UI thread only waits.
QCoro::Task<QString> sanitizeMailHtmlAsync(QString html, bool allowRemoteImages);

namespace mail_html {

// The declarations of a style attribute that may stay, as "prop:value" joined
// by ";"; empty when none passes. At most the first 64 declarations are read.
QString _safePresentationStyle(const QString& style);

}  // namespace mail_html
