/*
 * Runs the update check against a local HTTPS server that plays the release service, and tests
 * version comparison and the choice of installer as plain functions. The fixture points the
 * process-wide installation settings at that server and restores the defaults afterwards. A test
 * first sets the server's reply, then runs the service's coroutine to its end and compares status,
 * message, tag and destination. An exchange that fails or is closed yields an ordinary
 * "unavailable" result, while a text field of the wrong type surfaces as an error.
 */
#include "data/updates/mail_update_service.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "tests/support/coro.h"
#include "tests/support/local_https_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testutil::failureOf;
using testutil::isA;

namespace {

// These texts are compared word for word and tell two outcomes apart: this one means the exchange
// gave no usable record, the next that a record arrived but its version could not be compared or
// it was marked as a draft or prerelease.
const QString kUnavailable = QStringLiteral(
    "No public stable Quillet Pro update could be verified, or the update service is temporarily unavailable. "
    "Development builds are not official updates.");
const QString kUnverified = QStringLiteral("The published version could not be verified.");
const char kSetup[] = "https://github.com/quillet/quillet-pro/releases/download/v0.5.19/Setup.exe";

Json asset(const char* name, const char* url)
{
    return Json::object({{"name", name}, {"browser_download_url", url}});
}

// By default this describes a stable release with an acceptable installer, so a test can change a
// single field and know that this field decided the outcome.
Json release(const char* tag, Json assets = Json::array({asset("Setup.exe", kSetup)}))
{
    return Json::object({{"tag_name", tag}, {"prerelease", false}, {"draft", false}, {"assets", std::move(assets)}});
}

class MailUpdateServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallationSettings settings = InstallationSettings::defaults();
        // RemovePath leaves scheme, host and port, so the path the service appends starts at the
        // root, as the exact request target checked below expects.
        settings.updateApiBaseUrl = server.url(QString()).toString(QUrl::RemovePath);
        // Makes the test CA trusted for these exchanges through the settings alone, without
        // touching the system's certificates.
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
    }
    void TearDown() override { InstallationSettings::setCurrent(InstallationSettings::defaults()); }

    // Uses a new service for each call, so no state passes between the cases of a loop, and closes
    // it once the result is in hand. It suits outcomes that come back as a result; the test for
    // type errors calls the service directly.
    MailUpdateCheck check(const QString& installed = QStringLiteral("0.5.18"), MailUpdateLimits limits = {})
    {
        MailUpdateService service(limits);
        MailUpdateCheck result = runTask(service.check(MailPackageInfo{installed}));
        service.close();
        return result;
    }

    // Built together with the fixture, before SetUp() runs, so its address is known when the
    // settings are filled in. Each test has its own fixture object and so starts with empty lists
    // of requests and deliveries.
    LocalHttpsServer server;
};

}  // namespace

TEST_F(MailUpdateServiceTest, NewerReleaseWithAnInstallerOffersTheProductPage)
{
    server.respondWith(LocalHttpsReply::json(QByteArray::fromStdString(release("v0.5.19").dump())));
    const MailUpdateCheck result = check();

    EXPECT_EQ(result.status, MailUpdateStatus::updateAvailable);
    EXPECT_EQ(result.message,
              QStringLiteral("Quillet Pro v0.5.19 has a release package for this device. Confirm the signing "
                             "certificate and read the release notes before updating. A new APK cannot replace an "
                             "older app signed with a different key."));
    EXPECT_EQ(result.sourceLabel, QStringLiteral("Quillet Pro updates"));
    EXPECT_EQ(result.tagName, QStringLiteral("v0.5.19"));
    // The destination is the product's page, not the download link of the asset that made the
    // update count as available.
    EXPECT_EQ(result.destination, QUrl(QStringLiteral("https://github.com/quillet/quillet-pro")));

    // Guards the first() below against an empty list, and shows that one check makes exactly one
    // request.
    ASSERT_EQ(server.requests().size(), 1);
    const LocalHttpsRequest& request = server.requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/repos/quillet/quillet-pro/releases/latest");
    EXPECT_EQ(request.header("user-agent"), "Quillet-Pro/updates");
    EXPECT_EQ(request.header("accept"), "application/json");
}

