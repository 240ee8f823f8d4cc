/*
 * Checks how a provider's autoconfig XML becomes mail settings, first by parsing text alone and
 * then by a whole lookup over HTTPS. Small builders assemble the XML, so that a case can differ
 * from a good document in one detail. The fetch tests point the shared InstallationSettings at a
 * local HTTPS server, set its reply before starting the lookup, and then look at both the result
 * and what the server recorded. The refusals tested here come back as an empty optional, not as an
 * exception. Time limits are tested with one shortened limit and with a virtual clock, so no test
 * waits for the real ones.
 */
#include "data/accounts/mail_settings_discovery.h"

#include "core/installation_settings.h"
#include "core/virtual_time.h"
#include "tests/support/coro.h"
#include "tests/support/local_https_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace std::chrono_literals;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DiscoveredMailConfig and outside the unnamed one below. It makes a failed comparison readable,
// also for a value held in an optional.
void PrintTo(const DiscoveredMailConfig& c, std::ostream* out)
{
    *out << "{" << c.imapHost.toStdString() << ":" << c.imapPort << ", " << c.smtpHost.toStdString() << ":"
         << c.smtpPort << (c.smtpStartTls ? " starttls" : " tls") << (c.oauthOnly ? ", oauth only" : "") << ", "
         << c.source.toStdString() << "}";
}

namespace {

// The capitals are deliberate: expected hosts are in lower case, so the tests also show that the
// domain is lower-cased before it replaces %EMAILDOMAIN%.
const QString kAddress = QStringLiteral("Ann@Example.org");

// Values are inserted without escaping, so a case can pass markup such as CDATA, nested elements
// or an entity reference as a host or socket type.
QString server(const char* element, const char* type, const char* host, const char* socket, const char* port,
               const char* user = "%EMAILADDRESS%", QStringList auths = {QStringLiteral("password-cleartext")})
{
    QString xml = QStringLiteral("<%1 type=\"%2\"><hostname>%3</hostname><port>%4</port><socketType>%5</socketType>")
                      .arg(QLatin1String(element), QLatin1String(type), QString::fromUtf8(host), QLatin1String(port),
                           QLatin1String(socket));
    // A null user leaves the element out altogether, which the parser accepts; an empty string
    // would write an empty element instead.
    if (user)
        xml += QStringLiteral("<username>%1</username>").arg(QString::fromUtf8(user));
    for (const QString& auth : auths)
        xml += QStringLiteral("<authentication>%1</authentication>").arg(auth);
    return xml + QStringLiteral("</%1>").arg(QLatin1String(element));
}

// The defaults describe an acceptable server, so a case names only the arguments up to the one it
// changes.
QString imap(const char* host = "imap.%EMAILDOMAIN%", const char* socket = "SSL", const char* port = "993",
             const char* user = "%EMAILADDRESS%", QStringList auths = {QStringLiteral("password-cleartext")})
{
    return server("incomingServer", "imap", host, socket, port, user, auths);
}

QString smtp(const char* host = "smtp.%EMAILDOMAIN%", const char* socket = "SSL", const char* port = "465",
             const char* user = "%EMAILADDRESS%", QStringList auths = {QStringLiteral("password-cleartext")})
{
    return server("outgoingServer", "smtp", host, socket, port, user, auths);
}

// The second argument is raw markup, so it can hold several domain elements, or none when it is
// empty.
QString config(const QString& servers, const QString& domains = QStringLiteral("<domain>example.org</domain>"))
{
    // Both values go in through one arg call, which does not scan inserted text again. With
    // chained calls, a percent sign followed by a digit inside the first value could be taken for
    // a place marker.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<clientConfig version=\"1.1\">"
                          "<emailProvider id=\"example.org\">%1<displayName>Example</displayName>%2"
                          "</emailProvider></clientConfig>\n")
        .arg(domains, servers);
}

