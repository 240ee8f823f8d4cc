/*
 * Checks the mail address, host and port rules against tables of accepted and refused values, then
 * follows a MailAccount from its fields to the values derived from them, its JSON form and back.
 * Reading the JSON is covered for usable, half-usable and refused records, and the last tests
 * cover sign-out and debug output. An account without a custom server takes its host from
 * InstallationSettings, which is state shared by the whole process. The fixture therefore sets a
 * known default host before each of its tests and restores the old settings afterwards, while the
 * rule tables need no fixture.
 */
#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"

#include <QDebug>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Differs from the custom hosts used below, so a test can tell a substituted default from a host
// that was kept.
const QString defaultHost = QStringLiteral("mail.default.test");

// Pins the process-wide default mail host for the length of one test. A test whose result depends
// on that host must use TEST_F with this class, or it would see whatever settings are current.
class MailAccountTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The old settings must be taken before setCurrent replaces them. The changed copy starts
        // from them, so only defaultMailHost differs during the test.
        saved = InstallationSettings::current();
        InstallationSettings settings = saved;
        settings.defaultMailHost = defaultHost;
        InstallationSettings::setCurrent(settings);
    }
    // Also runs after a failed ASSERT in the test body, so a failing test does not leave its
    // default host to the next one.
    void TearDown() override { InstallationSettings::setCurrent(saved); }

    InstallationSettings saved;
};

QString repeat(char c, int n) { return QString(n, QLatin1Char(c)); }

// An account with a value in each field. The ports 1993 and 587 differ from the built-in 993 and
// 465, and the address has capitals, so a lost value, a fallback or an unwanted change of case
// shows up in the comparisons.
MailAccount customAccount()
{
    // Designated initializers must follow the order in which Fields declares its members; a
    // reordered member there breaks this call.
    return MailAccount({
        .email = QStringLiteral("Ann@Example.com"),
        .password = QStringLiteral("s3cret-pass"),
        .imapHost = QStringLiteral("imap.example.com"),
        .smtpHost = QStringLiteral("smtp.example.com"),
        .displayName = QStringLiteral("Ann"),
        .useCustomServer = true,
        .customImapPort = 1993,
        .customSmtpPort = 587,
        .smtpStartTls = true,
        .useOAuth2 = true,
        .oauthTransport = QStringLiteral("microsoft_graph_v1"),
    });
}

