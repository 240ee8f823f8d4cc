/*
 * Answers message list requests from an in-memory list, so that searching, filtering and paging
 * can be tested without Graph. reply() records the two query options, turns $search into terms
 * through kql() and $filter into predicates, keeps the messages that satisfy all of them and cuts
 * one page out of the result. A request it does not recognise gives nullopt and leaves no record.
 * No paging state is held between requests: the $skip in the next link carries the position, so
 * changing the messages between pages shifts what follows.
 */
#pragma once

// Message search in one Graph folder, answering as Graph v1.0 does: $search
// takes one KQL expression in double quotes (a quote inside it escaped with a
// backslash), $search and $filter in one request are refused with 400, a
// $search reply carries no "@odata.count", and pages link on with
// "@odata.nextLink".

#include "core/json.h"
#include "core/time.h"
#include "tests/support/local_https_server.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <optional>

// The text takes part in free-text search but is not sent back in the reply.
struct GraphSearchMessage {
    QString id;
    QString from;  // address
    QString subject;
    QString text;
    DateTime received;
    bool isRead = false;
};

// The list must already be in the wanted order, because reply() filters and pages it without
// sorting.
class GraphSearchStandIn {
public:
    // Newest first, as Graph returns them.
    QList<GraphSearchMessage> messages;
    // Sent as the count of $filter replies instead of the number of matches.
    std::optional<int> reportedCount;
    // The decoded $search and $filter of every request, in order ("-" when absent).
    QStringList searches;
    QStringList filters;

    // The reply to "GET <root>/me/mailFolders/<folder>/messages?...", none
    // for any other request. `origin` is the server's https origin.
    std::optional<LocalHttpsReply> reply(const LocalHttpsRequest& request, const QString& origin)
    {
        // The folder name is not compared, so each folder appears to hold the same messages.
        if (request.method != "GET" || !request.path().startsWith("/v1.0/me/mailFolders/")
            || !request.path().endsWith("/messages"))
            return std::nullopt;
        const QUrlQuery query = request.query();
        // Gives an empty string both for an absent option and for an empty one; the two flags
        // below tell these apart where it matters.
        const auto value = [&](const char* key) {
            const QString name = QString::fromLatin1(key);
            return query.hasQueryItem(name) ? query.queryItemValue(name, QUrl::FullyDecoded) : QString();
        };
        const bool hasSearch = query.hasQueryItem(QStringLiteral("$search"));
        const bool hasFilter = query.hasQueryItem(QStringLiteral("$filter"));
        // Recorded before any refusal, so refused requests count too and the same index in both
        // lists means the same request.
        searches.append(hasSearch ? value("$search") : QStringLiteral("-"));
        filters.append(hasFilter ? value("$filter") : QStringLiteral("-"));
        if (hasSearch && hasFilter)
            return refusal("This request does not yet support the combination of $filter and $search.");

        QList<std::pair<QString, QString>> terms;
        if (hasSearch) {
            const std::optional<QList<std::pair<QString, QString>>> parsed = kql(value("$search"));
            if (!parsed)
                return refusal("Syntax error: character is not valid.");
            terms = *parsed;
        }
        QList<std::function<bool(const GraphSearchMessage&)>> clauses;
        if (hasFilter) {
            // "receivedDateTime ge X and isRead eq false" splits into two clauses of three words
            // each; a clause with any other number of words is refused.
            for (const QString& clause : value("$filter").split(QStringLiteral(" and "))) {
                const QStringList words = clause.split(u' ');
                if (words.size() != 3)
                    return refusal("Invalid filter clause.");
                // Tried on each clause, though only the date clauses need it. A date that does not
                // parse fails both date branches and ends in the refusal.
                const std::optional<DateTime> at = DateTime::parseIso8601(words[2]);
                // "ge" includes the instant itself and "lt" excludes it, so two ranges that meet
                // at one instant share no message.
                if (words[0] == QLatin1String("receivedDateTime") && at && words[1] == QLatin1String("ge"))
                    clauses.append([at](const GraphSearchMessage& m) { return !m.received.isBefore(*at); });
                else if (words[0] == QLatin1String("receivedDateTime") && at && words[1] == QLatin1String("lt"))
                    clauses.append([at](const GraphSearchMessage& m) { return m.received.isBefore(*at); });
                else if (words[0] == QLatin1String("isRead") && words[1] == QLatin1String("eq"))
                    clauses.append([read = words[2] == QLatin1String("true")](const GraphSearchMessage& m) {
                        return m.isRead == read;
                    });
                else
                    return refusal("Invalid filter clause.");
            }
        }

        QList<GraphSearchMessage> matches;
        for (const GraphSearchMessage& message : messages) {
            // Terms and clauses are joined by "and"; with none of either, the message matches.
            bool match = true;
            for (const auto& [property, phrase] : terms)
                match = match && matchesTerm(message, property, phrase);
            for (const auto& clause : clauses)
                match = match && clause(message);
            if (match)
                matches.append(message);
        }

        // Without $top a page holds 10 messages, and without $skip it starts at 0, since an empty
        // string converts to 0.
        const int top = value("$top").isEmpty() ? 10 : value("$top").toInt();
        const int skip = value("$skip").toInt();
        Json page = Json::object();
        // The reported count can differ from the real matches, but paging below goes by the real
        // ones.
        if (!hasSearch && value("$count") == QLatin1String("true"))
            page["@odata.count"] = reportedCount.value_or(int(matches.size()));
        Json list = Json::array();
        for (const GraphSearchMessage& m : matches.mid(skip, top))
            list.push_back(Json{{"id", toStdString(m.id)},
                                {"subject", toStdString(m.subject)},
                                {"from", Json{{"emailAddress", Json{{"address", toStdString(m.from)}}}}},
                                {"receivedDateTime", toStdString(m.received.toIso8601())},
                                {"isRead", m.isRead}});
        page["value"] = list;
        // With 25 matches and pages of 10, skip 0 links to 10 and skip 10 links to 20; at skip 20,
        // 30 is not below 25 and the link is left out.
        if (skip + top < matches.size()) {
            QUrlQuery next = query;
            // The other options are carried over. The old $skip must go first: queryItemValue
            // returns the first of two equal names, so the client would get the same page again.
            next.removeAllQueryItems(QStringLiteral("$skip"));
            next.addQueryItem(QStringLiteral("$skip"), QString::number(skip + top));
            QUrl link(origin + QString::fromLatin1(request.path()));
            link.setQuery(next);
            page["@odata.nextLink"] = toStdString(link.toString(QUrl::FullyEncoded));
        }
        return LocalHttpsReply::json(jsonBytes(page));
    }

private:
    static LocalHttpsReply refusal(const char* message)
    {
        return LocalHttpsReply::json(jsonBytes(Json{{"error", Json{{"code", "BadRequest"}, {"message", message}}}}),
                                     400);
    }

