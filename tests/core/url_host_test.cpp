/*
 * Runs host spellings through canonicalizeHost and isPublicHost and compares them with a table. A
 * row holds the input, the kind and canonical text it must reduce to, and whether the host counts
 * as public. One loop checks each row with both forms of isPublicHost, the one given the parsed
 * host and the one given the raw text, so the two cannot drift apart. A second test looks at the
 * numeric address fields, which the table does not cover.
 */
#include "core/url_host.h"

#include <gtest/gtest.h>

namespace {

struct HostCase {
    const char* input;
    // Also steers the loop: without a value, only the public test on the raw input is still
    // compared.
    std::optional<HostKind> kind;  // nothing: invalid host
    const char* text;
    // Must be false in rows with an invalid host, because the raw-text check runs for those too.
    // The address rows all expect false as well, whatever their range.
    bool isPublic;
};

// Every spelling a URL parser accepts must land on the one address it means.
const HostCase kHostCases[] = {
    {"example.com", HostKind::name, "example.com", true},
    {"EXAMPLE.com.", HostKind::name, "example.com", true},
    {"img.mail.example.co.uk", HostKind::name, "img.mail.example.co.uk", true},
    {"b\xc3\xbc" "cher.de", HostKind::name, "xn--bcher-kva.de", true},
    {"\xef\xbc\xa5\xef\xbc\xb8\xef\xbc\xa1\xef\xbc\xad\xef\xbc\xb0\xef\xbc\xac\xef\xbc\xa5.com", HostKind::name,
     "example.com", true},
    {"a_b.example.com", HostKind::name, "a_b.example.com", true},
    {"0x7f.1.example", HostKind::name, "0x7f.1.example", true},
    {"localhost", HostKind::name, "localhost", false},
    {"localhost.", HostKind::name, "localhost", false},
    {"LOCALHOST.", HostKind::name, "localhost", false},
    {"%6cocalhost", HostKind::name, "localhost", false},
    {"app.localhost", HostKind::name, "app.localhost", false},
    {"printer.local", HostKind::name, "printer.local", false},
    {"db.internal.", HostKind::name, "db.internal", false},
    {"intranet", HostKind::name, "intranet", false},
    {"com.", HostKind::name, "com", false},
    {"localhost..", std::nullopt, "", false},
    {"a..b", std::nullopt, "", false},
    {".", std::nullopt, "", false},
    {"", std::nullopt, "", false},
    {"exa mple.com", std::nullopt, "", false},
    {"exa%00mple.com", std::nullopt, "", false},
    {"user@example.com", std::nullopt, "", false},
    {"ex%ample.com", std::nullopt, "", false},

    {"127.0.0.1", HostKind::ipv4, "127.0.0.1", false},
    {"2130706433", HostKind::ipv4, "127.0.0.1", false},
    {"0177.0.0.1", HostKind::ipv4, "127.0.0.1", false},
    {"0x7f.1", HostKind::ipv4, "127.0.0.1", false},
    {"0X7F000001", HostKind::ipv4, "127.0.0.1", false},
    {"127.1", HostKind::ipv4, "127.0.0.1", false},
    {"127.0.1", HostKind::ipv4, "127.0.0.1", false},
    {"%31%32%37.0.0.1", HostKind::ipv4, "127.0.0.1", false},
    {"10.0.0.1.", HostKind::ipv4, "10.0.0.1", false},
    {"0", HostKind::ipv4, "0.0.0.0", false},
    {"0x", HostKind::ipv4, "0.0.0.0", false},
    {"4294967295", HostKind::ipv4, "255.255.255.255", false},
    {"4294967296", std::nullopt, "", false},
    {"192.168.0.257", std::nullopt, "", false},
    {"256.0.0.1", std::nullopt, "", false},
    {"1.2.3.4.5", std::nullopt, "", false},
    {"09.1.1.1", std::nullopt, "", false},
    {"foo.123", std::nullopt, "", false},
    {"99999999999999999999999", std::nullopt, "", false},

    {"[::1]", HostKind::ipv6, "[::1]", false},
    {"::1", HostKind::ipv6, "[::1]", false},
    {"[0:0:0:0:0:0:0:1]", HostKind::ipv6, "[::1]", false},
    {"[::ffff:127.0.0.1]", HostKind::ipv6, "[::ffff:7f00:1]", false},
    {"[::FFFF:7F00:1]", HostKind::ipv6, "[::ffff:7f00:1]", false},
    {"[2001:DB8::1]", HostKind::ipv6, "[2001:db8::1]", false},
    {"[1:0:0:2:0:0:0:3]", HostKind::ipv6, "[1:0:0:2::3]", false},
    {"[1:0:2:0:3:0:4:0]", HostKind::ipv6, "[1:0:2:0:3:0:4:0]", false},
    {"[::]", HostKind::ipv6, "[::]", false},
    {"[::ffff:127.1]", std::nullopt, "", false},
    {"[::ffff:127.0.0.01]", std::nullopt, "", false},
    {"[1::2::3]", std::nullopt, "", false},
    {"[1:2:3:4:5:6:7:8:9]", std::nullopt, "", false},
    {"[12345::1]", std::nullopt, "", false},
    {"[::1", std::nullopt, "", false},
    {"[]", std::nullopt, "", false},
    {"[fe80::1%25eth0]", std::nullopt, "", false},
};

// Numeric spellings show the arithmetic: in 0x7f.1 the first part gives the top byte 127 and the
// last part fills the remaining three bytes, hence 127.0.0.1. 4294967295 still fits in 32 bits,
// while 4294967296 does not and is invalid rather than wrapped to 0.
TEST(UrlHost, CanonicalFormsAndPublicTest)
{
    for (const HostCase& c : kHostCases) {
        // Names the spelling in failure output, since all rows share the same few assertions.
        SCOPED_TRACE(c.input);
        const QString input = QString::fromUtf8(c.input);
        const auto host = canonicalizeHost(input);
        // Has to stop the test on a mismatch: the block below dereferences c.kind on the strength
        // of host having a value.
        ASSERT_EQ(host.has_value(), c.kind.has_value());
        if (host) {
            EXPECT_EQ(host->kind, *c.kind);
            EXPECT_EQ(host->text, QString::fromUtf8(c.text));
            EXPECT_EQ(isPublicHost(*host), c.isPublic);
        }
        // Stands outside the block so that invalid input is checked too: text that yields no host
        // must not pass as public.
        EXPECT_EQ(isPublicHost(input), c.isPublic);
    }
}

TEST(UrlHost, AddressValues)
{
    EXPECT_EQ(canonicalizeHost(QStringLiteral("0x7f.1"))->ipv4, 0x7f000001u);
    // Eight 16-bit groups in written order. The dotted tail fills the last two: 127.0 becomes
    // 0x7f00 and 0.1 becomes 0x0001.
    const std::array<std::uint16_t, 8> mapped{0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001};
    EXPECT_EQ(canonicalizeHost(QStringLiteral("[::ffff:127.0.0.1]"))->ipv6, mapped);
}

}  // namespace
