#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// One reading of a URL host for every decision that depends on where a URL
// points (remote images, links opened from a message). Browsers and resolvers
// accept many spellings of one address ("LOCALHOST.", "0x7f.1", "2130706433",
// "[::ffff:127.0.0.1]"); deciding on the spelling instead of the address lets
// a message reach loopback or the local network.

enum class HostKind { name, ipv4, ipv6 };

struct CanonicalHost {
    HostKind kind = HostKind::name;
    // name: lower-case ASCII (IDNA), no trailing dot; ipv4: dotted decimal;
    // ipv6: bracketed, lower-case, longest zero run compressed ("[::1]").
    QString text;
    std::uint32_t ipv4 = 0;               // kind ipv4
    std::array<std::uint16_t, 8> ipv6{};  // kind ipv6

    bool operator==(const CanonicalHost&) const = default;
};

// Reads a host the way a URL parser does: percent-decoding, IDNA to ASCII
// (QUrl::toAce), one trailing dot dropped, IPv4 in every form a URL accepts
// (decimal, 0-prefixed octal, 0x hex, one to four parts), IPv6 with or
// without brackets (QUrl::host() gives it bare), including an embedded IPv4
// tail. Nothing when the text is no valid host; a name that ends in a number
// but is no valid IPv4 address ("foo.123", "999.1.1.1") is invalid too.
std::optional<CanonicalHost> canonicalizeHost(const QString& host);

// A host that names something on the public internet as far as the text
// tells: a domain name with a dot that is not localhost, *.localhost, *.local
// or *.internal. Address literals are never public.
bool isPublicHost(const CanonicalHost& host);

// canonicalizeHost, then the test above; false for an invalid host.
bool isPublicHost(const QString& host);
