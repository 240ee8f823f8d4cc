#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <deque>

// The last protocol lines of one connection, for diagnosing. Callers hand in
// lines that are already redacted; server responses go through serverLine().
class ImapProtocolLog {
public:
    explicit ImapProtocolLog(int capacity = 200) : _capacity(capacity) {}

    void add(QString line);
    QStringList lines() const;

    // "S: ..." for a framed response: literal contents elided, FETCH data (which may
    // hold message content) reduced to its size, long lines cut.
    static QString serverLine(QByteArrayView raw);
    // The same for a response of `rawBytes` in all, its large literals detached from `raw`.
    static QString serverLine(QByteArrayView raw, qsizetype rawBytes);

private:
    int _capacity;
    std::deque<QString> _lines;
};
