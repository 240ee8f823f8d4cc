/*
 * Checks the list of mail provider presets and the functions built on it: finding a preset by id
 * or by e-mail address, turning a preset plus typed server values into a MailAccount, and
 * suggesting a host or a help text. The maker's own preset and its mail domain are derived from
 * the shared InstallationSettings, so the fixture puts a known host there before a test and the
 * earlier settings back afterwards. Expected values are written out by hand in tables, so a
 * deliberate change to a preset has to be made here as well.
 */
#include "data/accounts/mail_provider_presets.h"

#include "core/errors.h"
#include "core/installation_settings.h"

#include <QSet>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

class PresetsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The whole object is kept, and only the host is changed in a copy, so the other settings
        // stay as they were and TearDown can restore exactly what it found.
        saved = InstallationSettings::current();
        InstallationSettings settings = saved;
        // The rudodizo rows expect this host for both IMAP and SMTP. With no maker domain set, the
        // mail domain quillet.test follows from it as well.
        settings.defaultMailHost = QStringLiteral("mail.quillet.test");
        InstallationSettings::setCurrent(settings);
    }
    // This runs even when a test stops at a failed ASSERT, so settings that a test body replaced
    // do not leak into the next test.
    void TearDown() override { InstallationSettings::setCurrent(saved); }

    InstallationSettings saved;
};

}  // namespace