TEST(MailAddressRule, Table)
{
    // 63 characters is the longest domain label accepted; the table also holds a label of 64,
    // which is refused.
    const QString label63 = repeat('a', 63);
    // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 characters.
    const QString longest = repeat('l', 64) + QStringLiteral("@") + label63 + QStringLiteral(".") + label63
        + QStringLiteral(".") + repeat('c', 61);
    // Guards the boundary rows: if the parts stopped adding up to 254, the row with one more
    // character would no longer test the limit.
    ASSERT_EQ(longest.size(), 254);
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("ann@example.com"), true},
        {QStringLiteral("  ann@example.com \t\n"), true},
        {QStringLiteral("\u00a0ann@example.com\u3000"), true},
        {QStringLiteral("a.b-c+tag@sub.example.co.uk"), true},
        {QStringLiteral("!#$%&'*+/=?^_`{|}~.-@example.com"), true},
        {QStringLiteral("!#$%&'*+/=?^_`{|}~-.@example.com"), false},
        {QStringLiteral("x!#$%&'*+/=?^_`{|}~-@example.com"), true},
        {QStringLiteral("ann@192.168.0.1"), true},
        {QStringLiteral("ANN@EXAMPLE.COM"), true},
        {longest, true},
        {longest + QStringLiteral("c"), false},                     // 255 characters
        {QString(), false},
        {QStringLiteral("   "), false},
        {QStringLiteral("ann"), false},
        {QStringLiteral("ann@@example.com"), false},
        {QStringLiteral("ann@b@example.com"), false},
        {QStringLiteral("@example.com"), false},
        {QStringLiteral("ann@"), false},
        {QStringLiteral("ann@example.com@"), false},
        {repeat('l', 65) + QStringLiteral("@example.com"), false},
        {repeat('l', 64) + QStringLiteral("@example.com"), true},
        {QStringLiteral(".ann@example.com"), false},
        {QStringLiteral("ann.@example.com"), false},
        {QStringLiteral("an..n@example.com"), false},
        {QStringLiteral("a n@example.com"), false},
        {QStringLiteral("an\"n@example.com"), false},
        {QStringLiteral("ann@localhost"), false},
        {QStringLiteral("ann@example."), false},
        {QStringLiteral("ann@.example.com"), false},
        {QStringLiteral("ann@example..com"), false},
        {QStringLiteral("ann@") + repeat('a', 64) + QStringLiteral(".com"), false},
        {QStringLiteral("ann@") + label63 + QStringLiteral(".com"), true},
        {QStringLiteral("ann@-example.com"), false},
        {QStringLiteral("ann@example-.com"), false},
        {QStringLiteral("ann@ex-ample.com"), true},
        {QStringLiteral("ann@ex_ample.com"), false},
        {QStringLiteral("j\u00f6rg@example.com"), false},
        {QStringLiteral("ann@b\u00fccher.de"), false},
        {QStringLiteral("ann@example.\u0441om"), false},
        {QStringLiteral("ann@exa mple.com"), false},
    };
    // The address is added to the failure message because the loop gives no other hint which row
    // failed.
    for (const auto& [address, valid] : cases)
        EXPECT_EQ(isValidMailAddress(address), valid) << address.toStdString();
}

TEST(MailServerHostRule, Table)
{
    // The labels and dots add up to 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest
    // host accepted. The last label has only 61, so adding one more character breaks the total
    // length and not the label limit.
    const QString host253 = repeat('a', 63) + QStringLiteral(".") + repeat('b', 63) + QStringLiteral(".")
        + repeat('c', 63) + QStringLiteral(".") + repeat('d', 61);
    ASSERT_EQ(host253.size(), 253);
    // A bare host name or IPv4 address is expected: a port, scheme, slash, IPv6 form or trailing
    // dot makes it invalid. Outer spaces are ignored, as for addresses.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("imap.example.com"), true},
        {QStringLiteral("  imap.example.com  "), true},
        {QStringLiteral("192.168.1.10"), true},
        {QStringLiteral("mail-1.example.com"), true},
        {host253, true},
        {host253 + QStringLiteral("d"), false},
        {QString(), false},
        {QStringLiteral(" "), false},
        {QStringLiteral("localhost"), false},
        {QStringLiteral("imap.example.com:993"), false},
        {QStringLiteral("imaps://imap.example.com"), false},
        {QStringLiteral("imap.example.com/"), false},
        {QStringLiteral("imap example.com"), false},
        {QStringLiteral("imap.exa mple.com"), false},
        {QStringLiteral("::1"), false},
        {QStringLiteral("[2001:db8::1]"), false},
        {QStringLiteral("imap..example.com"), false},
        {QStringLiteral(".example.com"), false},
        {QStringLiteral("example.com."), false},
        {QStringLiteral("-imap.example.com"), false},
        {QStringLiteral("imap-.example.com"), false},
        {repeat('a', 64) + QStringLiteral(".com"), false},
        {repeat('a', 63) + QStringLiteral(".com"), true},
        {QStringLiteral("imap_1.example.com"), false},
        {QStringLiteral("m\u00fcller.de"), false},
    };
    for (const auto& [host, valid] : cases)
        EXPECT_EQ(isValidMailServerHost(host), valid) << host.toStdString();
}

