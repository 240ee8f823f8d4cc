#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// One place a List-Unsubscribe header offers: an https link or a mailto address.
struct UnsubscribeDestination {
    QUrl uri;

    bool isEmail() const { return uri.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) == 0; }
    friend bool operator==(const UnsubscribeDestination&, const UnsubscribeDestination&) = default;
};

// The message that unsubscribes by mail.
struct UnsubscribeEmailRequest {
    QString address;  // the one recipient
    QString subject;

    friend bool operator==(const UnsubscribeEmailRequest&, const UnsubscribeEmailRequest&) = default;
};

// The "<...>" entries of the header, in order, that are https links (a host, no
// port but 443) or mailto addresses (with an "@"), none longer than 2,048
// characters, none with user information, a fragment or a line break; each
// URI once.
QList<UnsubscribeDestination> extractUnsubscribeDestinations(const QString& header);

// The first mailto destination whose percent-decoded address passes the
// recipient checks and names exactly one recipient, with its subject parameter cleaned of control characters
// and runs of blanks and cut to 120 characters ("Unsubscribe" when empty).
// None when no mailto destination qualifies.
std::optional<UnsubscribeEmailRequest> extractUnsubscribeEmailRequest(const QString& header);
