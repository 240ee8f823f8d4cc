/*
 * Tests two UTF-8 decoders that return nothing when they will not decode. The strict one refuses
 * malformed bytes. The folding one also turns CR and CRLF into LF, and gives up on some
 * well-formed input as well, such as a NUL or a byte order mark. Tables pin single cases, and
 * generated texts compare the folding decoder with a plain two-step reference at both block
 * widths.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(DecodeStrictUtf8, AcceptsOnlyWhollyValidInput)
{
    // Empty input must give an empty string, which differs from the missing value that marks a
    // refusal. A leading byte order mark is dropped here, and a U+FFFD already in the input is no
    // sign of an error.
    const std::pair<QByteArray, std::optional<QString>> cases[] = {
        {QByteArray(), QString()},
        {QByteArray("plain"), QStringLiteral("plain")},
        {QByteArray("\xE2\x82\xAC 5"), QStringLiteral("€ 5")},
        {QByteArray("\xF0\x9F\x93\xA7"), QStringLiteral("📧")},
        {QByteArray("\xEF\xBB\xBFxml"), QStringLiteral("xml")},
        {QByteArray("a \xEF\xBF\xBD sent as such"), QStringLiteral("a \uFFFD sent as such")},
        {QByteArray("ends inside \xE2\x82"), std::nullopt},
        {QByteArray("\xF0\x9F\x93"), std::nullopt},
        {QByteArray("\xC3\x28"), std::nullopt},
        {QByteArray("\xC0\xAF"), std::nullopt},      // overlong
        {QByteArray("\xED\xA0\x80"), std::nullopt},  // a surrogate
        {QByteArray("\xFF"), std::nullopt},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(decodeStrictUtf8(bytes), expected) << bytes.toHex(' ').toStdString();
}

}  // namespace

namespace {

// What the careful path makes of well-formed text: line breaks folded in the
// bytes, then Qt's decoder.
QString foldedThenDecoded(QByteArray bytes)
{
    // The pair goes first. Replacing single CRs first would turn one CRLF into two line feeds.
    bytes.replace("\r\n", "\n").replace('\r', '\n');
    return QString::fromUtf8(bytes);
}

TEST(DecodeUtf8TextFoldingLineBreaks, DecodesAndFoldsOrDefersToTheCarefulPath)
{
    // In the first row "d\r\r\n" ends in two line feeds: one for the lone CR and one for the CRLF.
    // The NUL row passes its length, 10, because the array would otherwise end at the NUL.
    const std::pair<QByteArray, std::optional<QString>> cases[] = {
        {QByteArray("a\r\nb\rc\nd\r\r\n"), QStringLiteral("a\nb\nc\nd\n\n")},
        {QByteArray("\r"), QStringLiteral("\n")},
        {QByteArray("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x93\xA7"), QStringLiteral("Grüße € 📧")},
        {QByteArray("a \xEF\xBF\xBD kept"), QStringLiteral("a \uFFFD kept")},
        {QByteArray("\xEF\xBB\xBFxml"), std::nullopt},   // a byte order mark
        {QByteArray("zero\0width", 10), std::nullopt},  // a NUL
        {QByteArray("\xEF\xBF\xBE"), std::nullopt},      // a noncharacter
        {QByteArray("ends inside \xE2\x82"), std::nullopt},
        {QByteArray("\xC3\x28"), std::nullopt},
        {QByteArray("\xC0\xAF"), std::nullopt},
        {QByteArray("\xED\xA0\x80"), std::nullopt},
        {QByteArray("\xF4\x90\x80\x80"), std::nullopt},  // past U+10FFFF
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(decodeUtf8TextFoldingLineBreaks(bytes), expected) << bytes.toHex(' ').toStdString();
}

// The block-wise fast path must agree with the careful path wherever a
// sequence or a line break falls relative to the blocks.
TEST(DecodeUtf8TextFoldingLineBreaks, AgreesWithTheCarefulPathAtEveryOffset)
{
    const QByteArray pieces[] = {"plain text ", "\r\n", "\r", "\n", "\xC3\xBC", "\xC3\x9F", "\xE2\x82\xAC",
                                 "\xF0\x9F\x93\xA7", "\t", "<p>", "\xD0\x96"};
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide blocks where the processor has them" : "narrow blocks");
        setUtf8WideBlocksAllowed(wide);
        // Starts afresh for each block width, so both see the same texts and a failure can be
        // repeated.
        quint32 state = 12345;
        for (int round = 0; round < 400; ++round) {
            // The lead of 0 to 36 characters shifts what follows against the block edges. 37 and
            // 23 share no factor, so no pairing of lead and piece count comes twice in 400 rounds.
            QByteArray text(round % 37, 'x');
            const int count = 1 + round % 23;
            for (int k = 0; k < count; ++k) {
                state = state * 1103515245u + 12345u;
                // Takes the upper bits because the low bits of such a generator repeat after very
                // short cycles.
                text += pieces[(state >> 16) % std::size(pieces)];
            }
            const auto decoded = decodeUtf8TextFoldingLineBreaks(text);
            // The pieces are whole sequences without a NUL, byte order mark or noncharacter, so
            // giving up on any mix of them is a failure.
            ASSERT_TRUE(decoded) << text.toHex(' ').toStdString();
            EXPECT_EQ(*decoded, foldedThenDecoded(text)) << text.toHex(' ').toStdString();
        }
    }
    // The last pass leaves wide blocks off, and the setting is not local to this test.
    setUtf8WideBlocksAllowed(true);
}

}  // namespace