TEST_F(MailUpdateServiceTest, ReleaseRecordDecidesTheOutcome)
{
    struct Case {
        const char* name;
        Json record;
        QString installed;
        MailUpdateStatus status;
        QString message;
        // Whether a page to open is expected, not which one.
        bool destination;
    };
    const QString noInstaller =
        QStringLiteral("Version v0.5.19 is published, but no compatible installer was found for this device.");
    // Each copy differs from the good release in one field, so the rejection can only come from
    // that field.
    Json prerelease = release("v0.5.19");
    prerelease["prerelease"] = true;
    Json draft = release("v0.5.19");
    draft["draft"] = true;
    Json noTag = release("v0.5.19");
    noTag.erase("tag_name");
    // In the first row 0.5.18 and 0.5.18+52 count as equal, so the result is "latest" although an
    // installer is attached. In the last row the version is newer but a .dmg does not fit, which
    // is the one unavailable case that still offers the page.
    const Case cases[] = {
        {"build numbers never count", release("0.5.18+52"), QStringLiteral("0.5.18"), MailUpdateStatus::latest,
         QStringLiteral("This version matches or is newer than the latest published stable update (0.5.18+52)."),
         false},
        {"installed newer", release("v0.5.17"), QStringLiteral("0.5.18+51"), MailUpdateStatus::latest,
         QStringLiteral("This version matches or is newer than the latest published stable update (v0.5.17)."), false},
        {"upper-case V", release("V1.0.0"), QStringLiteral("0.5.18"), MailUpdateStatus::unavailable, kUnverified, false},
        {"two numbers", release("1.0"), QStringLiteral("0.5.18"), MailUpdateStatus::unavailable, kUnverified, false},
        {"pre-release suffix", release("1.0.0-beta"), QStringLiteral("0.5.18"), MailUpdateStatus::unavailable,
         kUnverified, false},
        {"no tag", noTag, QStringLiteral("0.5.18"), MailUpdateStatus::unavailable, kUnverified, false},
        {"unreadable installed version", release("v0.5.19"), QStringLiteral("dev"), MailUpdateStatus::unavailable,
         kUnverified, false},
        {"prerelease", prerelease, QStringLiteral("0.5.18"), MailUpdateStatus::unavailable, kUnverified, false},
        {"draft", draft, QStringLiteral("0.5.18"), MailUpdateStatus::unavailable, kUnverified, false},
        {"only a disk image",
         release("v0.5.19", Json::array({asset("App.dmg",
                                                "https://github.com/quillet/quillet-pro/releases/download/v0.5.19/App.dmg")})),
         QStringLiteral("0.5.18"), MailUpdateStatus::unavailable, noInstaller, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.respondWith(LocalHttpsReply::json(QByteArray::fromStdString(c.record.dump())));
        const MailUpdateCheck result = check(c.installed);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.destination.has_value(), c.destination);
        // The tag is reported once the version has been verified: for "latest", and also for the
        // disk image, which is unavailable but has a destination. The rows with an unverified
        // version have neither, so both sides are false for them.
        EXPECT_EQ(result.tagName.has_value(), c.status != MailUpdateStatus::unavailable || c.destination);
    }
}