TEST(MailPortRule, Table)
{
    // A port may be a JSON integer or decimal text from 1 to 65535; everything else gives nullopt,
    // not an exception. A floating-point 993.0 is refused although its value is whole. The largest
    // 64-bit number is there because a conversion to a signed or narrower type would change it
    // before the range check.
    const std::pair<Json, std::optional<int>> cases[] = {
        {Json(993), 993},
        {Json("993"), 993},
        {Json(" 993 "), 993},
        {Json("+993"), 993},
        {Json(65535), 65535},
        {Json("65535"), 65535},
        {Json(1), 1},
        {Json(0), std::nullopt},
        {Json("0"), std::nullopt},
        {Json(65536), std::nullopt},
        {Json("65536"), std::nullopt},
        {Json(-1), std::nullopt},
        {Json("-1"), std::nullopt},
        {Json("-0"), std::nullopt},
        {Json("99999999999999999999999"), std::nullopt},
        {Json(std::uint64_t(18446744073709551615ULL)), std::nullopt},
        // Stored records read positive numbers as unsigned ones.
        {parseJson(QByteArrayLiteral("65535")), 65535},
        {parseJson(QByteArrayLiteral("65536")), std::nullopt},
        {Json("993.0"), std::nullopt},
        {Json("99.5"), std::nullopt},
        {Json(993.0), std::nullopt},
        {Json("abc"), std::nullopt},
        {Json("993abc"), std::nullopt},
        {Json("0x3E1"), std::nullopt},
        {Json("9 93"), std::nullopt},
        {Json(""), std::nullopt},
        {Json("+"), std::nullopt},
        {Json(true), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::array({993}), std::nullopt},
        {Json::object({{"port", 993}}), std::nullopt},
    };
    // Proves that the parsed rows really use the unsigned number type. Json(65536) is built from a
    // signed int, so it would not cover that path.
    ASSERT_TRUE(parseJson(QByteArrayLiteral("65536")).is_number_unsigned());
    for (const auto& [value, port] : cases)
        EXPECT_EQ(validMailPort(value), port) << value.dump();
    // Text given directly follows the same rules as JSON text, with no-break spaces trimmed as
    // well.
    EXPECT_EQ(validMailPort(QStringLiteral("\u00a0587\u00a0")), 587);
    // These characters are the digits 5, 8 and 7 to a Unicode-aware parser, yet only ASCII digits
    // count.
    EXPECT_EQ(validMailPort(QStringLiteral("\u0665\u0668\u0667")), std::nullopt);  // Arabic-Indic digits
}

TEST_F(MailAccountTest, DerivedValues)
{
    // Padding and capitals are put in on purpose: the derived values below must come out
    // normalized although the fields hold the text as entered.
    const MailAccount custom = MailAccount({
        .email = QStringLiteral("  Ann@Example.COM "),
        .imapHost = QStringLiteral(" imap.example.com "),
        .smtpHost = QStringLiteral("\tsmtp.example.com"),
        .useCustomServer = true,
        .customImapPort = 1993,
        .customSmtpPort = 587,
        .smtpStartTls = true,
    });
    // The id is the trimmed, lower-case address, so two spellings of one address give the same
    // account.
    EXPECT_EQ(custom.id(), QStringLiteral("ann@example.com"));
    EXPECT_EQ(custom.effectiveImapHost(), QStringLiteral("imap.example.com"));
    EXPECT_EQ(custom.effectiveSmtpHost(), QStringLiteral("smtp.example.com"));
    EXPECT_EQ(custom.effectiveImapPort(), 1993);
    EXPECT_EQ(custom.effectiveSmtpPort(), 587);
    EXPECT_TRUE(custom.effectiveSmtpStartTls());

    // Only the flag changes; the custom hosts, ports and STARTTLS setting stay in the copied
    // fields. The effective values must ignore them and give the default host with 993, 465 and no
    // STARTTLS.
    MailAccount::Fields fields = custom.fields();
    fields.useCustomServer = false;
    const MailAccount builtIn(fields);
    EXPECT_EQ(builtIn.effectiveImapHost(), defaultHost);
    EXPECT_EQ(builtIn.effectiveSmtpHost(), defaultHost);
    EXPECT_EQ(builtIn.effectiveImapPort(), 993);
    EXPECT_EQ(builtIn.effectiveSmtpPort(), 465);
    EXPECT_FALSE(builtIn.effectiveSmtpStartTls());
    // This account sets neither useOAuth2 nor oauthTransport, while customAccount sets both, the
    // latter to microsoft_graph_v1.
    EXPECT_FALSE(builtIn.usesGraphTransport());
    EXPECT_TRUE(customAccount().usesGraphTransport());
}

