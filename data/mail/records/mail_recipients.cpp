/*
 * Turns typed or received addresses into To, Cc and Bcc lists that keep the limits. Each field is
 * parsed strictly on its own, then repeats are dropped across the fields through one shared set. A
 * reply to all first filters its addresses leniently, then joins them into text and goes through
 * the same strict constructor, so both routes end in the same checks.
 */
#include "data/mail/records/mail_recipients.h"

#include "core/errors.h"
#include "data/accounts/mail_account.h"

#include <QSet>

namespace {

constexpr int kMaxRecipients = 100;

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// Keeps each address of `addresses` not yet in `seen` (lower-cased).
QStringList keepUnseen(const QStringList& addresses, QSet<QString>& seen)
{
    // `seen` is read and extended, so what one call keeps is dropped by the next.
    QStringList kept;
    for (const QString& address : addresses) {
        if (!seen.contains(address.toLower())) {
            seen.insert(address.toLower());
            kept.append(address);
        }
    }
    return kept;
}

}  // namespace

QStringList parseMailRecipients(const QString& text)
{
    // Tested before the control characters: a field of line breaks alone is blank, not an error.
    if (text.trimmed().isEmpty())
        return {};
    // Looks at the untrimmed text, since trimming the pieces would hide a tab or line break at
    // their edges.
    if (hasControlCharacter(text))
        throw FormatException(QStringLiteral("Recipient addresses cannot include control characters."));
    QStringList kept;
    QSet<QString> seen;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != QLatin1Char(',') && text[i] != QLatin1Char(';'))
            continue;
        const QString piece = text.mid(start, i - start).trimmed();
        start = i + 1;
        if (!isValidMailAddress(piece))
            throw FormatException(QStringLiteral("Invalid recipient email address: ") + piece);
        if (!seen.contains(piece.toLower())) {
            seen.insert(piece.toLower());
            kept.append(piece);
        }
        // Counted after repeats are dropped, so only a 101st different address fails.
        if (kept.size() > kMaxRecipients)
            throw FormatException(QStringLiteral("A maximum of 100 recipients is supported."));
    }
    return kept;
}

MailRecipientGroups::MailRecipientGroups(const QString& to, const QString& cc, const QString& bcc)
{
    const QStringList toList = parseMailRecipients(to);
    const QStringList ccList = parseMailRecipients(cc);
    const QStringList bccList = parseMailRecipients(bcc);
    QSet<QString> seen;
    _to = keepUnseen(toList, seen);
    _cc = keepUnseen(ccList, seen);
    _bcc = keepUnseen(bccList, seen);
    if (_to.isEmpty())
        throw FormatException(QStringLiteral("Enter at least one To recipient."));
    // The set holds one entry for each kept address, so 60 in To and 50 others in Cc fail together
    // though each field passes.
    if (seen.size() > kMaxRecipients)
        throw FormatException(QStringLiteral("Maximum 100 total recipients."));
}

MailRecipientGroups replyAllRecipients(const QString& ownAddress, const ReplyAllSource& message)
{
    // Starting with the user's own address makes it count as a repeat, which keeps it out of both
    // lists.
    QSet<QString> seen{ownAddress.trimmed().toLower()};
    QStringList to;
    QStringList cc;
    auto add = [&seen](QStringList& list, const QString& address) {
        const QString candidate = address.trimmed();
        // Invalid addresses are skipped here because a single one would make the constructor
        // throw.
        if (isValidMailAddress(candidate) && !seen.contains(candidate.toLower())) {
            seen.insert(candidate.toLower());
            list.append(candidate);
        }
    };
    const QString replyTo = message.replyToAddress.trimmed();
    // The sender is used only when Reply-To is invalid, not when it is the user's own address.
    add(to, isValidMailAddress(replyTo) ? replyTo : message.senderAddress);
    for (const QString& address : message.to)
        add(to, address);
    for (const QString& address : message.cc)
        add(cc, address);
    if (to.isEmpty() && !cc.isEmpty())
        to.append(cc.takeFirst());
    return MailRecipientGroups(to.join(QStringLiteral(", ")), cc.join(QStringLiteral(", ")));
}
