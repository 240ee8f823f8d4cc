/*
 * Checks the download of pictures named in mail against a local HTTPS server, and the rule that
 * tells public addresses from inward ones. The fixture supplies its own name lookup, address rule
 * and trusted certificate, so a name under quillet.example reaches the loopback server over real
 * TLS. The server's request list and the fixture's lookup list then show how far a refused fetch
 * got: to the server, to the lookup only, or to neither.
 */
#include "data/mail/html/mail_remote_images.h"

#include "core/errors.h"
#include "tests/support/coro.h"
#include "tests/support/local_https_server.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/test_ca.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace {

// Encodes a one-colour picture in memory. The array is declared before the buffer that writes into
// it, so it outlives the buffer.
QByteArray pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The test's own network: names under quillet.example are loopback, and
// loopback counts as public here only where a test says so.
class RemoteImages : public testing::Test {
protected:
    // Each call makes a new fetcher, so a test that looks at what a fetcher keeps has to hold on
    // to one.
    std::shared_ptr<MailRemoteImageFetcher> fetcher(bool loopbackAllowed = true, MailRemoteImageLimits limits = {})
    {
        MailRemoteImageOptions options;
        // The lambda captures the fixture, which must therefore outlive the fetcher. The name is
        // recorded before the answer is chosen, so a lookup that finds nothing shows up too.
        options.resolver = [this](QString host) -> QCoro::Task<QList<QHostAddress>> {
            lookups << host;
            co_return host.endsWith(u".quillet.example") ? QList<QHostAddress>{QHostAddress::LocalHost}
                                                         : QList<QHostAddress>{};
        };
        // Left unset, the fetcher's own address rule applies, and that one refuses loopback.
        if (loopbackAllowed)
            options.addressAllowed = [](const QHostAddress& address) { return address.isLoopback(); };
        options.limits = limits;
        // The server's certificate comes from the test's own authority, which no system store
        // knows; without this the handshake would fail.
        options.extraTrusted = {TestCa::shared().caCertificate()};
        return std::make_shared<MailRemoteImageFetcher>(options);
    }
    QUrl imageUrl(const QString& path) const
    {
        return QUrl(QStringLiteral("https://images.quillet.example:%1%2").arg(server.port()).arg(path));
    }

    LocalHttpsServer server;
    // Host names the resolver was asked for, in order.
    QStringList lookups;
};

TEST_F(RemoteImages, FetchesDecodesAndKeeps)
{
    server.setHandler([](const LocalHttpsRequest&) {
        return LocalHttpsReply::text(pngOf(40, 20)).header("Content-Type", "image/png");
    });
    auto images = fetcher();
    const QImage image = runTask(images->fetch(imageUrl(QStringLiteral("/logo.png"))));
    EXPECT_EQ(image.size(), QSize(40, 20));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].path(), QByteArray("/logo.png"));
    // The name was sent to the server and checked in its certificate although we connected to the address.
    EXPECT_EQ(server.requests()[0].header("Host"), QStringLiteral("images.quillet.example:%1").arg(server.port()).toUtf8());
    // The same fetcher is asked for the same URL again, and the request count stays at 1, so the
    // second picture came from what it kept.
    runTask(images->fetch(imageUrl(QStringLiteral("/logo.png"))));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(RemoteImages, RefusesWithoutFollowingOrReadingTooMuch)
{
    struct Case {
        const char* name;
        LocalHttpsReply reply;
        qint64 maxBytes;
    };
    // 5 << 20 is 5,242,880 bytes. The 13000 by 2 picture has at most 104,000 bytes of pixels, so
    // the byte cap cannot be what refuses it; the 4 MiB body is the row that meets a cap, 256 KiB.
    const Case cases[] = {
        {"a redirect is not followed", LocalHttpsReply::redirect("https://images.quillet.example/other.png"),
         5 << 20},
        {"a body over the cap is cut", LocalHttpsReply::unsized(4 << 20), 256 * 1024},
        {"not an image", LocalHttpsReply::text("<html>hello</html>"), 5 << 20},
        {"a picture too large to decode", LocalHttpsReply::text(pngOf(13000, 2)), 5 << 20},
        {"server error", LocalHttpsReply::text("no", 500), 5 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requests().size();
        server.enqueue(c.reply);
        MailRemoteImageLimits limits;
        limits.maxBytes = c.maxBytes;
        // The temporary fetcher lives to the end of the whole expression, and so through the run
        // inside failureOf.
        EXPECT_TRUE(testutil::failureOf(fetcher(true, limits)->fetch(imageUrl(QStringLiteral("/x.png")))));
        EXPECT_EQ(server.requests().size(), before + 1);
    }
    // The cut body was not read to its end.
    ASSERT_TRUE(runTask(server.waitUntil([&] { return server.deliveries().size() >= 2; })));
    // Index 1 is the second row of the table above, so moving that row means changing this index.
    EXPECT_FALSE(server.deliveries()[1].complete);
    EXPECT_LT(server.deliveries()[1].bodyBytesSent, 4 << 20);
}

TEST_F(RemoteImages, AddressesAndNamesThatPointInwardAreRefusedBeforeAnyRequest)
{
    // A public-looking name resolving to loopback, under the real address rule.
    EXPECT_TRUE(testutil::isA<StateError>(
        testutil::failureOf(fetcher(false)->fetch(imageUrl(QStringLiteral("/track.png"))))));
    // These fail on the form of the URL: plain http, a literal address, a local or single-label
    // name, or user info. That is a FormatException, while a name that resolves to a refused
    // address is a StateError.
    const char* refused[] = {
        "http://images.quillet.example/a.png", "https://127.0.0.1/a.png", "https://localhost/a.png",
        "https://printer.local/a.png",        "https://user@images.quillet.example/a.png",
        "https://[::1]/a.png",                "https://intranet/a.png",
    };
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(testutil::isA<FormatException>(testutil::failureOf(fetcher()->fetch(QUrl(QString::fromUtf8(url))))));
    }
    // The one lookup belongs to the first fetch. Two of the URLs above use the same host and would
    // have added more had they been resolved.
    EXPECT_EQ(lookups, QStringList{QStringLiteral("images.quillet.example")});
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(IsPublicAddress, Table)
{
    struct Case {
        const char* address;
        bool isPublic;
    };
    const Case cases[] = {
        {"93.184.216.34", true},   {"8.8.8.8", true},         {"127.0.0.1", false},       {"10.1.2.3", false},
        {"172.16.0.1", false},     {"172.32.0.1", true},      {"192.168.1.1", false},     {"169.254.169.254", false},
        {"100.64.0.1", false},     {"0.0.0.0", false},        {"224.0.0.1", false},       {"255.255.255.255", false},
        {"198.18.0.1", false},     {"192.0.2.1", false},      {"2606:4700::1111", true},  {"::1", false},
        {"::", false},             {"fe80::1", false},        {"fc00::1", false},         {"fd12:3456::1", false},
        {"ff02::1", false},        {"::ffff:127.0.0.1", false}, {"::ffff:93.184.216.34", true},
        {"64:ff9b::a00:1", false}, {"2002:7f00:1::", false},  {"2001:db8::1", false},     {"2001::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isPublicAddress(QHostAddress(QString::fromUtf8(c.address))), c.isPublic);
    }
}

}  // namespace
