#pragma once

// One whole session of our IMAP client as the IMAP benchmarks time it:
// connect, LOGIN, SELECT, FETCH of the newest `count` whole messages, LOGOUT.

#include "data/mail/imap/imap_client.h"
#include "tests/support/dovecot_server.h"

#include <QCoroTask>

// The bytes of the messages fetched; `resumed` (if given) tells whether TLS resumed a session.
inline QCoro::Task<qint64> benchImapSession(QString host, quint16 port, TestMailUser user, QString folder, quint32 count,
                                            bool* resumed = nullptr)
{
    ImapClient client;
    co_await client.connectToHost(host, port);
    if (resumed)
        *resumed = client.resumedTlsSession();
    co_await client.login(user.address, user.password);
    const ImapMailboxInfo info = co_await client.select(folder);
    const quint32 first = info.exists > count ? info.exists - count + 1 : 1;
    const QList<ImapMessageData> messages =
        co_await client.fetch(ImapSequenceSet::range(first, info.exists), "(UID FLAGS INTERNALDATE BODY.PEEK[])");
    co_await client.close();
    qint64 bytes = 0;
    for (const ImapMessageData& message : messages)
        bytes += message.section().value_or(QByteArray()).size();
    co_return bytes;
}
