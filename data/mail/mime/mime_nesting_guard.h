#pragma once

#include <QByteArray>

#include <optional>

typedef struct _GMimeParserOptions GMimeParserOptions;

// How deep the mail code reads a MIME tree: the message's own part is at 0, the
// parts of a multipart and the part of an attached message one below their
// container. Nothing deeper is ever read.
inline constexpr int kMaxMimeDepth = 64;

// GMime's parse time grows with nesting times lines (quadratic for a message
// that is nothing but nesting), long before a reader's depth cap applies. This
// reads the structure as GMime will, in one pass, without building it: a
// message that nests past `maxDepth` comes back cut where its content first
// goes deeper, so GMime builds the same tree down to that point and nothing
// after it. None when the message nests no deeper: hand it over as it is.
// `options` must be those the message is then parsed with.
std::optional<QByteArray> mimeCutAtNestingLimit(const QByteArray& raw, GMimeParserOptions* options,
                                                int maxDepth = kMaxMimeDepth);