TEST_F(MailAccountTest, StoredFormHasTwelveKeysInOrder)
{
    // Comparing text instead of parsed values pins the key order too. Fields has no
    // customServerApproved member; the key is written as true for this custom account and as false
    // for the default-server account in the next test.
    EXPECT_EQ(jsonText(customAccount().toJson()),
              QStringLiteral(R"({"email":"Ann@Example.com","password":"s3cret-pass","imapHost":"imap.example.com",)"
                             R"("smtpHost":"smtp.example.com","displayName":"Ann","useCustomServer":true,)"
                             R"("customServerApproved":true,"customImapPort":1993,"customSmtpPort":587,)"
                             R"("smtpStartTls":true,"useOAuth2":true,"oauthTransport":"microsoft_graph_v1"})"));
}

TEST_F(MailAccountTest, DefaultServerAccountStoresTheDefaultServer)
{
    // Starts from an account full of custom values, so each default in the expected text has
    // replaced something: 1993 becomes 993, 587 becomes 465 and STARTTLS goes from true to false.
    MailAccount::Fields fields = customAccount().fields();
    fields.email = QStringLiteral(" bob@example.com ");
    fields.useCustomServer = false;
    fields.useOAuth2 = false;
    fields.oauthTransport = QStringLiteral("imap");
    EXPECT_EQ(jsonText(MailAccount(fields).toJson()),
              QStringLiteral(R"({"email":" bob@example.com ","password":"s3cret-pass","imapHost":"mail.default.test",)"
                             R"("smtpHost":"mail.default.test","displayName":"Ann","useCustomServer":false,)"
                             R"("customServerApproved":false,"customImapPort":993,"customSmtpPort":465,)"
                             R"("smtpStartTls":false,"useOAuth2":false,"oauthTransport":"imap"})"));
    // Reads back with the default server in its fields, whatever it held before.
    const MailAccount back = MailAccount::fromJson(MailAccount(fields).toJson());
    EXPECT_EQ(back.imapHost(), defaultHost);
    EXPECT_EQ(back.smtpHost(), defaultHost);
    EXPECT_EQ(back.customImapPort(), 993);
    EXPECT_EQ(back.customSmtpPort(), 465);
    EXPECT_FALSE(back.smtpStartTls());
    // The address keeps its outer spaces when written and when read; only derived values such as
    // id normalize it.
    EXPECT_EQ(back.email(), QStringLiteral(" bob@example.com "));
}

TEST_F(MailAccountTest, RoundTripsThroughJsonText)
{
    const MailAccount account = customAccount();
    // Going through text matters, because parsing turns positive numbers into unsigned ones, which
    // the Json value from toJson need not hold.
    EXPECT_EQ(MailAccount::fromJson(parseJson(jsonText(account.toJson()))), account);
    // The hosts must be set to the default here. Reading a default-server record fills them in, so
    // an account built with empty hosts would not compare equal to its read-back.
    const MailAccount builtIn = MailAccount({
        .email = QStringLiteral("c@example.com"),
        .password = QStringLiteral("pw"),
        .imapHost = defaultHost,
        .smtpHost = defaultHost,
    });
    EXPECT_EQ(MailAccount::fromJson(builtIn.toJson()), builtIn);
}

// Parses literal text, so a record has exactly the JSON types written in it, such as the number 1
// instead of true.
Json record(const char* text) { return parseJson(QByteArray(text)); }

