/*
 * Builds short diagnostic text from raw server responses and keeps a bounded queue of such lines.
 * serverLine() stores nothing itself, so its result still has to be handed to add(), which cuts
 * long lines and drops the oldest once the capacity is passed.
 */
#include "data/mail/imap/imap_protocol_log.h"

void ImapProtocolLog::add(QString line)
{
    if (_capacity <= 0)
        return;
    constexpr qsizetype maxLine = 300;
    if (line.size() > maxLine)
        line = line.left(maxLine) + QStringLiteral("...");
    _lines.push_back(std::move(line));
    while (static_cast<int>(_lines.size()) > _capacity)
        _lines.pop_front();
}

QStringList ImapProtocolLog::lines() const { return QStringList(_lines.begin(), _lines.end()); }

QString ImapProtocolLog::serverLine(QByteArrayView raw) { return serverLine(raw, raw.size()); }

QString ImapProtocolLog::serverLine(QByteArrayView raw, qsizetype rawBytes)
{
    QByteArrayView line = raw;
    const qsizetype newline = line.indexOf('\n');
    if (newline >= 0)
        line = line.first(newline);
    if (line.endsWith('\r'))
        line.chop(1);
    // "* <n> FETCH ": the data may be message content, so only its size is kept.
    if (line.startsWith("* ")) {
        qsizetype i = 2;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        // At least one digit is needed, and 7 is the length of " FETCH ". A response "* 12 FETCH
        // (..." of 2048 bytes in all is logged as "S: * 12 FETCH <2048 bytes>".
        if (i > 2 && line.size() >= i + 7 && line.sliced(i, 7).compare(" FETCH ", Qt::CaseInsensitive) == 0)
            return QLatin1String("S: ") + QLatin1String(line.first(i + 7)) + QLatin1Char('<')
                   + QString::number(rawBytes) + QLatin1String(" bytes>");
    }
    QString text = QString::fromUtf8(line.first(std::min<qsizetype>(line.size(), 400)));
    if (newline >= 0 && newline + 1 < raw.size())
        text += QStringLiteral(" <+%1 bytes>").arg(rawBytes - newline - 1);
    return QStringLiteral("S: ") + text;
}