// Sets only what varies between the cases; imapPort and source keep the initial values of the
// struct.
DiscoveredMailConfig found(QString imapHost, QString smtpHost, int smtpPort = 465, bool startTls = false,
                           bool oauthOnly = false)
{
    DiscoveredMailConfig c;
    c.imapHost = std::move(imapHost);
    c.smtpHost = std::move(smtpHost);
    c.smtpPort = smtpPort;
    c.smtpStartTls = startTls;
    c.oauthOnly = oauthOnly;
    return c;
}

// The result of parsing config(imap() + smtp()) for kAddress, with %EMAILDOMAIN% replaced by
// example.org.
const DiscoveredMailConfig kDefault = found(QStringLiteral("imap.example.org"), QStringLiteral("smtp.example.org"));

// The document with `doctype` right after its XML declaration.
QString withDoctype(const QString& doctype, QString xml)
{
    // XML allows nothing before its declaration, so the doctype goes in behind it. The 2 steps
    // over the characters "?>", which config() is sure to contain.
    const qsizetype end = xml.indexOf(QLatin1String("?>")) + 2;
    return xml.insert(end, doctype);
}

// A document of exactly `size` characters: the default answer padded with a comment.
QString padded(qsizetype size)
{
    // The filler is a comment after the root element, where XML allows one, so the size changes
    // but not the settings. The text is plain ASCII, which makes the number of characters equal
    // the number of bytes once it is sent as UTF-8.
    const QString base = config(imap() + smtp());
    const QString open = QStringLiteral("<!--");
    const QString close = QStringLiteral("-->");
    // The number of x characters is what remains after the base and the seven characters of the
    // comment marks. The size asked for must be at least that much, or the result comes out longer
    // than requested.
    return base + open + QString(size - base.size() - open.size() - close.size(), QLatin1Char('x')) + close;
}

}  // namespace

