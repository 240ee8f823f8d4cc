#include "data/mail/html/mail_remote_images.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/url_host.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QHostInfo>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <memory>

namespace {

constexpr qint64 kKeptBytes = 64 * 1024 * 1024;

struct Ipv4Range {
    quint32 base;
    int prefix;
};

// Special-purpose IPv4 blocks (IANA registry) that are not the public internet.
constexpr std::array<Ipv4Range, 16> kNonPublicIpv4 = {{
    {0x00000000, 8},   // this network
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // carrier-grade NAT
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0586300, 24},  // 6to4 relay anycast
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, broadcast
    {0xFFFFFFFF, 32},
}};

bool isPublicIpv4(quint32 address)
{
    for (const Ipv4Range& range : kNonPublicIpv4) {
        const quint32 mask = range.prefix == 0 ? 0 : ~quint32(0) << (32 - range.prefix);
        if ((address & mask) == range.base)
            return false;
    }
    return true;
}

quint32 ipv4At(const Q_IPV6ADDR& a, int offset)
{
    return (quint32(a[offset]) << 24) | (quint32(a[offset + 1]) << 16) | (quint32(a[offset + 2]) << 8)
           | quint32(a[offset + 3]);
}

bool isPublicIpv6(const Q_IPV6ADDR& a)
{
    bool zeroTen = true;
    for (int i = 0; i < 10; ++i)
        zeroTen = zeroTen && a[i] == 0;
    // ::ffff:a.b.c.d and ::a.b.c.d (also :: and ::1, which are not public as IPv4 either).
    if (zeroTen && ((a[10] == 0xFF && a[11] == 0xFF) || (a[10] == 0 && a[11] == 0)))
        return isPublicIpv4(ipv4At(a, 12));
    // NAT64 well-known prefix 64:ff9b::/96 carries an IPv4 address.
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) {
        for (int i = 4; i < 12; ++i)
            if (a[i] != 0)
                return false;
        return isPublicIpv4(ipv4At(a, 12));
    }
    // Only global unicast (2000::/3) is public.
    if ((a[0] & 0xE0) != 0x20)
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] < 0x02)
        return false;  // 2001::/23: Teredo and protocol assignments
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8)
        return false;  // documentation
    if (a[0] == 0x20 && a[1] == 0x02)
        return isPublicIpv4(ipv4At(a, 2));  // 6to4 carries an IPv4 address
    return true;
}

struct Decoded {
    QImage image;
    QString error;
};

Decoded decode(const QByteArray& bytes, qint64 maxPixels, int maxSide)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxSide || size.height() > maxSide
        || qint64(size.width()) * size.height() > maxPixels)
        return {{}, QStringLiteral("Remote image is not a picture of an accepted size")};
    QImage image = reader.read();
    if (image.isNull())
        return {{}, QStringLiteral("Remote image could not be decoded")};
    return {std::move(image), {}};
}

}  // namespace

QCoro::Task<QList<QHostAddress>> resolveWithSystem(QString host)
{
    // The system's blocking look-up on a worker; only the answer comes back.
    const QHostInfo info = co_await QtConcurrent::run([host] { return QHostInfo::fromName(host); });
    co_return info.addresses();
}

bool isPublicAddress(const QHostAddress& address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (ok && address.protocol() == QAbstractSocket::IPv4Protocol)
        return isPublicIpv4(v4);
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return isPublicIpv6(address.toIPv6Address());
    return false;
}

MailRemoteImageFetcher::MailRemoteImageFetcher(MailRemoteImageOptions options) : _options(std::move(options))
{
    if (!_options.resolver)
        _options.resolver = &resolveWithSystem;
    if (!_options.addressAllowed)
        _options.addressAllowed = &isPublicAddress;
}

QCoro::Task<QImage> MailRemoteImageFetcher::fetch(QUrl url)
{
    const std::shared_ptr<MailRemoteImageFetcher> self = shared_from_this();
    const QString host = url.host(QUrl::FullyEncoded);
    const std::optional<CanonicalHost> canonical = canonicalizeHost(host);
    if (!url.isValid() || url.scheme() != u"https" || !url.userInfo().isEmpty() || !canonical
        || canonical->kind != HostKind::name || !isPublicHost(*canonical))
        throw FormatException(QStringLiteral("Remote image address is not allowed"));
    if (const auto kept = _kept.constFind(url); kept != _kept.cend())
        co_return *kept;

    const MailRemoteImageLimits limits = _options.limits;
    const QList<QHostAddress> addresses = co_await withTimeout(
        _options.resolver(canonical->text), limits.lookup, QStringLiteral("Remote image host lookup"));
    if (addresses.isEmpty())
        throw SocketException(QStringLiteral("Failed host lookup: '%1'").arg(canonical->text));
    // Every address must be public: a name that also points inward is refused.
    for (const QHostAddress& address : addresses)
        if (!_options.addressAllowed(address))
            throw StateError(QStringLiteral("Remote image host %1 is not on the public internet").arg(canonical->text));

    HttpsRequest request;
    request.url = url;
    request.headers = {{"Accept", "image/*"}};
    request.limits = HttpsLimits{limits.connect, limits.head, limits.betweenChunks, limits.maxBytes, limits.wholeBody,
                                 limits.wholeBody};
    request.connectAddress = addresses.first();
    const HttpsResponse response = co_await HttpsClient(_options.extraTrusted).send(std::move(request));
    if (response.status != 200)
        throw StateError(QStringLiteral("Remote image answered with status %1").arg(response.status));

    const QByteArray bytes = response.body;
    const Decoded decoded = co_await QtConcurrent::run(
        [bytes, maxPixels = limits.maxPixels, maxSide = limits.maxSide] { return decode(bytes, maxPixels, maxSide); });
    if (decoded.image.isNull())
        throw FormatException(decoded.error);
    if (_keptBytes + decoded.image.sizeInBytes() > kKeptBytes) {
        _kept.clear();
        _keptBytes = 0;
    }
    _kept.insert(url, decoded.image);
    _keptBytes += decoded.image.sizeInBytes();
    co_return decoded.image;
}

