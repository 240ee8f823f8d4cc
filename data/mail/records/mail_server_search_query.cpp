/*
 * Checks a search filter and renders it for IMAP in two forms. One helper validates the whole
 * filter and returns its search keys in a fixed order; the text form and the command builder form
 * both walk that list, so they agree on order and on failures. Values stay unquoted in the list,
 * and only the text form adds quotes itself. The folder path has its own check, apart from the
 * filter.
 */
#include "data/mail/records/mail_server_search_query.h"

#include "core/errors.h"

#include <QDate>
#include <QStringList>

#include <vector>

namespace {

constexpr int kAddressLimit = 160;
constexpr int kTextLimit = 256;

bool isControl(char32_t codePoint)
{
    return codePoint < 32 || codePoint == 127;
}

// The trimmed value, checked; empty for a blank one.
QString checkedValue(const QString& value, int limit)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return {};
    // Counted in code points, not UTF-16 units: an emoji stored as a surrogate pair counts once
    // toward the limit.
    const QList<uint> codePoints = trimmed.toUcs4();
    bool valid = codePoints.size() <= limit;
    for (qsizetype i = 0; valid && i < codePoints.size(); ++i)
        valid = !isControl(codePoints[i]);
    if (!valid)
        throw FormatException(QStringLiteral("Invalid mail search filter."));
    return trimmed;
}

QString quoted(QString value)
{
    // Backslashes must go first, or the one put before a quote would be doubled too: a"b has to
    // become a\"b, not a\\"b.
    value.replace(u'\\', QStringLiteral("\\\\"));
    value.replace(u'"', QStringLiteral("\\\""));
    return u'"' + value + u'"';
}

QDate calendarDate(const DateTime& date)
{
    // Takes the calendar fields as they stand, without a time zone conversion, and drops the time
    // of day.
    return QDate(date.year(), date.month(), date.day());
}

// One search key: a text argument or a date, or neither.
struct Criterion {
    // Points at a string literal, so it outlives the criterion.
    const char* key;
    QString value{};
    std::optional<QDate> date{};
};

// Every criterion in order, after every check.
std::vector<Criterion> criteriaOf(const MailServerSearchQuery& query)
{
    // Checked only when both ends are given, and before the texts, so a bad range is the failure
    // reported first.
    if (query.since && query.before && !query.since->isBefore(*query.before))
        throw FormatException(QStringLiteral("Search end date must be after start date."));
    const QString from = checkedValue(query.from, kAddressLimit);
    const QString subject = checkedValue(query.subject, kAddressLimit);
    const QString text = checkedValue(query.text, kTextLimit);
    std::vector<Criterion> criteria;
    if (!from.isEmpty())
        criteria.push_back({"FROM", from});
    if (!subject.isEmpty())
        criteria.push_back({"SUBJECT", subject});
    if (!text.isEmpty())
        criteria.push_back({"TEXT", text});
    if (query.since)
        criteria.push_back({"SINCE", {}, calendarDate(*query.since)});
    if (query.before)
        criteria.push_back({"BEFORE", {}, calendarDate(*query.before)});
    // Tests whether a choice was made, not its value: false still adds SEEN, and only an unset
    // value adds nothing.
    if (query.unread)
        criteria.push_back({*query.unread ? "UNSEEN" : "SEEN"});
    // Blank texts added no key, so a filter of spaces alone fails here instead of searching
    // without criteria.
    if (criteria.empty())
        throw FormatException(QStringLiteral("Enter at least one search filter."));
    return criteria;
}

}  // namespace

QString MailServerSearchQuery::_argument(const QString& value, int limit)
{
    const QString checked = checkedValue(value, limit);
    return checked.isEmpty() ? QString() : quoted(checked);
}

QString MailServerSearchQuery::_date(const DateTime& date)
{
    return QString::fromLatin1(imapSearchDate(calendarDate(date)));
}

QString MailServerSearchQuery::imapCriteria() const
{
    QStringList parts;
    for (const Criterion& criterion : criteriaOf(*this)) {
        QString part = QString::fromLatin1(criterion.key);
        // A key with neither value nor date stands alone: from " ann " with unread true gives FROM
        // "ann" UNSEEN.
        if (!criterion.value.isEmpty())
            part += u' ' + quoted(criterion.value);
        else if (criterion.date)
            part += u' ' + QString::fromLatin1(imapSearchDate(*criterion.date));
        parts.append(part);
    }
    return parts.join(u' ');
}

ImapSearch MailServerSearchQuery::imapSearch() const
{
    ImapSearch search;
    for (const Criterion& criterion : criteriaOf(*this)) {
        // The view compares the characters; comparing the bare pointers would compare addresses.
        const QByteArrayView key(criterion.key);
        // The dates are read unchecked because criteriaOf sets one with each SINCE and BEFORE. The
        // final branch takes whatever key is left as SEEN, so a key added there needs its own
        // branch here.
        if (key == "FROM")
            search.from(criterion.value);
        else if (key == "SUBJECT")
            search.subject(criterion.value);
        else if (key == "TEXT")
            search.text(criterion.value);
        else if (key == "SINCE")
            search.since(*criterion.date);
        else if (key == "BEFORE")
            search.before(*criterion.date);
        else if (key == "UNSEEN")
            search.unseen();
        else
            search.seen();
    }
    return search;
}

QString validatedMailSearchFolder(const QString& folderPath)
{
    const QString path = folderPath.trimmed();
    // This limit counts UTF-16 units after trimming, unlike the code points counted for the filter
    // texts.
    bool valid = !path.isEmpty() && path.size() <= 512;
    for (const char32_t codePoint : path.toUcs4())
        valid = valid && !isControl(codePoint);
    if (!valid)
        throw FormatException(QStringLiteral("Choose a valid folder to search."));
    return path;
}
