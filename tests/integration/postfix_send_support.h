/*
 * Builds accounts that read from the test Dovecot and submit through the test Postfix, and
 * inspects what arrived. A test sends with such an account, then fetches the newest message of a
 * folder over a separate IMAP connection or compares the number of sent messages before and after.
 * The functions are inline because several test files may include them.
 */
#pragma once

// What the tests of sending through the test Postfix share: an account on the
// servers and reading a delivered message back over IMAP.

#include "data/accounts/mail_account.h"
#include "data/mail/imap/imap_client.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/quick_imap_limits.h"

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

namespace sendtest {

// TLS from the first byte, or a plain connection that is upgraded by STARTTLS.
enum class Submission { implicitTls, startTls };

inline MailAccount accountOn(const DovecotServer& dovecot, const PostfixServer& postfix, const TestMailUser& user,
                             Submission submission = Submission::implicitTls)
{
    // One flag picks both the port and the mode, so the two cannot disagree.
    const bool startTls = submission == Submission::startTls;
    return MailAccount({.email = user.address,
                        .password = user.password,
                        .imapHost = dovecot.host(),
                        .smtpHost = postfix.host(),
                        .useCustomServer = true,
                        .customImapPort = dovecot.imapsPort(),
                        .customSmtpPort = startTls ? postfix.submissionPort() : postfix.smtpsPort(),
                        .smtpStartTls = startTls});
}

struct StoredMessage {
    QByteArray raw;
    QList<QByteArray> flags;
};

// The newest message of a folder, over IMAP, without marking it read.
inline StoredMessage newestMessage(const DovecotServer& server, const TestMailUser& user, const QString& folder)
{
    using namespace std::chrono_literals;
    ImapClient client(quickImapLimits(20s));
    runTask(client.connectToHost(server.host(), server.imapsPort()));
    runTask(client.login(user.address, user.password));
    const ImapMailboxInfo info = runTask(client.select(folder));
    EXPECT_GT(info.exists, 0u);
    StoredMessage stored;
    // The expectation above records a failure but does not return, so an empty folder has to be
    // skipped here; the result then stays empty.
    if (info.exists > 0) {
        // Sequence numbers run from 1 to exists, so in a folder of seven messages number 7 is the
        // newest. PEEK keeps the server from setting the Seen flag.
        const QList<ImapMessageData> messages =
            runTask(client.fetch(ImapSequenceSet::single(info.exists), QByteArrayLiteral("(FLAGS BODY.PEEK[])")));
        if (!messages.isEmpty()) {
            stored.raw = messages.front().section().value_or(QByteArray());
            stored.flags = messages.front().flags.value_or(QList<QByteArray>());
        }
    }
    runTask(client.close());
    return stored;
}

inline int sentCount(const DovecotServer& server, const TestMailUser& user)
{
    return server.messageCount(user.address, server.folder(TestFolderRole::Sent));
}

}  // namespace sendtest
