#pragma once

#include "core/time.h"
#include "data/mail/imap/imap_command.h"
#include "data/mail/records/mail_item.h"

#include <QList>
#include <QString>

#include <optional>

// The filter of a server search, and the one place it is validated.
struct MailServerSearchQuery {
    QString from{};
    QString subject{};
    QString text{};
    std::optional<DateTime> since{};   // first moment included
    std::optional<DateTime> before{};  // first moment excluded
    std::optional<bool> unread{};      // true: unread only; false: read only; none: both

    // The IMAP SEARCH criteria as text, e.g. FROM "ann" SINCE 5-Mar-2024 UNSEEN.
    // FormatException "Search end date must be after start date.", "Invalid
    // mail search filter." (from or subject over 160 code points, text over
    // 256, or a control character) or "Enter at least one search filter.".
    QString imapCriteria() const;
    // The same criteria for the command builder, which quotes each argument
    // and sends text that is not ASCII as a literal under CHARSET UTF-8.
    ImapSearch imapSearch() const;

    // "<day>-<Mon>-<year>" in the date-time's own calendar (UTC or local), the
    // day without a leading zero.
    static QString _date(const DateTime& date);
    // The trimmed value quoted, with backslashes and double quotes escaped;
    // empty text for a blank value; FormatException "Invalid mail search
    // filter." over `limit` code points or with a code point below 32 or 127.
    static QString _argument(const QString& value, int limit);
};

// One page of matches, without bodies: on IMAP newest UID first.
struct MailServerSearchPageResult {
    QList<MailItem> items{};
    int totalCount = 0;  // matches in the folder, as far as the server reports them
    bool hasMore = false;
    // False when the server gave no count: totalCount is then only the
    // matches up to this page's end, and hasMore follows its paging.
    bool totalReported = true;
};

// Matches per page, and the most a search may find on IMAP.
inline constexpr int kMailSearchPageSize = 20;
inline constexpr int kMaxMailSearchMatches = 100'000;

// The folder path to search, trimmed; FormatException "Choose a valid folder to
// search." when it is empty, longer than 512 characters or holds a control
// character.
QString validatedMailSearchFolder(const QString& folderPath);