TEST_F(PresetsTest, TheNineProvidersInListOrder)
{
    // The fields are compared one by one, not as a whole preset, so a failure names the field that
    // differs.
    struct Row {
        const char* id;
        const char* name;
        const char* imap;
        const char* smtp;
        int smtpPort;
        bool startTls;
        bool oauth;
        bool appPassword;
        const char* helpPath;  // empty: no help page
    };
    // The order is part of what is tested: row i is compared with preset i.
    const Row rows[] = {
        {"rudodizo", "RudoDizo", "mail.quillet.test", "mail.quillet.test", 465, false, false, false, ""},
        {"yahoo", "Yahoo Mail / Ymail", "imap.mail.yahoo.com", "smtp.mail.yahoo.com", 465, false, true, true,
         "/sign-in-with-yahoo/"},
        {"gmail", "Gmail / Google Workspace", "imap.gmail.com", "smtp.gmail.com", 465, false, true, true, ""},
        {"outlook", "Outlook / Hotmail / Live", "outlook.office365.com", "smtp-mail.outlook.com", 587, true, true,
         false, "/en-us/outlook/pop-imap-and-smtp-settings-for-outlook-com"},
        {"mailcom", "mail.com / email.com", "imap.mail.com", "smtp.mail.com", 587, true, false, false,
         "/premium/imap/server.html"},
        {"aol", "AOL Mail", "imap.aol.com", "smtp.aol.com", 465, false, false, true,
         "/articles/how-do-i-use-other-email-applications-to-send-and-receive-my-aol-mail"},
        {"icloud", "iCloud Mail", "imap.mail.me.com", "smtp.mail.me.com", 587, true, false, true, "/en-au/102525"},
        {"zoho", "Zoho Mail (personal)", "imap.zoho.com", "smtp.zoho.com", 465, false, false, true,
         "/mail/help/imap-access.html"},
        {"other", "Other / cPanel / custom domain", "", "", 465, false, false, false, ""},
    };
    const QList<MailProviderPreset> presets = mailProviderPresets();
    // This has to be an ASSERT: the loop below indexes rows by preset position, and a longer
    // preset list would read past the end of the array.
    ASSERT_EQ(presets.size(), qsizetype(std::size(rows)));
    for (qsizetype i = 0; i < presets.size(); ++i) {
        const Row& row = rows[i];
        const MailProviderPreset& p = presets[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(p.id, QLatin1String(row.id));
        EXPECT_EQ(p.name, QLatin1String(row.name));
        EXPECT_EQ(p.imapHost, QLatin1String(row.imap));
        EXPECT_EQ(p.smtpHost, QLatin1String(row.smtp));
        EXPECT_EQ(p.smtpPort, row.smtpPort);
        EXPECT_EQ(p.smtpStartTls, row.startTls);
        EXPECT_EQ(p.offersOAuth, row.oauth);
        EXPECT_EQ(p.usesAppPassword, row.appPassword);
        EXPECT_FALSE(p.help.isEmpty());
        // Only the scheme, the path and the validity of the host are pinned, not the host's name.
        // A malformed link becomes an invalid QUrl with empty parts in strict mode and so fails
        // the scheme check.
        if (*row.helpPath) {
            const QUrl url(p.helpUrl, QUrl::StrictMode);
            EXPECT_EQ(url.scheme(), QStringLiteral("https"));
            EXPECT_TRUE(isValidMailServerHost(url.host()));
            EXPECT_EQ(url.path(), QLatin1String(row.helpPath));
        } else {
            EXPECT_TRUE(p.helpUrl.isEmpty());
        }
        // The preset "other" has no hosts, because the user types them. One condition covers both
        // hosts, as a row has either both or neither.
        if (!p.imapHost.isEmpty()) {
            EXPECT_TRUE(isValidMailServerHost(p.imapHost));
            EXPECT_TRUE(isValidMailServerHost(p.smtpHost));
        }
        // The lookup returns an optional, which is unequal to the preset when empty, so an id that
        // cannot be found fails here too. Two different presets sharing one id would also fail,
        // since the lookup can match only one of them.
        EXPECT_EQ(mailProviderPresetById(p.id), p);
    }
    // Ids are matched with their case, unlike the domains of addresses.
    EXPECT_EQ(mailProviderPresetById(QStringLiteral("Gmail")), std::nullopt);
    EXPECT_EQ(presets.first().help, QStringLiteral("Private RudoDizo mailboxes: IMAP 993 and SMTP 465 with TLS."));
}

TEST_F(PresetsTest, DomainSetsHaveTheirSizesAndPickTheirPreset)
{
    // "other" is missing from this table because it has no domains; the last line of the test
    // covers it.
    const std::pair<const char*, int> sizes[] = {{"rudodizo", 1}, {"yahoo", 8}, {"gmail", 2}, {"outlook", 9},
                                                 {"mailcom", 2}, {"aol", 3},   {"icloud", 3}, {"zoho", 2}};
    // This set lives across all providers, so a domain listed under two of them is caught, as is
    // one repeated within a single list. A shared domain would leave the choice of preset to the
    // order of the search.
    QSet<QString> seen;
    for (const auto& [id, size] : sizes) {
        SCOPED_TRACE(id);
        const QStringList domains = mailProviderDomains(QLatin1String(id));
        EXPECT_EQ(domains.size(), size);
        for (const QString& domain : domains) {
            // Domains are listed in lower case, while an address may be typed in any case, as the
            // next test shows.
            EXPECT_EQ(domain, domain.toLower());
            EXPECT_FALSE(seen.contains(domain)) << domain.toStdString();
            seen.insert(domain);
            EXPECT_EQ(presetForEmail(QStringLiteral("someone@") + domain).id, QLatin1String(id))
                << domain.toStdString();
        }
    }
    EXPECT_EQ(mailProviderDomains(QStringLiteral("rudodizo")), QStringList{QStringLiteral("quillet.test")});
    EXPECT_TRUE(mailProviderDomains(QStringLiteral("other")).isEmpty());
}

TEST_F(PresetsTest, PresetForEmail)
{
    // The address is trimmed and its domain compared without case, but the domain must match as a
    // whole: neither a longer name ending in gmail.com nor one starting with it counts. Text that
    // is not an address, the empty string and an address with two @ signs give "other" instead of
    // an error.
    const std::pair<const char*, const char*> cases[] = {
        {"ann@gmail.com", "gmail"},
        {"  Ann@GMail.COM ", "gmail"},
        {"x@googlemail.com", "gmail"},
        {"x@ymail.com", "yahoo"},
        {"x@yahoo.co.uk", "yahoo"},
        {"x@hotmail.co.uk", "outlook"},
        {"x@me.com", "icloud"},
        {"x@quillet.test", "rudodizo"},
        {"x@mail.gmail.com", "other"},    // a subdomain is not the domain
        {"x@gmail.com.evil.net", "other"},
        {"x@example.org", "other"},
        {"not an address", "other"},
        {"", "other"},
        {"a@b@gmail.com", "other"},
    };
    for (const auto& [address, id] : cases)
        EXPECT_EQ(presetForEmail(QString::fromUtf8(address)).id, QLatin1String(id)) << address;
}

TEST_F(PresetsTest, TheMakersMailDomainIsASettingOfTheInstallation)
{
    struct Case {
        const char* host;
        const char* domain;  // the setting
        const char* expected;
    };
    // A maker domain that is set wins, after trimming and lower-casing: " RudoDizo.Example "
    // becomes rudodizo.example. An empty one falls back to the default host without a leading
    // "mail.", so mail.quillet.test gives quillet.test, while imap.rudodizo.example has no such
    // prefix and is used whole.
    const Case cases[] = {
        {"mail.quillet.test", "", "quillet.test"},
        {"imap.rudodizo.example", "", "imap.rudodizo.example"},
        {"imap.rudodizo.example", " RudoDizo.Example ", "rudodizo.example"},
        {"mail.quillet.test", "quillet.example", "quillet.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        // Each round starts from the settings the last one left, which is harmless because both
        // fields that matter are written again.
        InstallationSettings settings = InstallationSettings::current();
        settings.defaultMailHost = QString::fromLatin1(c.host);
        settings.makerMailDomain = QString::fromLatin1(c.domain);
        InstallationSettings::setCurrent(settings);
        EXPECT_EQ(mailProviderDomains(QStringLiteral("rudodizo")), QStringList{QString::fromLatin1(c.expected)});
        EXPECT_EQ(presetForEmail(QStringLiteral("ann@") + QString::fromLatin1(c.expected)).id,
                  QStringLiteral("rudodizo"));
        // The preset still connects to the default host.
        EXPECT_EQ(mailProviderPresetById(QStringLiteral("rudodizo"))->imapHost, QString::fromLatin1(c.host));
    }
}

TEST_F(PresetsTest, MailAccountForProvider)
{
    const QString spaced = QStringLiteral("abcd efgh ijkl mnop");
    struct Case {
        const char* name;
        const char* provider;
        bool advanced;
        MailAccount::Fields expected;
    };
    // The expected e-mail address keeps its capitals, and its domain belongs to none of the
    // providers: the account follows the provider id that was passed, not the address.
    auto fields = [&](QString password, QString imap, QString smtp, bool custom, int imapPort, int smtpPort,
                      bool startTls) {
        return MailAccount::Fields{.email = QStringLiteral("Ann@Example.org"),
                                   .password = password,
                                   .imapHost = imap,
                                   .smtpHost = smtp,
                                   .displayName = QString(),
                                   .useCustomServer = custom,
                                   .customImapPort = imapPort,
                                   .customSmtpPort = smtpPort,
                                   .smtpStartTls = startTls,
                                   .useOAuth2 = false,
                                   .oauthTransport = QStringLiteral("imap")};
    };
    const QString typedImap = QStringLiteral("imap.typed.example");
    const QString typedSmtp = QStringLiteral("smtp.typed.example");
    // Without the advanced flag the preset's servers are used and the typed ones ignored; with it
    // the typed ones win, even for a known provider. Spaces in the password are dropped only for
    // gmail, yahoo, aol and icloud, and only without the flag. That is not the same as
    // usesAppPassword, which is also true for zoho, where the spaces stay.
    const Case cases[] = {
        {"gmail, spaces dropped", "gmail", false,
         fields(QStringLiteral("abcdefghijklmnop"), "imap.gmail.com", "smtp.gmail.com", true, 993, 465, false)},
        {"yahoo, spaces dropped", "yahoo", false,
         fields(QStringLiteral("abcdefghijklmnop"), "imap.mail.yahoo.com", "smtp.mail.yahoo.com", true, 993, 465, false)},
        {"aol, spaces dropped", "aol", false,
         fields(QStringLiteral("abcdefghijklmnop"), "imap.aol.com", "smtp.aol.com", true, 993, 465, false)},
        {"icloud, spaces dropped", "icloud", false,
         fields(QStringLiteral("abcdefghijklmnop"), "imap.mail.me.com", "smtp.mail.me.com", true, 993, 587, true)},
        {"zoho keeps spaces", "zoho", false, fields(spaced, "imap.zoho.com", "smtp.zoho.com", true, 993, 465, false)},
        {"outlook keeps spaces", "outlook", false,
         fields(spaced, "outlook.office365.com", "smtp-mail.outlook.com", true, 993, 587, true)},
        {"rudodizo uses the default server", "rudodizo", false,
         fields(spaced, "mail.quillet.test", "mail.quillet.test", false, 993, 465, false)},
        {"rudodizo advanced", "rudodizo", true, fields(spaced, typedImap, typedSmtp, true, 1993, 2525, true)},
        {"gmail advanced keeps the password", "gmail", true, fields(spaced, typedImap, typedSmtp, true, 1993, 2525, true)},
        {"other advanced", "other", true, fields(spaced, typedImap, typedSmtp, true, 1993, 2525, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets the same typed servers, with stray white space around the hosts. The
        // preset rows thereby show that these values are ignored, the advanced rows that the hosts
        // are trimmed.
        const MailAccount account =
            mailAccountForProvider(c.advanced, QStringLiteral("  imap.typed.example "), 1993,
                                   QStringLiteral("smtp.typed.example\t"), 2525, true, QStringLiteral("Ann@Example.org"),
                                   spaced, QLatin1String(c.provider));
        EXPECT_EQ(account.fields(), c.expected) << debugText(account).toStdString();
    }

    // "other" has no hosts of its own, so it is refused without the advanced flag. The try block
    // is needed to compare the message, and ADD_FAILURE is reached only when nothing was thrown.
    try {
        mailAccountForProvider(false, {}, 993, {}, 465, false, QStringLiteral("a@b.org"), QStringLiteral("p"),
                               QStringLiteral("other"));
        ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Other providers must confirm their custom server settings."));
    }
    // An unknown id is a StateError, not an ArgumentError, even with the advanced flag set.
    // "hotmail" appears in a preset's name but is not an id.
    EXPECT_THROW(mailAccountForProvider(true, {}, 993, {}, 465, false, QStringLiteral("a@b.org"), QStringLiteral("p"),
                                        QStringLiteral("hotmail")),
                 StateError);
}

TEST_F(PresetsTest, SuggestedHostAndConnectionHelp)
{
    EXPECT_EQ(suggestedMailHost(QStringLiteral("  Ann@Example.ORG ")), QStringLiteral("mail.example.org"));
    EXPECT_EQ(suggestedMailHost(QStringLiteral("a@b@c.org")), std::nullopt);
    EXPECT_EQ(suggestedMailHost(QStringLiteral("nobody")), std::nullopt);

    const QString prefix = QStringLiteral("Possible reasons (your password may still be correct):\n");
    QSet<QString> texts;
    // aol and rudodizo are left out because they share the text of yahoo and other, which would
    // spoil the count of seven distinct texts below. The margin of 40 characters makes sure that
    // something follows the common prefix.
    for (const char* id : {"mailcom", "zoho", "outlook", "icloud", "gmail", "yahoo", "other"}) {
        const QString text = providerConnectionHelp(QLatin1String(id));
        EXPECT_TRUE(text.startsWith(prefix)) << id;
        EXPECT_GT(text.size(), prefix.size() + 40) << id;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 7);
    EXPECT_EQ(providerConnectionHelp(QStringLiteral("aol")), providerConnectionHelp(QStringLiteral("yahoo")));
    EXPECT_EQ(providerConnectionHelp(QStringLiteral("rudodizo")), providerConnectionHelp(QStringLiteral("other")));
    // An empty provider id gets the general text, so a caller without a known provider still has
    // something to show.
    EXPECT_EQ(providerConnectionHelp(QString()), providerConnectionHelp(QStringLiteral("other")));
    EXPECT_TRUE(providerConnectionHelp(QStringLiteral("gmail")).endsWith(QLatin1String("Never enter your regular Google password here.")));
}
