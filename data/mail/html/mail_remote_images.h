#pragma once

#include "core/https_client.h"

#include <QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

// The remote images of a message body, fetched by us and never by the view:
// https only, a public host name whose every address is public too (a name
// that resolves to loopback or the local network is refused), no redirects,
// time limits and a byte cap per image, and a decoded size cap.

// Looks a host name up; the addresses it stands for (none: unknown).
using MailHostResolver = std::function<QCoro::Task<QList<QHostAddress>>(QString host)>;

// The system resolver, on the event loop.
QCoro::Task<QList<QHostAddress>> resolveWithSystem(QString host);

// An address on the public internet: not unspecified, loopback, private,
// link-local, carrier-grade NAT, benchmarking, documentation, multicast or
// reserved, IPv4 or IPv6 (an IPv4-mapped or -compatible IPv6 address is
// judged as its IPv4 address; unique-local and site-local IPv6 are private).
bool isPublicAddress(const QHostAddress& address);

struct MailRemoteImageLimits {
    std::chrono::milliseconds lookup{5000};
    std::chrono::milliseconds connect{8000};
    std::chrono::milliseconds head{8000};
    std::chrono::milliseconds betweenChunks{8000};
    std::chrono::milliseconds wholeBody{20000};
    qint64 maxBytes = 5 * 1024 * 1024;
    // Decoded images larger than this (in pixels, or in either side) are refused.
    qint64 maxPixels = 24'000'000;
    int maxSide = 12000;
};

struct MailRemoteImageOptions {
    MailHostResolver resolver;  // empty: the system resolver
    // Which resolved addresses may be connected to; empty: isPublicAddress.
    std::function<bool(const QHostAddress&)> addressAllowed;
    MailRemoteImageLimits limits;
    QList<QSslCertificate> extraTrusted = InstallationSettings::current().extraTrustedCertificates;
};

// One per window, shared by every body view in it (always owned by a
// shared_ptr: a fetch keeps it alive): decoded images are kept, up to 64 MiB,
// so the cards of a conversation fetch a logo once.
class MailRemoteImageFetcher : public std::enable_shared_from_this<MailRemoteImageFetcher> {
public:
    explicit MailRemoteImageFetcher(MailRemoteImageOptions options = {});

    // The decoded image. Fails with FormatException for a URL that is not a
    // public https address or a reply that is no image (or too big), with
    // StateError when the name resolves to a non-public address or the server
    // answers other than 200 (redirects included), and with the HTTPS
    // client's failures (time limits, size cap).
    QCoro::Task<QImage> fetch(QUrl url);

    const MailRemoteImageLimits& limits() const { return _options.limits; }

private:
    MailRemoteImageOptions _options;
    QHash<QUrl, QImage> _kept;
    qint64 _keptBytes = 0;
};
