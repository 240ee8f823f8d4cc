/*
 * Checks the conversion between Unicode mailbox names and IMAP's modified UTF-7 in both
 * directions, with one table for valid names and a list of malformed wire forms. The strict
 * decoder returns nullopt for bad input, while the lenient one gives the name back unchanged.
 */
#include "data/mail/imap/imap_utf7.h"

#include <gtest/gtest.h>

namespace {

struct Utf7Case {
    const char* name;
    QString decoded;
    QByteArray wire;
};

void PrintTo(const Utf7Case& c, std::ostream* out) { *out << c.name; }

class ImapUtf7Table : public ::testing::TestWithParam<Utf7Case> {};

TEST_P(ImapUtf7Table, EncodesDecodesAndRoundTrips)
{
    const Utf7Case& c = GetParam();
    // Comparing with fixed wire bytes matters because a round trip alone would pass if encoder and
    // decoder shared the same mistake. For example, ü is 00FC; its 16 bits, padded with two zero
    // bits, split into 0, 15 and 48, which gives "&APw-".
    EXPECT_EQ(encodeImapUtf7(c.decoded), c.wire);
    EXPECT_EQ(tryDecodeImapUtf7(c.wire), c.decoded);
    EXPECT_EQ(tryDecodeImapUtf7(encodeImapUtf7(c.decoded)), c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ImapUtf7Table,
    ::testing::Values(Utf7Case{"ascii", QStringLiteral("INBOX.Sent"), "INBOX.Sent"},
                      Utf7Case{"umlaut", QStringLiteral("Entwürfe"), "Entw&APw-rfe"},
                      Utf7Case{"ampersand", QStringLiteral("&"), "&-"},
                      Utf7Case{"ampersand_in_name", QStringLiteral("R&D"), "R&-D"},
                      Utf7Case{"rfc_example", QStringLiteral("~peter/mail/台北/日本語"), "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
                      Utf7Case{"cyrillic", QStringLiteral("Отправленные"), "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"},
                      Utf7Case{"emoji_surrogates", QStringLiteral("📁 x"), "&2D3cwQ- x"},
                      Utf7Case{"empty", QString(), ""},
                      Utf7Case{"tab_is_shifted", QStringLiteral("a\tb"), "a&AAk-b"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ImapUtf7, RefusesInvalidInput)
{
    for (const char* bad : {"&", "a&Jjo", "&Jjo!-", "&AGE-", "\xc3\xa4", "&2D0-", "&AP-"})
        EXPECT_EQ(tryDecodeImapUtf7(bad), std::nullopt) << bad;
    // the lenient form shows such names as they are
    EXPECT_EQ(decodeImapUtf7("a&b"), QStringLiteral("a&b"));
}

}  // namespace
