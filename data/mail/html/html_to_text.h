#pragma once

#include <QString>

// What an HTML body says as plain text. Pure, and never throws.

// Decodes &amp; &lt; &gt; &quot; &apos; &nbsp; (as a plain space) and numeric
// references. NUL and surrogate code points become U+FFFD; out-of-range numbers
// and other names stay as written.
QString decodeMailEntities(const QString& text);

// Plain-text rendering of an HTML body: links as "label (target)" when the
// target is http(s) or mailto, line breaks for <br> and block ends, tags,
// comments, scripts and styles dropped, references decoded, white space
// tidied. Linear in the input's length whatever it contains.
QString htmlMailToText(const QString& html);
