/*
 * Checks percent-encoding of a single URI component and its reverse. Encoding leaves ASCII
 * letters, digits and -_.!~*'() alone and writes the UTF-8 bytes of other characters as upper-case
 * %XX. Decoding fails in two distinct ways: a malformed escape raises ArgumentError, while
 * well-formed escapes whose bytes are not valid UTF-8 raise FormatException.
 */
#include "core/errors.h"
#include "core/uri.h"

#include <gtest/gtest.h>

namespace {

TEST(UriComponent, EncodesAndDecodesTable)
{
    const std::pair<QString, const char*> cases[] = {
        {QString(), ""},
        {QStringLiteral("abcXYZ0189"), "abcXYZ0189"},
        {QStringLiteral("-_.!~*'()"), "-_.!~*'()"},
        {QStringLiteral(" "), "%20"},
        {QStringLiteral("a+b"), "a%2Bb"},
        {QStringLiteral("/?#[]@:$&,;=%"), "%2F%3F%23%5B%5D%40%3A%24%26%2C%3B%3D%25"},
        {QStringLiteral("\"<>\\^`{|}"), "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {QStringLiteral("user@example.com"), "user%40example.com"},
        {QStringLiteral("INBOX/Sent Items"), "INBOX%2FSent%20Items"},
        {QStringLiteral("[Gmail]/Alle Nachrichten"), "%5BGmail%5D%2FAlle%20Nachrichten"},
        {QStringLiteral("\n\t"), "%0A%09"},
        {QString(QChar(0)), "%00"},
        {QStringLiteral("\u007f\u0080"), "%7F%C2%80"},
        {QStringLiteral("\u00e4"), "%C3%A4"},
        {QStringLiteral("\u20ac"), "%E2%82%AC"},
        {QStringLiteral("\U0001F600"), "%F0%9F%98%80"},
        {QStringLiteral("\uFFFD\uFEFF"), "%EF%BF%BD%EF%BB%BF"},
        {QStringLiteral("Entw\u00fcrfe \u8349\u7a3f"), "Entw%C3%BCrfe%20%E8%8D%89%E7%A8%BF"},
    };
    for (const auto& [text, encoded] : cases) {
        // Each row is checked both ways, so the encoded column must be the exact output and not
        // just something that decodes to the text.
        EXPECT_EQ(encodeUriComponent(text).toStdString(), encoded);
        EXPECT_EQ(decodeUriComponent(QString::fromLatin1(encoded)), text) << encoded;
    }
}

TEST(UriComponent, DecodingAcceptsLowerCaseAndKeepsOtherCharacters)
{
    EXPECT_EQ(decodeUriComponent(QStringLiteral("%c3%a4")), QStringLiteral("\u00e4"));
    // A plus sign stays a plus, unlike in form encoding, where it means a space.
    EXPECT_EQ(decodeUriComponent(QStringLiteral("a+b")), QStringLiteral("a+b"));
    EXPECT_EQ(decodeUriComponent(QStringLiteral("\u00e4%20/")), QStringLiteral("\u00e4 /"));
    EXPECT_EQ(decodeUriComponent(QStringLiteral("%F0%9F%98%80x%41")), QStringLiteral("\U0001F600xA"));
}

TEST(UriComponent, EncodingRefusesLoneSurrogates)
{
    for (const char16_t unit : {char16_t(0xD800), char16_t(0xDFFF)}) {
        QString text = QStringLiteral("ab");
        // Puts the surrogate between two letters; the second check has it with no neighbour at
        // all.
        text.insert(1, QChar(unit));
        EXPECT_THROW(encodeUriComponent(text), ArgumentError);
        EXPECT_THROW(encodeUriComponent(QString(QChar(unit))), ArgumentError);
    }
    // A high surrogate followed by a high surrogate is not a pair either.
    const QChar units[] = {QChar(0xD83D), QChar(0xD83D), QChar(0xDE00)};
    // The last two units form a valid pair, so only the first one is at fault.
    EXPECT_THROW(encodeUriComponent(QString(units, 3)), ArgumentError);
}

TEST(UriComponent, DecodingRefusesBadEscapesAndBadUtf8)
{
    for (const char* input : {"%", "%4", "a%G0", "%%41", "%4%41"})
        EXPECT_THROW(decodeUriComponent(QString::fromLatin1(input)), ArgumentError) << input;
    // These include a cut-off sequence (%E2%82), an overlong slash (%C0%AF), an encoded surrogate
    // (%ED%A0%80) and U+110000, one past the last code point (%F4%90%80%80).
    for (const char* input : {"%C3", "%C3x", "%FF", "%C0%AF", "%ED%A0%80", "%F4%90%80%80", "%80", "%E2%82"})
        EXPECT_THROW(decodeUriComponent(QString::fromLatin1(input)), FormatException) << input;
}

}  // namespace
