#pragma once

#include "data/accounts/desktop_oauth.h"  // BrowserLauncher

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// The only way a link from a message leaves the program: which links a text
// holds, which of them may be opened at all (public HTTPS pages that are not
// downloads, well-formed mailto addresses), and the hand-over to the system.
//
// Every rule reads the URI as it is written. QUrl would decode an IDN host,
// lower-case it and read "127.1" as an address, so the checks split the text
// themselves (RFC 3986) and QUrl only carries an accepted link to the launcher.

// One link found in a text: [start, end) in UTF-16 units, the trimmed end;
// `uri` is the text opening uses (a "www." link with "https://" in front).
struct MailLinkMatch {
    int start = 0;
    int end = 0;
    QString uri;

    friend bool operator==(const MailLinkMatch&, const MailLinkMatch&) = default;
};

// The links of a plain text in text order, never overlapping: "http://",
// "https://", "mailto:" or "www." (any case) up to white space, "<", ">" or a
// quote; trailing ".,;:!?" and unbalanced ")" or "]" trimmed; kept when the
// result parses, is http, https or mailto, and has a host unless mailto.
QList<MailLinkMatch> findMailLinks(const QString& text);

// findMailLinks on a short-lived worker thread: the text is copied in and the
// links copied out, so a long body never holds up the window.
QCoro::Task<QList<MailLinkMatch>> findMailLinksAsync(QString text);

// https, a host and no user information, no port but 443, and a host that
// passes the public-name rule: not localhost or a reserved suffix, no address
// literal in any spelling a URL parser accepts, two or more labels of 1 to 63
// characters of a-z, 0-9 and "-" that neither start nor end with "-".
bool isSafeMailBrowserUrl(const QString& uri);

// Looks like a file download: an escaped "%" anywhere (a stray "%" counts),
// a path whose percent-decoding is not UTF-8, a download, attachment or
// filename query key, or one of 34 program, archive or document extensions
// at the end of the decoded path or before a "/".
bool isMailBrowserDownloadUrl(const QString& uri);

// A mailto address (decoded and trimmed: an "@", no control character, no
// white space, no user information) or a safe browser URL.
bool isSafeExternalMailLink(const QString& uri);

// The label of a link chip: the host of a web link, the address of a mailto
// link as written; "Open link" when that is empty.
QString mailLinkLabel(const QString& uri);

// What the system receives for a safe mailto link: the checked address and at
// most its subject and body, so a message cannot make the mail program attach
// local files or add hidden recipients. None when the link is not a safe mailto.
std::optional<QUrl> rebuiltMailtoLink(const QString& uri);

// mailto goes to openExternalMailLink. Otherwise FormatException "Blocked
// unsafe or insecure email link" or "Downloads are blocked in the secure
// preview"; the browser's refusal gives StateError "Could not open the device
// browser".
QCoro::Task<void> openMailWebLink(BrowserLauncher launcher, QString uri);

// FormatException "Unsafe or insecure email link blocked." unless
// isSafeExternalMailLink; a refusal of the system gives StateError "No default
// browser or mail app is available.".
QCoro::Task<void> openExternalMailLink(BrowserLauncher launcher, QString uri);
