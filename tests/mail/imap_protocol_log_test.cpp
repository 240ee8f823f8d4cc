#include "data/mail/imap/imap_protocol_log.h"

#include <gtest/gtest.h>

namespace {

// Server lines in the diagnostic log: FETCH data (message content) shrinks to
// its size, literals after the first line are only counted.
TEST(ImapProtocolLog, ServerLinesKeepNoMessageContent)
{
    const std::pair<QByteArray, QString> cases[] = {
        {"* 12 FETCH (UID 7 BODY[] {5}\r\nhello)\r\n", QStringLiteral("S: * 12 FETCH <38 bytes>")},
        {"* 3 fetch (FLAGS (\\Seen))\r\n", QStringLiteral("S: * 3 fetch <27 bytes>")},
        {"* 3 EXISTS\r\n", QStringLiteral("S: * 3 EXISTS")},
        {"* FETCH oddly\r\n", QStringLiteral("S: * FETCH oddly")},
        {"* 4 FETCHED\r\n", QStringLiteral("S: * 4 FETCHED")},
        {"* LIST () \"/\" {3}\r\nabc\r\n", QStringLiteral("S: * LIST () \"/\" {3} <+5 bytes>")},
        {"a1 OK done\r\n", QStringLiteral("S: a1 OK done")},
    };
    for (const auto& [raw, line] : cases)
        EXPECT_EQ(ImapProtocolLog::serverLine(raw), line) << raw.constData();
}

}  // namespace
