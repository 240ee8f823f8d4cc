#include "data/mail/imap/imap_protocol_log.h"

#include <QRegularExpression>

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

QString ImapProtocolLog::serverLine(QByteArrayView raw)
{
    QByteArrayView line = raw;
    const qsizetype newline = line.indexOf('\n');
    if (newline >= 0)
        line = line.first(newline);
    if (line.endsWith('\r'))
        line.chop(1);
    static const QRegularExpression fetch(QStringLiteral("^\\* \\d+ FETCH "), QRegularExpression::CaseInsensitiveOption);
    QString text = QString::fromUtf8(line.first(std::min<qsizetype>(line.size(), 400)));
    const auto match = fetch.match(text);
    if (match.hasMatch())
        return QStringLiteral("S: ") + match.captured(0) + QStringLiteral("<%1 bytes>").arg(raw.size());
    if (newline >= 0 && newline + 1 < raw.size())
        text += QStringLiteral(" <+%1 bytes>").arg(raw.size() - newline - 1);
    return QStringLiteral("S: ") + text;
}