    // The terms of a KQL expression in double quotes: property (or empty for
    // free text) and phrase. None when the expression is not one quoted text.
    static std::optional<QList<std::pair<QString, QString>>> kql(const QString& search)
    {
        // The length check keeps a single quote character from counting as both the opening and
        // the closing one.
        if (search.size() < 2 || !search.startsWith(u'"') || !search.endsWith(u'"'))
            return std::nullopt;
        const QString inner = search.mid(1, search.size() - 2);
        QString text;
        // Runs parallel to the text, one flag per character. The inner text from:\"a b\" hi
        // becomes from:"a b" hi, with flags set at 5 and 9.
        QList<bool> quote;  // which characters of `text` are (escaped) quotes
        for (qsizetype i = 0; i < inner.size(); ++i) {
            if (inner[i] == u'\\' && i + 1 < inner.size() && inner[i + 1] == u'"') {
                text += u'"';
                quote.append(true);
                ++i;
            } else if (inner[i] == u'"' || inner[i] == u'\\') {
                // A bare quote or a backslash not followed by a quote refuses the whole
                // expression, including a final backslash that would escape the closing quote.
                return std::nullopt;
            } else {
                text += inner[i];
                quote.append(false);
            }
        }
        QList<std::pair<QString, QString>> terms;
        qsizetype i = 0;
        while (i < text.size()) {
            if (text[i] == u' ') {
                ++i;
                continue;
            }
            QString property;
            // A property is one or more letters directly followed by a colon. In 10:30 the scan
            // stops at the first digit, so the whole word is free text.
            qsizetype colon = i;
            while (colon < text.size() && text[colon].isLetter())
                ++colon;
            if (colon < text.size() && colon > i && text[colon] == u':') {
                property = text.mid(i, colon - i).toLower();
                i = colon + 1;
            }
            QString phrase;
            if (i < text.size() && quote[i]) {
                const qsizetype close = [&] {
                    for (qsizetype j = i + 1; j < text.size(); ++j)
                        if (quote[j])
                            return j;
                    return qsizetype(-1);
                }();
                if (close < 0)
                    return std::nullopt;
                // Leaves out both quotes: with quotes at 5 and 9 this takes 3 characters from 6,
                // giving "a b".
                phrase = text.mid(i + 1, close - i - 1);
                i = close + 1;
            } else {
                const qsizetype space = text.indexOf(u' ', i);
                const qsizetype end = space < 0 ? text.size() : space;
                // Empty when a space or the end follows the colon. An empty phrase is contained in
                // any field, so such a term excludes nothing.
                phrase = text.mid(i, end - i);
                i = end;
            }
            terms.append({property, phrase});
        }
        return terms;
    }

    static bool matchesTerm(const GraphSearchMessage& m, const QString& property, const QString& phrase)
    {
        const auto has = [&phrase](const QString& field) { return field.contains(phrase, Qt::CaseInsensitive); };
        if (property == QLatin1String("from"))
            return has(m.from);
        if (property == QLatin1String("subject"))
            return has(m.subject);
        // Reached for free text and also for any other property name, which is then ignored.
        return has(m.subject) || has(m.text);
    }
};