// A provider's domain list, if there is one, must contain the domain of the address, compared
// trimmed and without case; a provider with no list is accepted. A username must be the full
// address, as a placeholder or spelled out in any case, or be absent.
TEST(ParseProviderAutoconfig, AcceptsOnlySecurePortsTrustedHostsAndFullAddressLogins)
{
    struct Case {
        const char* name;
        QString xml;
        std::optional<DiscoveredMailConfig> expected;
        // Only the cases about the typed address itself replace this one.
        QString address = kAddress;
    };
    // A server that offers only OAuth2 is still accepted, but marks the whole result as oauthOnly,
    // even if the other server takes a password. Offering a password next to OAuth2 leaves the
    // mark off.
    const QStringList oauth = {QStringLiteral("OAuth2")};
    const QStringList oauthAndPassword = {QStringLiteral("OAuth2"), QStringLiteral("password-cleartext")};
    // Port and socket type count as a pair: SSL on 993 for IMAP, and SSL on 465 or STARTTLS on 587
    // for SMTP. An entry that does not qualify is passed over and the next one tried, so IMAP on
    // 143 followed by 993 gives the second host. If either kind of server ends up without a usable
    // entry, there is no result at all. Surrounding white space is ignored, but the case of the
    // type and socket values is not.
    const Case cases[] = {
        {"the usual answer", config(imap() + smtp()), kDefault},
        {"IMAP on 143 first, SSL on 993 second",
         config(imap("imap143.example.org", "STARTTLS", "143") + imap("imap993.example.org") + smtp()),
         found(QStringLiteral("imap993.example.org"), QStringLiteral("smtp.example.org"))},
        {"SMTP with STARTTLS on 587", config(imap() + smtp("smtp.example.org", "STARTTLS", "587")),
         found(QStringLiteral("imap.example.org"), QStringLiteral("smtp.example.org"), 587, true)},
        {"plain SMTP only", config(imap() + smtp("smtp.example.org", "plain", "25")), std::nullopt},
        {"SSL on 587 is no pair", config(imap() + smtp("smtp.example.org", "SSL", "587")), std::nullopt},
        {"STARTTLS on 465 is no pair", config(imap() + smtp("smtp.example.org", "STARTTLS", "465")), std::nullopt},
        {"lower-case ssl", config(imap("imap.example.org", "ssl") + smtp()), std::nullopt},
        {"SSL on 995 is no IMAP port", config(imap("imap.example.org", "SSL", "995") + smtp()), std::nullopt},
        {"upper-case type", config(server("incomingServer", "IMAP", "imap.example.org", "SSL", "993") + smtp()),
         std::nullopt},
        {"POP3 only", config(server("incomingServer", "pop3", "pop.example.org", "SSL", "995") + smtp()), std::nullopt},
        {"hostname made of a placeholder", config(imap("mail.%EMAILDOMAIN%") + smtp("mail.%EMAILDOMAIN%")),
         found(QStringLiteral("mail.example.org"), QStringLiteral("mail.example.org"))},
        {"white space around values",
         config(imap("  imap.example.org\n", "\tSSL ", " 993 ") + smtp("smtp.example.org", " SSL", "465 ")), kDefault},
        {"an untrusted host", config(imap("localhost") + smtp()), std::nullopt},
        {"a host with a port", config(imap("imap.example.org:993") + smtp()), std::nullopt},
        {"no hostname", config(imap("") + smtp()), std::nullopt},
        {"the local-part placeholder", config(imap("imap.example.org", "SSL", "993", "%EMAILLOCALPART%") + smtp()),
         std::nullopt},
        {"the local-part placeholder on the first of two",
         config(imap("first.example.org", "SSL", "993", "%EMAILLOCALPART%") + imap("second.example.org") + smtp()),
         found(QStringLiteral("second.example.org"), QStringLiteral("smtp.example.org"))},
        {"the address in another case", config(imap("imap.example.org", "SSL", "993", "ANN@EXAMPLE.ORG") + smtp()),
         kDefault},
        {"another address", config(imap("imap.example.org", "SSL", "993", "bob@example.org") + smtp()), std::nullopt},
        {"no username", config(imap("imap.example.org", "SSL", "993", nullptr) + smtp("smtp.example.org", "SSL", "465", nullptr)),
         kDefault},
        {"domains without this one",
         config(imap() + smtp(), QStringLiteral("<domain>example.com</domain><domain>example.net</domain>")), std::nullopt},
        {"domains with this one in capitals",
         config(imap() + smtp(), QStringLiteral("<domain>example.com</domain><domain> EXAMPLE.ORG </domain>")), kDefault},
        {"no domains at all", config(imap() + smtp(), QString()), kDefault},
        {"IMAP with OAuth2 and a password", config(imap("imap.example.org", "SSL", "993", "%EMAILADDRESS%", oauthAndPassword) + smtp()),
         kDefault},
        {"IMAP with OAuth2 only", config(imap("imap.example.org", "SSL", "993", "%EMAILADDRESS%", oauth) + smtp()),
         found(QStringLiteral("imap.example.org"), QStringLiteral("smtp.example.org"), 465, false, true)},
        {"SMTP with OAuth2 only", config(imap() + smtp("smtp.example.org", "SSL", "465", "%EMAILADDRESS%", oauth)),
         found(QStringLiteral("imap.example.org"), QStringLiteral("smtp.example.org"), 465, false, true)},
        {"text in CDATA and nested elements",
         config(imap("<![CDATA[imap.]]>exa<x>mple</x>.org") + smtp("smtp.example.org", "S<i>S</i>L")), kDefault},
        {"servers nested one level deeper",
         config(QStringLiteral("<group>") + imap() + smtp() + QStringLiteral("</group>")), std::nullopt},
        {"the first emailProvider anywhere",
         QStringLiteral("<root><wrap><emailProvider>%1</emailProvider></wrap><emailProvider>%2</emailProvider></root>")
             .arg(imap() + smtp(), imap("other.example.org") + smtp()),
         kDefault},
        {"no emailProvider", QStringLiteral("<clientConfig>%1</clientConfig>").arg(imap() + smtp()), std::nullopt},
        {"malformed XML", config(imap() + smtp()).replace(QLatin1String("</clientConfig>"), QString()), std::nullopt},
        {"not XML at all", QStringLiteral("{\"imap\": \"imap.example.org\"}"), std::nullopt},
        {"an internal entity",
         withDoctype(QStringLiteral("<!DOCTYPE clientConfig [<!ENTITY h \"imap.example.org\">]>"),
                     config(imap("&h;") + smtp())),
         std::nullopt},
        {"an external entity",
         withDoctype(QStringLiteral("<!DOCTYPE clientConfig [<!ENTITY h SYSTEM \"file:///etc/hostname\">]>"),
                     config(imap("&h;") + smtp())),
         std::nullopt},
        {"predefined and character entities", config(imap() + smtp()).replace(QLatin1String("<displayName>Example"),
                                                                           QLatin1String("<displayName>A &amp; B &#169;")),
         kDefault},
        {"a doctype without declarations", withDoctype(QStringLiteral("<!DOCTYPE clientConfig>"), config(imap() + smtp())), kDefault},
        {"an undeclared entity", config(imap("&h;") + smtp()), std::nullopt},
        // White space the host check trims (a byte-order mark too) is not kept.
        {"hosts wrapped in a byte-order mark and an ideographic space",
         config(imap("\xEF\xBB\xBFimap.example.org") + smtp("smtp.example.org\xE3\x80\x80\xEF\xBB\xBF")), kDefault},
        {"the address typed after a byte-order mark",
         config(imap("imap.example.org", "SSL", "993", "ann@example.org") + smtp()), kDefault,
         QString::fromUtf8("\xEF\xBB\xBF" "Ann@Example.org")},
        {"an invalid address", config(imap() + smtp()), std::nullopt, QStringLiteral("ann")},
        {"exactly 120000 characters", padded(120000), kDefault},
        {"120001 characters", padded(120001), std::nullopt},
    };
    // Text is collected through CDATA and child elements, so a CDATA part "imap." followed by
    // "exa", a nested "mple" and ".org" reads as imap.example.org. The server elements, in
    // contrast, must be direct children of the first emailProvider, wherever that one stands in
    // the document. Predefined and numeric entities work, while the documents that declare an
    // entity of their own and use it are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseProviderAutoconfig(c.xml, c.address), c.expected);
    }
}

