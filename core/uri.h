#pragma once

#include <QString>

// URI component encoding, used for every store key that holds an id or a folder
// name: ASCII letters, digits and - _ . ! ~ * ' ( ) stay; every other character
// becomes its UTF-8 bytes as "%XX" with upper-case hex digits.
// A lone surrogate has no UTF-8 form: throws ArgumentError rather than
// silently mapping two different names to one key.
QString encodeUriComponent(const QString& text);

// The inverse: every "%XX" (either case) is a byte, runs of bytes are read as
// UTF-8, every other character is kept ("+" stays "+").
// Throws ArgumentError for a "%" not followed by two hex digits and
// FormatException when the bytes are not valid UTF-8.
QString decodeUriComponent(const QString& text);
