/*
 * Reads a List-Unsubscribe header into usable destinations, and into a ready mail request when one
 * is wanted. Each bracketed entry is filtered by length, form and scheme, and repeats are dropped.
 * The mail request goes through the surviving mailto entries in header order and takes the first
 * whose decoded address passes the same recipient parser as typed fields. An entry that fails is
 * skipped, so one bad entry does not spoil the rest.
 */
#include "data/mail/records/mail_unsubscribe.h"

#include "core/errors.h"
#include "core/uri.h"
#include "data/mail/records/mail_recipients.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>

namespace {

constexpr qsizetype kMaxEntryLength = 2048;
constexpr qsizetype kMaxSubjectLength = 120;

std::optional<QUrl> acceptedDestination(const QString& entry)
{
    if (entry.size() > kMaxEntryLength || entry.contains(QLatin1Char('\r')) || entry.contains(QLatin1Char('\n')))
        return std::nullopt;
    // Strict mode rejects a malformed entry instead of repairing it.
    const QUrl uri(entry, QUrl::StrictMode);
    if (!uri.isValid() || !uri.userInfo().isEmpty() || !uri.fragment().isEmpty())
        return std::nullopt;
    const QString scheme = uri.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        // QUrl gives port -1 when none is written, so both no port and an explicit 443 pass.
        if (uri.host().isEmpty() || (uri.port() != -1 && uri.port() != 443))
            return std::nullopt;
        return uri;
    }
    // The "@" must be in the path; a mailto with its address only in a "to" parameter is refused.
    if (scheme == QLatin1String("mailto") && uri.path(QUrl::FullyEncoded).contains(QLatin1Char('@')))
        return uri;
    return std::nullopt;
}

QString cleanedSubject(const QString& raw)
{
    static const QRegularExpression controls(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}]+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString subject = raw;
    // The decoded subject may hold line breaks written as %0D%0A. Controls become blanks first,
    // then runs of blanks shrink to one: "Stop", CR, LF, "now" gives "Stop now".
    subject.replace(controls, QStringLiteral(" "));
    subject.replace(blanks, QStringLiteral(" "));
    subject = subject.trimmed();
    if (subject.isEmpty())
        return QStringLiteral("Unsubscribe");
    // Cut before a pair that the limit would split: half a character is no text.
    qsizetype cut = std::min(subject.size(), kMaxSubjectLength);
    // The subject is not empty here, so cut is at least 1. A pair at units 119 and 120 moves the
    // cut to 119.
    if (cut < subject.size() && subject.at(cut - 1).isHighSurrogate() && subject.at(cut).isLowSurrogate())
        --cut;
    return subject.left(cut);
}

}  // namespace

QList<UnsubscribeDestination> extractUnsubscribeDestinations(const QString& header)
{
    static const QRegularExpression bracketed(QStringLiteral("<([^<>]+)>"));
    QList<UnsubscribeDestination> kept;
    QSet<QString> seen;
    for (const QRegularExpressionMatch& match : bracketed.globalMatch(header)) {
        const std::optional<QUrl> uri = acceptedDestination(match.captured(1).trimmed());
        if (!uri)
            continue;
        // Repeats are found by the encoded form of the parsed URI, not by the header's raw text.
        const QString text = uri->toString(QUrl::FullyEncoded);
        if (seen.contains(text))
            continue;
        seen.insert(text);
        kept.append(UnsubscribeDestination{*uri});
    }
    return kept;
}

std::optional<UnsubscribeEmailRequest> extractUnsubscribeEmailRequest(const QString& header)
{
    for (const UnsubscribeDestination& destination : extractUnsubscribeDestinations(header)) {
        if (!destination.isEmail())
            continue;
        // "list%2Bunsub@example.com" is list+unsub@example.com.
        QString address;
        try {
            // Decoded before the recipient check, so that a comma written as %2C still separates
            // two recipients and is counted.
            address = decodeUriComponent(destination.uri.path(QUrl::FullyEncoded)).trimmed();
            // One confirmation sends the user's address to one list only: a
            // destination naming several recipients is passed over.
            const MailRecipientGroups recipients(address);
            // Repeats are already merged: the same address twice counts as one recipient and
            // passes.
            if (recipients.to().size() != 1)
                continue;
            address = recipients.to().first();
        } catch (const ArgumentError&) {
            continue;  // a "%" without two hex digits
        } catch (const FormatException&) {
            continue;  // not UTF-8, or not a valid recipient list
        }
        // Only the subject is read from the parameters; a missing one comes back empty and becomes
        // "Unsubscribe".
        const QUrlQuery query(destination.uri);
        const QString subject = query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded);
        return UnsubscribeEmailRequest{address, cleanedSubject(subject)};
    }
    return std::nullopt;
}
