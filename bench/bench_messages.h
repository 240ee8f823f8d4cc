#pragma once

// The messages the mail benchmarks read: text, HTML and (for every third
// message) an attachment; the same content on every run.

#include "tests/support/mail_seed.h"

#include <QDate>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTimeZone>

#include <iterator>

// Text, HTML and (for every third message) an attachment, adding up to about
// `bytes`; the same content on every run.
inline SeedMessage benchMessage(int index, int bytes)
{
    QRandomGenerator random(quint32(1000 + index));
    static const char* const words[] = {"quarterly", "invoice", "meeting", "Grüße", "delivery", "schedule",
                                        "naïve",     "report",  "budget",  "tomorrow", "über", "colleagues"};
    auto prose = [&](int size) {
        QByteArray text;
        while (text.size() < size) {
            text += words[random.bounded(int(std::size(words)))];
            text += random.bounded(12) == 0 ? ".\n" : " ";
        }
        return QString::fromUtf8(text);
    };
    SeedMessage message;
    message.subject = QStringLiteral("Bench message %1").arg(index + 1);
    message.from = QStringLiteral("Renée Sender <renee@sender.test>");
    message.textBody = prose(bytes * 2 / 5);
    message.htmlBody = QStringLiteral("<html><body><p>") + prose(bytes * 2 / 5).toHtmlEscaped()
                       + QStringLiteral("</p></body></html>");
    if (index % 3 == 0) {
        QByteArray data(bytes / 5 * 3 / 4, '\0');
        for (char& c : data)
            c = char(random.bounded(256));
        message.attachments.append({QStringLiteral("notes-%1.bin").arg(index), QStringLiteral("application/octet-stream"), data, {}});
    }
    message.date = QDateTime(QDate(2024, 3, 1), QTime(9, 0), QTimeZone::utc()).addSecs(60LL * index);
    return message;
}

// The size of message `index` of `count`, growing evenly from `minBytes` to `maxBytes`.
inline int benchMessageBytes(int index, int count, int minBytes, int maxBytes)
{
    return minBytes + index * (maxBytes - minBytes) / (count - 1);
}