TEST_F(MailAccountTest, ReadingFallsBackOnBadFlagsAndPorts)
{
    // Custom flag needs both keys as JSON true.
    for (const char* text :
         {R"({"email":"a@b.cd","password":"p","useCustomServer":true,"imapHost":"x.y.z","customImapPort":1})",
          R"({"email":"a@b.cd","password":"p","useCustomServer":true,"customServerApproved":"true","imapHost":"x.y.z"})",
          R"({"email":"a@b.cd","password":"p","useCustomServer":1,"customServerApproved":true,"imapHost":"x.y.z"})",
          R"({"email":"a@b.cd","password":"p","useCustomServer":false,"customServerApproved":true,"imapHost":"x.y.z"})"}) {
        // The four records fail in different ways: the approval is missing, is the text "true",
        // the flag is the number 1, or the flag is false. In each case the whole custom setup is
        // dropped, not just the flag.
        const MailAccount account = MailAccount::fromJson(record(text));
        EXPECT_FALSE(account.useCustomServer()) << text;
        EXPECT_EQ(account.imapHost(), defaultHost) << text;
        EXPECT_EQ(account.smtpHost(), defaultHost) << text;
        // Port 1 in the first record is valid in itself, but it is discarded with the rest of the
        // custom values.
        EXPECT_EQ(account.customImapPort(), 993) << text;
        EXPECT_EQ(account.customSmtpPort(), 465) << text;
        EXPECT_FALSE(account.smtpStartTls()) << text;
    }

    // Unusable optional values fall back one by one without giving up the custom server: port 0
    // becomes 993, the text "587" is accepted as a port, and the flags given as the text "true"
    // count as false.
    const MailAccount custom = MailAccount::fromJson(
        record(R"({"email":"a@b.cd","password":"p","useCustomServer":true,"customServerApproved":true,)"
               R"("imapHost":"  imap.b.cd ","customImapPort":0,"customSmtpPort":"587","smtpStartTls":"true",)"
               R"("useOAuth2":"true","displayName":null,"oauthTransport":null})"));
    EXPECT_TRUE(custom.useCustomServer());
    // Hosts are trimmed on reading, unlike the address.
    EXPECT_EQ(custom.imapHost(), QStringLiteral("imap.b.cd"));
    EXPECT_EQ(custom.smtpHost(), QString());  // absent
    EXPECT_EQ(custom.customImapPort(), 993);
    EXPECT_EQ(custom.customSmtpPort(), 587);
    EXPECT_FALSE(custom.smtpStartTls());
    EXPECT_FALSE(custom.useOAuth2());
    EXPECT_EQ(custom.displayName(), QString());
    EXPECT_EQ(custom.oauthTransport(), QStringLiteral("imap"));

    // An empty password is accepted, and an unknown transport name is kept as it is. Port 70000 is
    // out of range and 99.0 is not an integer, so both fall back to the built-in ports.
    const MailAccount other = MailAccount::fromJson(
        record(R"({"email":"a@b.cd","password":"","oauthTransport":"carrier-pigeon","customSmtpPort":70000,)"
               R"("useCustomServer":true,"customServerApproved":true,"smtpHost":null,"customImapPort":99.0})"));
    EXPECT_EQ(other.oauthTransport(), QStringLiteral("carrier-pigeon"));
    EXPECT_EQ(other.customSmtpPort(), 465);
    EXPECT_EQ(other.customImapPort(), 993);
    EXPECT_EQ(other.smtpHost(), QString());
}