namespace {

class DiscoveryFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = InstallationSettings::current();
        InstallationSettings settings = saved;
        // The lookup appends the domain to this base, so the trailing slash is needed: "/v1.1/"
        // and example.org give the target /v1.1/example.org.
        settings.settingsDiscoveryBaseUrl = httpsServer.url(QStringLiteral("/v1.1/")).toString();
        // Lets the lookup accept the local server's certificate. Without a matching authority the
        // TLS handshake fails, as AnUntrustedServerGivesNone shows.
        settings.extraTrustedCertificates.append(TestCa::shared().caCertificate());
        InstallationSettings::setCurrent(settings);
    }
    void TearDown() override { InstallationSettings::setCurrent(saved); }

    std::optional<DiscoveredMailConfig> discover(QString address = kAddress)
    {
        // Runs the asynchronous lookup to its end, so a test can compare the result directly.
        return runTask(discoverProviderSettings(std::move(address)));
    }

    InstallationSettings saved;
    // GoogleTest builds a new fixture for each test, so the recorded requests start out empty
    // every time.
    LocalHttpsServer httpsServer;
};

}  // namespace

TEST_F(DiscoveryFetchTest, AGoodAnswerIsOneGetForTheDomain)
{
    httpsServer.respondWith(LocalHttpsReply::text(config(imap() + smtp()).toUtf8()));
    EXPECT_EQ(discover(QStringLiteral("  Ann@EXAMPLE.org ")), kDefault);
    // This has to be an ASSERT, since first() below must not be called on an empty list.
    ASSERT_EQ(httpsServer.requests().size(), 1);
    const LocalHttpsRequest& request = httpsServer.requests().first();
    EXPECT_EQ(request.method, QByteArray("GET"));
    // Only the domain, trimmed and lower-cased, goes to the server. The part before the @ sign
    // appears nowhere in the target, and the next two checks make sure that no credentials or body
    // go along.
    EXPECT_EQ(request.target, QByteArray("/v1.1/example.org"));
    EXPECT_FALSE(request.hasHeader("authorization"));
    EXPECT_TRUE(request.body.isEmpty());
}