TEST_F(MailUpdateServiceTest, FailuresOfTheExchangeGiveTheUnavailableResult)
{
    // Short limits let the replies that stall end after a fraction of a second.
    MailUpdateLimits quick;
    quick.betweenChunks = 300ms;
    quick.discard = 300ms;
    struct Case {
        const char* name;
        LocalHttpsReply reply;
    };
    // The cap is 262144 bytes, so 262145 is the smallest body that must be refused. It is sent
    // both without a length and with one declared, since the size is known up front only in the
    // second case; a chunked body covers the third framing.
    const Case cases[] = {
        {"moved permanently, not followed",
         LocalHttpsReply::redirect(server.url(QStringLiteral("/elsewhere")).toEncoded(), 301)},
        {"server error", LocalHttpsReply::json(QByteArray::fromStdString(release("v0.5.19").dump()), 500)},
        {"error whose body stalls", [] {
             LocalHttpsReply reply = LocalHttpsReply::stalling(1000, 10);
             reply.status = 503;
             return reply;
         }()},
        {"body over the cap without a length", LocalHttpsReply::unsized(262145, LocalHttpsReply::Framing::close)},
        {"chunked body over the cap", LocalHttpsReply::unsized(300000)},
        {"declared length over the cap", LocalHttpsReply::unsized(262145, LocalHttpsReply::Framing::contentLength)},
        {"stalled chunk", LocalHttpsReply::stalling(5000, 100)},
        {"not JSON", LocalHttpsReply::json("<html>")},
        {"a JSON array", LocalHttpsReply::json("[]")},
        {"not UTF-8", LocalHttpsReply::json("{\"tag_name\":\"\xff\"}")},
        {"dropped connection", [] {
             LocalHttpsReply reply;
             reply.dropConnection = true;
             return reply;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.respondWith(c.reply);
        const MailUpdateCheck result = check(QStringLiteral("0.5.18"), quick);
        EXPECT_EQ(result.status, MailUpdateStatus::unavailable);
        EXPECT_EQ(result.message, kUnavailable);
        EXPECT_FALSE(result.tagName);
        EXPECT_FALSE(result.destination);
    }
    // One request for each case means that the redirect was not followed and no failure was
    // retried; a visit to /elsewhere would add one to the count.
    EXPECT_EQ(server.requests().size(), qsizetype(std::size(cases)));
    // A body at the cap is still read.
    Json padded = release("v0.5.17");
    // The empty field goes in first so that its name and quotes are part of the measured size. A
    // space needs no escaping and adds one byte, so filling the remaining room makes the body
    // exactly 262144 bytes. The older tag then gives "latest", which shows that the record was
    // read.
    padded["body"] = "";
    const qint64 room = 262144 - qint64(padded.dump().size());
    padded["body"] = std::string(size_t(room), ' ');
    server.respondWith(LocalHttpsReply::json(QByteArray::fromStdString(padded.dump())));
    EXPECT_EQ(check(QStringLiteral("0.5.18"), quick).status, MailUpdateStatus::latest);
}

TEST_F(MailUpdateServiceTest, CloseEndsAnExchangeThatIsStillRunning)
{
    server.respondWith(LocalHttpsReply::stalling(5000, 100));
    // No limit between chunks: only closing can end this exchange.
    MailUpdateLimits unbounded;
    unbounded.betweenChunks = 0ms;
    MailUpdateService service(unbounded);
    // The exchange begins here and is left running; its result is collected only after close().
    // The service is declared first and so outlives the task.
    QCoro::Task<MailUpdateCheck> running = service.check(MailPackageInfo{QStringLiteral("0.5.18")});
    // Waits until part of the body has been sent, so that close() interrupts a transfer in
    // progress and not one that has yet to connect.
    ASSERT_TRUE(runTask(server.waitUntil(
        [&] { return !server.deliveries().isEmpty() && server.deliveries()[0].bodyBytesSent > 0; })));
    service.close();
    // The server has to see the connection end, so a close() that merely answered the caller and
    // left the transfer running would fail here.
    ASSERT_TRUE(runTask(server.waitUntil([&] { return server.closedConnections() == 1; })));
    // The interrupted check still finishes normally, with the same result as a failed exchange.
    // The task is moved because runTask() takes it over.
    EXPECT_EQ(runTask(std::move(running)).message, kUnavailable);
}

// A wrong type is treated differently from a missing field: a release without a tag is reported as
// unverified and an asset without a name is passed over, but a number or boolean in place of text
// raises TypeError.
TEST_F(MailUpdateServiceTest, TextFieldsOfTheWrongTypeAreTypeErrors)
{
    for (const Json& record : {Json::object({{"tag_name", 5}}),
                               release("v0.5.19", Json::array({Json::object({{"name", 5}})})),
                               release("v0.5.19", Json::array({Json::object({{"name", "a.exe"}, {"browser_download_url", true}})}))}) {
        server.respondWith(LocalHttpsReply::json(QByteArray::fromStdString(record.dump())));
        MailUpdateService service;
        EXPECT_TRUE(isA<TypeError>(failureOf(service.check(MailPackageInfo{QStringLiteral("0.5.18")}))));
    }
}

TEST(MailVersionTest, ComparesThreeNumbersOnly)
{
    struct Case {
        const char* installed;
        const char* published;
        // Negative if the installed version is older, 0 if equal, positive if newer, and empty if
        // either text is not a valid version.
        std::optional<int> order;
    };
    // Parts are compared as numbers, not text: 1.10.0 is above 1.9.9 because 10 > 9. The last two
    // rows mark the range: twenty nines do not fit in 64 bits and give no order, while the largest
    // signed 64-bit value is still told apart from the one below it, which a detour through double
    // would lose.
    const Case cases[] = {
        {"0.5.18", "v0.5.19", -1},
        {"0.5.18+51", "0.5.18+52", 0},
        {" v1.2.3 ", "1.2.3", 0},
        {"1.10.0", "1.9.9", 1},
        {"2.0.0", "10.0.0", -1},
        {"0.0.9", "0.1.0", -1},
        {"1.2.3", "V1.2.3", std::nullopt},
        {"1.2", "1.2.3", std::nullopt},
        {"1.2.3", "1.2.3-beta", std::nullopt},
        {"1.2.3", "1.2.3+", std::nullopt},
        {"1.2.3", "1.2.3.4", std::nullopt},
        {"1.2.3", "", std::nullopt},
        {"1.2.3", "1.2.٣", std::nullopt},  // digits are ASCII only
        {"1.2.3", "99999999999999999999.0.0", std::nullopt},
        {"9223372036854775807.0.0", "9223372036854775806.0.0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + " vs " + c.published);
        // The texts are decoded as UTF-8 so that the non-ASCII digit arrives as a real digit
        // character and is refused for being outside ASCII.
        EXPECT_EQ(compareMailVersions(QString::fromUtf8(c.installed), QString::fromUtf8(c.published)), c.order);
    }
}

TEST(MailVersionTest, InstallerAssetMustBeAWindowsPackageFromTheRepositoryDownloads)
{
    // No fixture is used here, so the test sets the default settings itself and does not depend on
    // what ran before.
    InstallationSettings::setCurrent(InstallationSettings::defaults());
    struct Case {
        const char* name;
        const char* url;
        bool accepted;
    };
    const char* base = "https://github.com/quillet/quillet-pro/releases/download/v1/";
    // Returns an owned string, so a c_str() taken from the result is valid only within the full
    // expression that calls it.
    const auto under = [base](const char* file) { return std::string(base) + file; };
    // An .exe name is enough, but a .zip must also say Windows, in any letter case. The link has
    // to be HTTPS and lie below the repository's downloads after its path is resolved: the row
    // with "../../../" begins with the right prefix, yet climbs out of download, releases and
    // quillet-pro and ends at /quillet/other/x/Setup.exe.
    const Case cases[] = {
        {"Setup.exe", kSetup, true},
        {"App-Windows.ZIP", "https://github.com/quillet/quillet-pro/releases/download/v1/App-Windows.ZIP", true},
        {"app.zip", "https://github.com/quillet/quillet-pro/releases/download/v1/app.zip", false},
        {"App.dmg", "https://github.com/quillet/quillet-pro/releases/download/v1/App.dmg", false},
        {"Setup.exe", "http://github.com/quillet/quillet-pro/releases/download/v1/Setup.exe", false},
        {"Setup.exe", "https://evil.example/quillet/quillet-pro/releases/download/v1/Setup.exe", false},
        {"Setup.exe", "https://GitHub.com/quillet/quillet-pro/releases/download/v1/Setup.exe", true},
        {"Setup.exe", "https://github.com/other/quillet-pro/releases/download/v1/Setup.exe", false},
        {"Setup.exe", "https://github.com/quillet/quillet-pro/releases/download/../../../other/x/Setup.exe", false},
        {"Setup.exe", "https://github.com/quillet/quillet-pro/archive/Setup.exe", false},
        {"Setup.exe", "not a url at all ::", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + c.url);
        const std::optional<QUrl> found = releaseAssetForDevice(Json::object({{"assets", Json::array({asset(c.name, c.url)})}}));
        EXPECT_EQ(found.has_value(), c.accepted);
    }
    // The first acceptable one wins; non-objects and unnamed assets are passed over.
    const Json mixed = Json::object(
        {{"assets", Json::array({5, Json::object({{"browser_download_url", kSetup}}), asset("a.dmg", kSetup),
                                 asset("Second.exe", under("Second.exe").c_str()), asset("Third.exe", kSetup)})}});
    // The 5, the asset without a name and the .dmg with a good link are skipped, Second.exe is
    // taken, and Third.exe shows that the search keeps the first match.
    EXPECT_EQ(releaseAssetForDevice(mixed), QUrl(QString::fromStdString(under("Second.exe"))));
    // A list of the wrong shape, or none at all, counts as having no installer and is not an
    // error.
    EXPECT_FALSE(releaseAssetForDevice(Json::object({{"assets", Json::object()}})));
    EXPECT_FALSE(releaseAssetForDevice(Json::object()));
}
