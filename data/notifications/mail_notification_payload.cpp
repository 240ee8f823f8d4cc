/*
 * Builds and reads the compact text a mail notification carries, and words its title and body.
 * mailNotificationPayload joins an account number, an optional message target and an optional code
 * with "|"; the parsers check the whole form before they take pieces from it. Text fields are
 * base64url, so a path or id cannot contain the separators. Both directions share the code rule
 * and the account number's lower bound, so a change on one side needs the same change on the
 * other. A parsed target is finally compared with a message by mailNotificationTargetMatches.
 */
#include "data/notifications/mail_notification_payload.h"

#include "data/accounts/mail_account.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <cstdint>

namespace {

constexpr int kMaxPayloadLength = 4000;
// Spliced into the payload patterns below, so builder and parsers accept the same length and
// letters. It cannot demand a digit; isNotificationCode adds that.
const QString kCodePattern = QStringLiteral("[A-Za-z0-9]{4,8}");

bool isPositive(const std::optional<qint64>& value)
{
    return value && *value > 0;
}

// 4 to 8 ASCII letters and digits, at least one of them a digit.
bool isNotificationCode(const QString& code)
{
    static const QRegularExpression rule(QRegularExpression::anchoredPattern(kCodePattern));
    static const QRegularExpression digit(QStringLiteral("[0-9]"));
    return rule.match(code).hasMatch() && digit.match(code).hasMatch();
}

// The base64url alphabet holds neither ":" nor "|", which lets the parser split a payload without
// any escaping.
QString encodeField(const QString& text)
{
    return QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QString> decodeField(const QString& field)
{
    static const QRegularExpression alphabet(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]*")));
    // No base64 text has a length of 4n + 1, since one leftover character carries only 6 bits,
    // less than a byte.
    if (!alphabet.match(field).hasMatch() || field.size() % 4 == 1)
        return std::nullopt;
    QByteArray padded = field.toLatin1();
    // Restores the padding that encodeField left out: "SU5CT1g" has 7 characters, gets one "=" and
    // decodes to "INBOX".
    while (padded.size() % 4 != 0)
        padded.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(
        padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // Stateless makes a multi-byte character cut off at the end an error, instead of being held
    // back for a next chunk.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(*decoded);
    // An empty field passes the alphabet test, so it is refused here.
    if (utf8.hasError() || text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<qint64> decimal(const QString& text)
{
    // toLongLong alone would also take a sign or surrounding blanks. Digits beyond the 64-bit
    // range pass this pattern but fail the conversion, which gives none.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// One line of at most `maxLength` characters: breaks and tabs become spaces,
// runs of white space (as ECMAScript's \s knows it) one space, and a cut line
// ends in "…".
QString notificationLine(const QString& text, int maxLength)
{
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n\\t]+"));
    static const QRegularExpression spaces(QStringLiteral(
        "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
        "\\x{3000}\\x{FEFF}]{2,}"));
    QString line = text;
    // Breaks go first, so that even a single tab or line feed becomes a space; the second pattern
    // touches only runs of two or more and leaves a lone no-break space as it is.
    line.replace(breaks, QStringLiteral(" "));
    line.replace(spaces, QStringLiteral(" "));
    line = trimmedMailText(line);
    if (line.size() <= maxLength)
        return line;
    // One character is reserved for the ellipsis, and white space before it is dropped: "abc def"
    // with a limit of 5 is cut to "abc ", then "abc", and gives "abc…".
    QString cut = line.left(maxLength - 1);
    while (!cut.isEmpty() && trimmedMailText(QString(cut.back())).isEmpty())
        cut.chop(1);
    return cut + QChar(0x2026);
}

}  // namespace

int mailNotificationIdForAccount(const QString& address)
{
    const QString id = mailAccountIdFor(address);
    std::uint32_t hash = 0x811C9DC5u;
    for (qsizetype i = 0; i < id.size(); ++i) {
        char32_t point = id.at(i).unicode();
        // A lone surrogate counts as itself, a pair as its one code point.
        if (QChar::isHighSurrogate(point) && i + 1 < id.size() && id.at(i + 1).isLowSurrogate()) {
            point = QChar::surrogateToUcs4(id.at(i), id.at(i + 1));
            ++i;
        }
        // Unsigned 32-bit arithmetic wraps, as FNV needs; a wider type would give other numbers.
        hash = (hash ^ point) * 0x01000193u;
    }
    // The result lies between 20,000 and 1,000,019,999 and so fits an int. With an empty id the
    // start value 2166136261 is masked to 18652613 and gives 18672613.
    return int((hash & 0x7FFFFFFFu) % 1000000000u) + 20000;
}

bool MailNotificationTarget::hasMessage() const
{
    if (!mailboxPath)
        return false;
    // The remote id alone is enough; the two numbers count only as a pair.
    return (remoteId && !remoteId->isEmpty()) || (isPositive(uidValidity) && isPositive(uid));
}

QString mailNotificationPayload(const QString& address, const MailNotificationMessage& message)
{
    const QString head = QStringLiteral("mail:") + QString::number(mailNotificationIdForAccount(address));
    const QString path = trimmedMailText(message.mailboxPath.value_or(QString()));
    const QString remoteId = trimmedMailText(message.remoteId.value_or(QString()));
    QString target;
    // The remote id wins when a message has both kinds of name. Path and id are trimmed above, so
    // a blank one counts as absent.
    if (!path.isEmpty() && !remoteId.isEmpty())
        target = QStringLiteral("|v2:g:") + encodeField(path) + QLatin1Char(':') + encodeField(remoteId);
    else if (!path.isEmpty() && isPositive(message.uidValidity) && isPositive(message.uid))
        target = QStringLiteral("|v2:i:") + encodeField(path) + QLatin1Char(':')
            + QString::number(*message.uidValidity) + QLatin1Char(':') + QString::number(*message.uid);
    QString code;
    if (const std::optional<QString> otp = mailOtpNotificationPayload(message.code))
        code = QLatin1Char('|') + *otp;
    const QString payload = head + target + code;
    // Dropping the target always suffices: the head has at most 15 characters and the code part at
    // most 13. A tap then still finds the account, and the code is kept.
    return payload.size() > kMaxPayloadLength ? head + code : payload;
}

std::optional<QString> mailOtpNotificationPayload(const std::optional<QString>& code)
{
    if (!code || !isNotificationCode(*code))
        return std::nullopt;
    return QStringLiteral("otp:") + *code;
}

std::optional<qint64> mailNotificationAccountKey(const QString& payload)
{
    // Accepts any number of target and code parts in any order; the readers of those parts are
    // stricter about their place.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("mail:([0-9]+)(?:\\|(?:v2:[^|]+|otp:") + kCodePattern + QStringLiteral("))*")));
    const QRegularExpressionMatch match = form.match(payload);
    if (!match.hasMatch())
        return std::nullopt;
    const std::optional<qint64> number = decimal(match.captured(1));
    // mailNotificationIdForAccount never gives a number below 20,000, so a smaller one cannot name
    // an account.
    if (!number || *number < 20000)
        return std::nullopt;
    return number;
}

std::optional<MailNotificationTarget> mailNotificationTargetFromPayload(const std::optional<QString>& payload)
{
    if (!payload)
        return std::nullopt;
    const std::optional<qint64> number = mailNotificationAccountKey(*payload);
    if (!number)
        return std::nullopt;
    MailNotificationTarget target{.accountNumber = *number};
    const QStringList pieces = payload->split(QLatin1Char('|'));
    // "mail:20005|otp:123456" has a code where a target would stand, so the result names the
    // account alone. A target that is present but malformed gives none instead.
    if (pieces.size() < 2 || !pieces[1].startsWith(QLatin1String("v2:")))
        return target;
    // Without its "v2:" prefix a target splits into 3 fields for "g" (kind, path, remote id) and 4
    // for "i" (kind, path, UID validity, UID).
    const QStringList fields = pieces[1].mid(3).split(QLatin1Char(':'));
    if (fields.size() == 3 && fields[0] == QLatin1String("g")) {
        target.mailboxPath = decodeField(fields[1]);
        target.remoteId = decodeField(fields[2]);
        if (!target.mailboxPath || !target.remoteId)
            return std::nullopt;
        return target;
    }
    if (fields.size() == 4 && fields[0] == QLatin1String("i")) {
        target.mailboxPath = decodeField(fields[1]);
        target.uidValidity = decimal(fields[2]);
        target.uid = decimal(fields[3]);
        if (!target.mailboxPath || !isPositive(target.uidValidity) || !isPositive(target.uid))
            return std::nullopt;
        return target;
    }
    return std::nullopt;
}

std::optional<QString> mailNotificationOtpFromPayload(const std::optional<QString>& payload)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("mail:[0-9]+\\|(?:v2:[^|]+\\|)?otp:(") + kCodePattern + QStringLiteral(")")));
    if (!payload)
        return std::nullopt;
    QString code;
    // Takes the bare form from mailOtpNotificationPayload as well as a full payload, where the
    // code must be last and follow at most one target.
    if (payload->startsWith(QLatin1String("otp:"))) {
        code = payload->mid(4);
    } else {
        const QRegularExpressionMatch match = form.match(*payload);
        if (!match.hasMatch())
            return std::nullopt;
        code = match.captured(1);
    }
    // The bare form has not been checked at all yet, and a full one may still lack a digit:
    // "otp:ABCDEF" matches the pattern but is refused here.
    return isNotificationCode(code) ? std::optional<QString>(code) : std::nullopt;
}

bool mailNotificationTargetMatches(const QString& mailboxPath, const std::optional<QString>& remoteId,
                                   const MailNotificationTarget& target, std::optional<qint64> uid,
                                   std::optional<qint64> uidValidity)
{
    if (!target.hasMessage() || target.mailboxPath != mailboxPath)
        return false;
    // Once the target has a remote id, UID values are ignored, even if they differ. A message
    // without a remote id then never matches.
    if (target.remoteId && !target.remoteId->isEmpty())
        return remoteId == target.remoteId;
    // hasMessage has ensured that both target numbers are set and above 0, so a message lacking
    // either one does not match.
    return target.uidValidity == uidValidity && target.uid == uid;
}

MailNewMailCounts newMailAlertsForConnectedAccounts(const MailNewMailCounts& counts, const QSet<QString>& connected)
{
    MailNewMailCounts alerts;
    for (const auto& [account, count] : counts) {
        // Accounts are compared by exact id, so both arguments must use the same spelling.
        if (count > 0 && connected.contains(account))
            alerts.append({account, count});
    }
    return alerts;
}

QString newMailNotificationTitle(const QString& address, int count)
{
    // Only a count of 1 takes the singular: "1 new email", "3 new emails".
    return QString::number(count) + QStringLiteral(" new email") + (count == 1 ? QString() : QStringLiteral("s"))
        + QStringLiteral(" \u00B7 ") + notificationLine(address, 54);
}

QString newMailNotificationBody(const QString& address, int count, const QString& sender, const QString& subject)
{
    const QString from = notificationLine(sender, 60);
    const QString topic = notificationLine(subject, 90);
    const QString dot = QStringLiteral(" \u00B7 ");
    // With sender "Shop" and subject "Sale", one message gives "From Shop · Sale" and three give
    // "Latest: Sale · From Shop", since the text then describes only the newest of them.
    if (!from.isEmpty() && !topic.isEmpty())
        return count == 1 ? QStringLiteral("From ") + from + dot + topic
                          : QStringLiteral("Latest: ") + topic + dot + QStringLiteral("From ") + from;
    if (!topic.isEmpty())
        return count == 1 ? topic : QStringLiteral("Latest: ") + topic;
    if (!from.isEmpty())
        return QStringLiteral("From ") + from;
    return QStringLiteral("In ") + notificationLine(address, 90);
}