TEST_F(MailAccountTest, ReadingFailsWithTypeErrorOnBadText)
{
    // The address and password must be present as text. The display name and transport may be
    // missing or null, but no other type is accepted, and the same holds for the hosts of an
    // approved custom server. The last two rows are valid JSON but not objects.
    const char* cases[] = {
        R"({"password":"hunter2"})",
        R"({"email":null,"password":"hunter2"})",
        R"({"email":5,"password":"hunter2"})",
        R"({"email":"a@b.cd"})",
        R"({"email":"a@b.cd","password":null})",
        R"({"email":"a@b.cd","password":["hunter2"]})",
        R"({"email":"a@b.cd","password":"hunter2","displayName":5})",
        R"({"email":"a@b.cd","password":"hunter2","oauthTransport":true})",
        R"({"email":"a@b.cd","password":"hunter2","useCustomServer":true,"customServerApproved":true,"imapHost":5})",
        R"({"email":"a@b.cd","password":"hunter2","useCustomServer":true,"customServerApproved":true,"smtpHost":{}})",
        R"(["a@b.cd","hunter2"])",
        R"("hunter2")",
    };
    for (const char* text : cases) {
        // Caught by hand instead of with EXPECT_THROW because the text of the error is checked as
        // well. An exception of another type is not caught here and fails the test.
        try {
            MailAccount::fromJson(record(text));
            ADD_FAILURE() << "read: " << text;
        } catch (const TypeError& error) {
            // The error must describe the problem without quoting the record, since error texts
            // can end up in logs.
            EXPECT_FALSE(error.message().contains(QStringLiteral("hunter2"))) << error.message().toStdString();
            EXPECT_FALSE(error.toString().contains(QStringLiteral("hunter2")));
        }
    }
    // Hosts of a default-server record are not read, so their type does not matter.
    EXPECT_NO_THROW(MailAccount::fromJson(record(R"({"email":"a@b.cd","password":"p","imapHost":5,"smtpHost":[]})")));
}

TEST_F(MailAccountTest, SignOutRemovesEveryRecordOfTheAccount)
{
    // Sets only the address, as matching for sign-out needs nothing else.
    const auto make = [](const char* email) { return MailAccount({.email = QString::fromLatin1(email)}); };
    const QList<MailAccount> accounts{make("one@example.com"), make(" Ann@Example.com "), make("two@example.com"),
                                      make("ann@example.com"), make("three@example.com")};
    const QList<MailAccount> left = mailAccountsAfterSignOut(accounts, QStringLiteral("ann@example.com"));
    // Stops the test before the indexed reads below if the list is shorter.
    ASSERT_EQ(left.size(), 3);
    EXPECT_EQ(left[0].email(), QStringLiteral("one@example.com"));
    EXPECT_EQ(left[1].email(), QStringLiteral("two@example.com"));
    EXPECT_EQ(left[2].email(), QStringLiteral("three@example.com"));
    // The result is a new list; the one passed in stays unchanged.
    EXPECT_EQ(accounts.size(), 5);
    EXPECT_EQ(mailAccountsAfterSignOut(accounts, QStringLiteral("nobody@example.com")).size(), 5);
    // The address given is normalized too, not only those in the list.
    EXPECT_EQ(mailAccountsAfterSignOut(accounts, QStringLiteral(" ANN@example.com")).size(), 3);
}

TEST_F(MailAccountTest, DebugOutputRedactsThePassword)
{
    const MailAccount account = customAccount();
    std::ostringstream printed;
    // GoogleTest calls PrintTo to show values in failure messages, so a password printed here
    // would land in test logs.
    PrintTo(account, &printed);
    EXPECT_EQ(printed.str().find("s3cret-pass"), std::string::npos);
    EXPECT_NE(printed.str().find("<redacted>"), std::string::npos);
    EXPECT_NE(printed.str().find("Ann@Example.com"), std::string::npos);
    QString logged;
    // The QDebug object is a temporary that ends with this statement, so the text is complete when
    // it is checked.
    QDebug(&logged) << account;
    EXPECT_FALSE(logged.contains(QStringLiteral("s3cret-pass")));
    // An empty password prints differently from a redacted one, which shows whether one is set
    // without revealing it.
    EXPECT_TRUE(debugText(MailAccount()).contains(QStringLiteral("password: <empty>")));
}

}  // namespace