TEST_F(DiscoveryFetchTest, RefusedRepliesGiveNone)
{
    struct Case {
        const char* name;
        LocalHttpsReply reply;
    };
    // Most replies carry or extend this valid document, so that the status, length or encoding is
    // what refuses them and not the XML.
    const QByteArray good = config(imap() + smtp()).toUtf8();
    // The cap is 120000 bytes. The declared case pads the good document with spaces to 120001,
    // which would still be well-formed XML. The unsized replies announce no length, so the excess
    // shows only while the body is being read. In the encoding cases, C3 must be followed by a
    // continuation byte, which 28 is not, and E2 82 is a three-byte character cut off after two.
    const Case cases[] = {
        {"a redirect", LocalHttpsReply::redirect("https://localhost/v1.1/elsewhere.org")},
        {"not found, with a good body", LocalHttpsReply::text(good, 404)},
        {"a server error", LocalHttpsReply::text(good, 500)},
        {"a declared length over the cap", LocalHttpsReply::text(good + QByteArray(120001 - good.size(), ' '))},
        {"an undeclared chunked body over the cap", LocalHttpsReply::unsized(120001)},
        {"an undeclared body over the cap, ended by closing",
         LocalHttpsReply::unsized(120001, LocalHttpsReply::Framing::close)},
        {"malformed UTF-8", LocalHttpsReply::text(good + QByteArray("<!-- \xC3\x28 -->"))},
        {"a body ending inside a UTF-8 sequence", LocalHttpsReply::text(good + QByteArray("\xE2\x82"))},
        {"no reply at all", [] {
             // The lambda is called on the spot, because this reply needs a field set after it is
             // created and the table takes only expressions.
             LocalHttpsReply r;
             r.dropConnection = true;
             return r;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one server, whose list of requests keeps growing, so each case is
        // measured from where the last one ended.
        const qsizetype before = httpsServer.requests().size();
        httpsServer.respondWith(c.reply);
        EXPECT_EQ(discover(), std::nullopt);
        // Exactly one request: a redirect is not followed.
        EXPECT_EQ(httpsServer.requests().size(), before + 1);
    }
}

TEST_F(DiscoveryFetchTest, AnAnswerOfExactlyTheCapIsRead)
{
    // The cap is inclusive and applies to the body alone: sent in chunks, the reply puts more than
    // 120000 bytes on the wire because of the chunk framing, yet it is still read.
    LocalHttpsReply reply = LocalHttpsReply::text(padded(120000).toUtf8());
    reply.framing = LocalHttpsReply::Framing::chunked;
    httpsServer.respondWith(reply);
    EXPECT_EQ(discover(), kDefault);
}

TEST_F(DiscoveryFetchTest, AStalledBodyGivesNone)
{
    httpsServer.respondWith(LocalHttpsReply::stalling(1000, 100));
    HttpsLimits limits = settingsDiscoveryLimits();
    // The real limit is checked before it is replaced, so a change to it is noticed although the
    // test itself waits only a fraction of a second.
    EXPECT_EQ(limits.betweenChunks, 7s);
    limits.betweenChunks = 200ms;  // the time-out itself, shortened
    EXPECT_EQ(runTask(discoverProviderSettings(kAddress, limits)), std::nullopt);
    // Shows that the request did reach the server, so the missing result comes from the stalled
    // body and not from a failed connection.
    EXPECT_EQ(httpsServer.requests().size(), 1);
}

// An answer that drips a byte every 5 s keeps within every step's limit (7 s
// between chunks); the whole lookup still ends at its own limit, and the
// connection is dropped then.
TEST_F(DiscoveryFetchTest, ADrippingAnswerEndsAtTheWholeLimit)
{
    EXPECT_EQ(kSettingsDiscoveryWholeLimit, 20s);
    // The server's drips and the lookup's limits run on this one clock. It is declared before the
    // lookup, and so destroyed after it.
    VirtualTime time;
    httpsServer.respondWith(LocalHttpsReply::dripping(kMaxAutoconfigBytes, 5s, time));
    auto lookup = discoverProviderSettings(kAddress, time);
    // The connection and the reply's head travel over a real socket, so this waits in real time.
    // Advancing the clock earlier could run into the limits for connecting or for the head instead
    // of the one under test.
    ASSERT_TRUE(testutil::waitUntil([&] { return !httpsServer.deliveries().isEmpty(); }));  // the head is out
    // Nineteen steps of one second stop just short of the limit of 20 s. Small steps also show at
    // which second a lookup that ended too early did so.
    for (int second = 1; second < 20; ++second) {
        time.advance(1s);
        ASSERT_FALSE(lookup.isReady()) << second << " s";
    }
    // One byte every 5 s means bytes at 5, 10 and 15 s by the nineteenth second. Each gap is below
    // the 7 s allowed between chunks, so only the whole limit can end this lookup.
    EXPECT_EQ(httpsServer.deliveries().first().bodyBytesSent, 3);
    time.advance(1s);
    // No real waiting: the limit cancels the request at once.
    ASSERT_TRUE(lookup.isReady());
    EXPECT_EQ(runTask(std::move(lookup)), std::nullopt);
    // The lookup ends in virtual time, but the server learns of the closed connection through the
    // real socket, a little later.
    EXPECT_TRUE(testutil::waitUntil([&] { return httpsServer.closedConnections() == 1; }));
    EXPECT_FALSE(httpsServer.deliveries().first().complete);
}

TEST_F(DiscoveryFetchTest, AnUntrustedServerGivesNone)
{
    LocalHttpsServer stranger(TestCa::untrusted());
    // The answer is a good one, so nothing but the certificate can be the reason for the refusal.
    stranger.respondWith(LocalHttpsReply::text(config(imap() + smtp()).toUtf8()));
    // Starting from the fixture's settings keeps the shared test authority in place. It does not
    // vouch for this server, whose certificate comes from another one.
    InstallationSettings settings = InstallationSettings::current();
    settings.settingsDiscoveryBaseUrl = stranger.url(QStringLiteral("/v1.1/")).toString();
    InstallationSettings::setCurrent(settings);
    EXPECT_EQ(discover(), std::nullopt);
    // The handshake fails before any request is sent, so the server never learns which domain was
    // looked up.
    EXPECT_TRUE(stranger.requests().isEmpty());
}

TEST_F(DiscoveryFetchTest, AnInvalidAddressSendsNothing)
{
    httpsServer.respondWith(LocalHttpsReply::text(config(imap() + smtp()).toUtf8()));
    // The last address has a slash and dots in its domain, which would change the path of the
    // request if they were appended to the base URL.
    for (const char* address : {"", "ann", "ann@", "a@b@example.org", "ann@example.org/../x"})
        EXPECT_EQ(discover(QString::fromUtf8(address)), std::nullopt) << address;
    EXPECT_TRUE(httpsServer.requests().isEmpty());
    // The address is checked before anything touches the network, so not even a connection is
    // opened.
    EXPECT_EQ(httpsServer.acceptedConnections(), 0);
}

TEST(SettingsDiscoveryLimits, AreTheLookupsOwn)
{
    // These limits apply to single steps; the bound on the whole lookup is the separate
    // kSettingsDiscoveryWholeLimit. The body cap equals the largest document the parser accepts.
    const HttpsLimits limits = settingsDiscoveryLimits();
    EXPECT_EQ(limits.connect, 5s);
    EXPECT_EQ(limits.head, 6s);
    EXPECT_EQ(limits.betweenChunks, 7s);
    EXPECT_EQ(limits.maxBodyBytes, 120000);
    // Reads defaults() and not current(), so the result does not depend on settings that a fixture
    // or the environment has put in place.
    EXPECT_EQ(InstallationSettings::defaults().settingsDiscoveryBaseUrl,
              QStringLiteral("https://autoconfig.thunderbird.net/v1.1/"));
}
