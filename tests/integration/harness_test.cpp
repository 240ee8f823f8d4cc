// Proves the real-server harness works, speaking raw IMAP, SMTP and LMTP.

#include "tests/support/dovecot_server.h"
#include "tests/support/mail_seed.h"
#include "tests/support/oauth_token_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/test_ca.h"

#include <QDir>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <map>

namespace {

QByteArray quoted(const QString& text)
{
    // Builds an IMAP quoted string. Backslashes are escaped before quotes; the other way round,
    // the backslash added for a quote would itself be doubled. So a"b\c becomes "a\"b\\c" with the
    // outer quotes included.
    QByteArray out = text.toUtf8();
    out.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + out + '"';
}

// A blocking line-based client over implicit TLS, plain TCP or STARTTLS,
// trusting only TestCa::shared() in addition to the system's roots.
class RawClient {
public:
    RawClient()
    {
        // Extends the default configuration rather than replacing it, and must be applied before a
        // connection starts, since the handshake uses what the socket holds then.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(TestCa::shared().caCertificate());
        _socket.setSslConfiguration(config);
    }

    bool connectTls(quint16 port)
    {
        _socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return _socket.waitForEncrypted(20000);
    }
    bool connectPlain(quint16 port)
    {
        _socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return _socket.waitForConnected(20000);
    }
    bool startTls()
    {
        // Call this only after the server's go-ahead to STARTTLS has been read. Bytes sent earlier
        // would still be plain text, and a reply still waiting would be taken for part of the
        // handshake.
        _socket.startClientEncryption();
        return _socket.waitForEncrypted(20000);
    }
    QString sslErrors() const
    {
        // Handshake errors come first and the socket's own message last, so a plain connection
        // failure or a timeout still yields some text.
        QStringList all;
        for (const QSslError& e : _socket.sslHandshakeErrors())
            all << e.errorString();
        return all.join(QStringLiteral("; ")) + _socket.errorString();
    }

    void send(const QByteArray& bytes)
    {
        _socket.write(bytes);
        // No event loop runs between these calls, so the queued bytes are pushed out now; whatever
        // the system does not take yet goes out during the next wait.
        _socket.flush();
    }

    // One line without its CRLF; an IMAP literal announced at the end of a
    // line is read into it together with the rest of the response.
    QByteArray readLine()
    {
        // With "* 1 FETCH (BODY[] {5}" on the wire, the next five bytes, say "hello", and the
        // closing ")" are joined on, giving one string for the whole response. The loop repeats
        // because the tail may announce another literal. Latin-1 maps each byte to one character,
        // so arbitrary bytes cannot upset the match. A null first line, meaning a timeout or a
        // closed connection, has no match and is returned as null.
        QByteArray line = rawLine();
        static const QRegularExpression literal(QStringLiteral("\\{(\\d+)\\}$"));
        for (auto m = literal.match(QString::fromLatin1(line)); m.hasMatch();
             m = literal.match(QString::fromLatin1(line))) {
            // rawLine() strips the CRLF after the announcement, so it is put back here; the
            // literal itself is taken by count because it may contain line ends.
            line += "\r\n" + readBytes(m.captured(1).toLongLong());
            line += rawLine();
        }
        return line;
    }

    // Sends a tagged IMAP command; returns every line up to and including the tagged one.
    QList<QByteArray> imap(const QByteArray& command)
    {
        const QByteArray tag = takeTag();
        send(tag + " " + command + "\r\n");
        return readTagged(tag);
    }
    QList<QByteArray> readTagged(const QByteArray& tag)
    {
        QList<QByteArray> lines;
        for (;;) {
            const QByteArray line = readLine();
            // Nothing more came. The caller gets the lines so far, whose last one is then not the
            // tagged reply, so a check on last() fails instead of hanging.
            if (line.isNull())
                return lines;
            lines << line;
            // The space matters: without it tag "t1" would also match a line starting with "t10".
            if (line.startsWith(tag + " "))
                return lines;
        }
    }
    // A fresh tag for a command the test writes itself.
    QByteArray takeTag() { return "t" + QByteArray::number(++_tag); }

    // One SMTP reply (all its lines) after sending `line` (nothing when empty).
    QByteArray smtp(const QByteArray& line = {})
    {
        // An empty argument serves to read the greeting, which the server sends unasked. It
        // follows that this method cannot send a blank line.
        if (!line.isEmpty())
            send(line + "\r\n");
        QByteArray reply;
        for (;;) {
            const QByteArray l = rawLine();
            if (l.isNull())
                return reply;
            reply += l + "\n";
            // A hyphen after the three-digit code means more lines follow: "250-SIZE" continues
            // and "250 DSN" ends the reply. A bare code of three characters ends it too.
            if (l.size() < 4 || l.at(3) != '-')
                return reply;
        }
    }

private:
    QByteArray rawLine()
    {
        // One read may bring several lines, so complete lines are served from the buffer before
        // the socket is waited on. The 20 seconds apply to each wait for more data, not to the
        // line as a whole, and a partial line stays in the buffer after a timeout.
        for (;;) {
            const qsizetype eol = _buffer.indexOf("\r\n");
            if (eol >= 0) {
                const QByteArray line = _buffer.left(eol);
                _buffer.remove(0, eol + 2);
                // Null is the callers' sign for a timeout or closed connection, so a blank line
                // must come back as empty but not null.
                return line.isNull() ? QByteArray("") : line;
            }
            if (!_socket.waitForReadyRead(20000))
                return {};
            _buffer += _socket.readAll();
        }
    }
    QByteArray readBytes(qint64 count)
    {
        // On a timeout or a closed connection fewer than `count` bytes are returned, with no other
        // sign of it.
        while (_buffer.size() < count && _socket.waitForReadyRead(20000))
            _buffer += _socket.readAll();
        const QByteArray out = _buffer.left(count);
        _buffer.remove(0, count);
        return out;
    }

    QSslSocket _socket;
    // Bytes received but not yet handed out. rawLine() and readBytes() both draw on it, which lets
    // readLine() switch from lines to counted bytes without losing any.
    QByteArray _buffer;
    // Incremented before use, so each client's first tag is t1 and none repeats on a connection.
    int _tag = 0;
};

// An empty list gives an empty array, so a check on the missing reply fails instead of reading
// past the list.
QByteArray last(const QList<QByteArray>& lines) { return lines.isEmpty() ? QByteArray() : lines.last(); }

QByteArray joined(const QList<QByteArray>& lines) { return lines.join('\n'); }

// Connects over imaps and reads the greeting.
void openImap(RawClient& client, const DovecotServer& server)
{
    // A failed ASSERT leaves only this helper. The caller carries on with the client, though the
    // test is already marked as failed.
    ASSERT_TRUE(client.connectTls(server.imapsPort())) << client.sslErrors().toStdString();
    // The greeting has to be consumed here, because some tests take the next line as the answer to
    // their own command.
    ASSERT_TRUE(client.readLine().startsWith("* OK"));
}

void loginImap(RawClient& client, const DovecotServer& server, const TestMailUser& user)
{
    openImap(client, server);
    // Suits ASCII credentials; quoted strings carry 7-bit text in classic IMAP, so other passwords
    // need a literal or AUTHENTICATE.
    const QByteArray reply = last(client.imap("LOGIN " + quoted(user.address) + " " + quoted(user.password)));
    ASSERT_TRUE(reply.contains(" OK ")) << reply.toStdString();
}

// ---------------------------------------------------------------- Dovecot

class HarnessDovecotTest : public ::testing::Test {
protected:
    // One server serves the whole suite and its mailboxes persist between tests. The tests that
    // count messages therefore keep to different users: bob for seeding, carol for LMTP.
    static void SetUpTestSuite() { servers.start({}, false); }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        ASSERT_TRUE(servers.dovecot) << servers.error;
    }
    DovecotServer& server() { return *servers.dovecot; }

    static inline TestMailServers servers;
};

TEST_F(HarnessDovecotTest, ImapsIsTrustedOnlyThroughTheTestCa)
{
    // Uses the default configuration without the test CA, so the handshake has to fail.
    QSslSocket untrusting;
    untrusting.connectToHostEncrypted(server().host(), server().imapsPort());
    EXPECT_FALSE(untrusting.waitForEncrypted(20000));
    // A dead server would also make the wait fail; a recorded handshake error shows that the
    // certificate was the cause.
    EXPECT_FALSE(untrusting.sslHandshakeErrors().isEmpty());

    // Both forms are tried because host verification compares the certificate with the address or
    // name that was dialled, and each has to be covered by it.
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        SCOPED_TRACE(host.toStdString());
        QSslSocket trusting;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(TestCa::shared().caCertificate());
        trusting.setSslConfiguration(config);
        trusting.connectToHostEncrypted(host, server().imapsPort());
        ASSERT_TRUE(trusting.waitForEncrypted(20000)) << trusting.errorString().toStdString();
        EXPECT_EQ(trusting.peerCertificate(), TestCa::shared().serverCertificate());
        // The chain begins with the server's own certificate and ends with its CA's, so two
        // entries mean there is no intermediate.
        EXPECT_EQ(trusting.peerCertificateChain().size(), 2);
    }
}

TEST_F(HarnessDovecotTest, PasswordLoginsSucceedOrFailAsTheServerSays)
{
    // The way the credentials travel: as quoted strings, with the password as a counted literal,
    // or inside base64. The last two can carry bytes that a quoted string may not.
    enum Method { Login, LoginLiteral, AuthPlain };
    struct Case {
        const char* name;
        Method method;
        TestMailUser user;
        bool accepted;
    };
    const TestMailUser alice = TestMailUsers::alice();
    const Case cases[] = {
        {"right password", Login, alice, true},
        {"wrong password", Login, {alice.address, QStringLiteral("not-it")}, false},
        {"unknown user", Login, {QStringLiteral("nobody@example.test"), alice.password}, false},
        {"user name in other case", Login, {QStringLiteral("Alice@Example.Test"), alice.password}, true},
        {"quote, backslash and space in the password", Login, TestMailUsers::dave(), true},
        {"non-ASCII password as a literal", LoginLiteral, TestMailUsers::erin(), true},
        {"non-ASCII password over AUTHENTICATE PLAIN", AuthPlain, TestMailUsers::erin(), true},
        {"wrong password over AUTHENTICATE PLAIN", AuthPlain, {alice.address, QStringLiteral("nope")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so no case starts on a session that an earlier one has
        // logged in.
        RawClient client;
        openImap(client, server());
        QByteArray reply;
        if (c.method == Login) {
            reply = last(client.imap("LOGIN " + quoted(c.user.address) + " " + quoted(c.user.password)));
        } else if (c.method == LoginLiteral) {
            // The literal's count is in bytes, so it is taken after the UTF-8 conversion: a
            // password of four letters with one "é" announces {5}.
            const QByteArray password = c.user.password.toUtf8();
            const QByteArray tag = client.takeTag();
            client.send(tag + " LOGIN " + quoted(c.user.address) + " {" + QByteArray::number(password.size())
                        + "}\r\n");
            // With this form of literal the server must answer "+" before the client may send the
            // bytes. The command is therefore written in two parts instead of through imap().
            ASSERT_TRUE(client.readLine().startsWith("+"));
            // The CRLF ends the LOGIN command and is not part of the announced count.
            client.send(password + "\r\n");
            reply = last(client.readTagged(tag));
        } else {
            // PLAIN is an authorization identity, the user and the password, parted by NUL bytes;
            // the first is left empty. The NULs are char values because a "\0" string literal
            // would be appended as an empty string.
            const QByteArray sasl = '\0' + c.user.address.toUtf8() + '\0' + c.user.password.toUtf8();
            reply = last(client.imap("AUTHENTICATE PLAIN " + sasl.toBase64()));
        }
        if (c.accepted) {
            EXPECT_TRUE(reply.contains(" OK ")) << reply.toStdString();
        } else {
            // NO means the server understood the command and refused it. A malformed command would
            // get BAD, so this also guards against a case that fails for the wrong reason.
            EXPECT_TRUE(reply.contains(" NO ")) << reply.toStdString();
            EXPECT_TRUE(reply.contains("Authentication failed")) << reply.toStdString();
        }
    }
}

TEST_F(HarnessDovecotTest, OAuthLoginsAreCheckedByTheIntrospectionServer)
{
    OAuthIntrospectionServer& oauth = server().oauth();
    const QString alice = TestMailUsers::alice().address;
    const QString aliceToken = oauth.issueToken(alice);
    const QString bobToken = oauth.issueToken(TestMailUsers::bob().address);
    // A separate token for alice, so that revoking it leaves aliceToken valid for the accepted
    // cases.
    const QString revoked = oauth.issueToken(alice);
    oauth.revokeToken(revoked);
    oauth.addToken(QStringLiteral("inactive-token"), alice, false);

    // The literals are split after "\x01" because a hex escape takes as many hex digits as follow:
    // "\x01auth" would swallow the "a" and yield a different byte.
    auto xoauth2 = [](const QString& user, const QString& token) {
        return "AUTHENTICATE XOAUTH2 "
               + ("user=" + user.toUtf8() + "\x01" "auth=Bearer " + token.toUtf8() + "\x01\x01").toBase64();
    };
    // OAUTHBEARER puts a header naming the user in front, then key=value pairs that each end in
    // \x01, with one more \x01 to close the list. Unlike XOAUTH2 it also names the host and port.
    auto oauthbearer = [this](const QString& user, const QString& token) {
        return "AUTHENTICATE OAUTHBEARER "
               + ("n,a=" + user.toUtf8() + ",\x01" "host=127.0.0.1\x01" "port="
                  + QByteArray::number(server().imapsPort()) + "\x01" "auth=Bearer " + token.toUtf8() + "\x01\x01")
                     .toBase64();
    };
    struct Case {
        const char* name;
        QByteArray command;
        int failureStatus;
        bool accepted;
    };
    // The commands are built here, before the loop runs, so the tokens must already exist. The
    // first and last rows send the same valid token; they differ only in the endpoint's failure
    // status.
    const Case cases[] = {
        {"XOAUTH2 with a valid token", xoauth2(alice, aliceToken), 0, true},
        {"OAUTHBEARER with a valid token", oauthbearer(alice, aliceToken), 0, true},
        {"XOAUTH2 with an unknown token", xoauth2(alice, QStringLiteral("bad-token")), 0, false},
        {"OAUTHBEARER with an unknown token", oauthbearer(alice, QStringLiteral("bad-token")), 0, false},
        {"revoked token", xoauth2(alice, revoked), 0, false},
        {"inactive token", xoauth2(alice, QStringLiteral("inactive-token")), 0, false},
        {"another user's token", xoauth2(alice, bobToken), 0, false},
        {"introspection endpoint failing", xoauth2(alice, aliceToken), 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, so none depends on what the previous one left behind; 0 is the value
        // used wherever the endpoint should answer normally.
        oauth.setFailureStatus(c.failureStatus);
        const int before = oauth.requestCount();
        RawClient client;
        openImap(client, server());
        // imap() would not do here: on a refusal the server may send a "+" challenge and wait for
        // an answer, while imap() would go on waiting for the tagged line.
        const QByteArray tag = client.takeTag();
        client.send(tag + " " + c.command + "\r\n");
        QByteArray reply = client.readLine();
        if (reply.startsWith("+")) {
            // The SASL error challenge; an empty answer ends the exchange.
            EXPECT_FALSE(c.accepted);
            client.send("\r\n");
            reply = client.readLine();
        }
        // Passes over untagged lines until the tagged result. A null line ends the loop, and the
        // check below then sees no OK.
        while (!reply.isNull() && !reply.startsWith(tag + " "))
            reply = client.readLine();
        EXPECT_EQ(reply.contains(" OK "), c.accepted) << reply.toStdString();
        // aliceToken has already been accepted by the time the failing-endpoint case uses it, so
        // an answer from a cache would show up here as an unchanged count.
        EXPECT_GT(oauth.requestCount(), before) << "the server asked the introspection endpoint";
        if (c.accepted) {
            const QByteArray select = last(client.imap("SELECT INBOX"));
            EXPECT_TRUE(select.contains(" OK ")) << select.toStdString();
        }
    }
    // The last case leaves the endpoint failing, and the other tests of the suite use the same
    // server.
    oauth.setFailureStatus(0);
}

TEST_F(HarnessDovecotTest, SeededMessagesKeepOrderFlagsAndDates)
{
    const TestMailUser bob = TestMailUsers::bob();
    const QString folder = server().userFolder(QStringLiteral("Seeded"));
    QList<SeedMessage> messages = mailseed::numberedMessages(30);
    // The first four messages each differ in one respect, and the loop further down picks them out
    // by the same indexes.
    messages[0].flags = {QStringLiteral("\\Seen")};
    messages[1].flags = {QStringLiteral("\\Flagged"), QStringLiteral("\\Answered")};
    messages[2].flags = {QStringLiteral("\\Seen"), QStringLiteral("$Forwarded")};
    messages[3].subject = QString::fromUtf8("Grüße aus Köln");
    messages[3].attachments = {{QStringLiteral("notes.txt"), QStringLiteral("text/plain"), "attached text", {}}};
    // The checks below rely on uids[i] belonging to messages[i], so the order of the returned list
    // matters as much as its length.
    const QList<quint32> uids = mailseed::appendMessages(server(), bob.address, folder, messages);
    ASSERT_EQ(uids.size(), 30);
    EXPECT_EQ(server().messageCount(bob.address, folder), 30);
    // A second batch follows the first.
    const QList<quint32> more = mailseed::appendMessages(server(), bob.address, folder, mailseed::numberedMessages(2, QStringLiteral("Later")));
    ASSERT_EQ(more.size(), 2);
    // UIDs in a mailbox only ever grow, so a later batch must start above the last UID of the
    // earlier one.
    EXPECT_GT(more.first(), uids.last());

    RawClient client;
    loginImap(client, server(), bob);
    const QList<QByteArray> select = client.imap("SELECT " + quoted(folder));
    // 30 messages from the first batch and 2 from the second.
    EXPECT_TRUE(joined(select).contains("* 32 EXISTS")) << joined(select).toStdString();
    // PEEK reads the header without setting \Seen, which a plain BODY fetch would add and so spoil
    // the flag checks.
    const QList<QByteArray> fetch =
        client.imap("UID FETCH 1:* (UID FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
    ASSERT_TRUE(last(fetch).contains(" OK ")) << joined(fetch).toStdString();

    static const QRegularExpression uidRe(QStringLiteral("UID (\\d+)"));
    static const QRegularExpression subjectRe(QStringLiteral("Subject: ([^\\r\\n]*)"));
    static const QRegularExpression flagsRe(QStringLiteral("FLAGS \\(([^)]*)\\)"));
    static const QRegularExpression dateRe(QStringLiteral("INTERNALDATE \"([^\"]*)\""));
    std::map<quint32, std::tuple<QString, QString, QString>> seen;
    // readLine() joins the header literal to its response, so one entry holds a message's UID,
    // flags, date and subject together.
    for (const QByteArray& line : fetch) {
        const QString text = QString::fromUtf8(line);
        const auto uid = uidRe.match(text);
        // Drops the tagged completion line and untagged lines that carry no UID.
        if (!line.startsWith("* ") || !uid.hasMatch())
            continue;
        seen[uid.captured(1).toUInt()] = {subjectRe.match(text).captured(1), flagsRe.match(text).captured(1),
                                          dateRe.match(text).captured(1)};
    }
    ASSERT_EQ(seen.size(), 32u);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const auto& [subject, flags, date] = seen[uids[i]];
        // A header holds ASCII only, so the subject with umlauts arrives as a base64 encoded word.
        if (i == 3)
            EXPECT_TRUE(subject.startsWith(QStringLiteral("=?UTF-8?B?"))) << subject.toStdString();
        else
            EXPECT_EQ(subject, QStringLiteral("Message %1").arg(i + 1));
        // The seeded messages are one minute apart and the minute is padded to two digits. Index 7
        // therefore has subject "Message 8" and time 09:07:00, because subjects count from 1 and
        // minutes from 0.
        EXPECT_EQ(date, QStringLiteral("01-Mar-2024 09:%1:00 +0000").arg(i, 2, 10, QLatin1Char('0')));
        const QStringList list = flags.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        EXPECT_EQ(list.contains(QStringLiteral("\\Seen")), i == 0 || i == 2) << flags.toStdString();
        EXPECT_EQ(list.contains(QStringLiteral("\\Flagged")), i == 1) << flags.toStdString();
        EXPECT_EQ(list.contains(QStringLiteral("$Forwarded")), i == 2) << flags.toStdString();
    }

    // doveadm flag changes show up to a client.
    server().addFlags(bob.address, folder, {uids[5]}, {QStringLiteral("\\Deleted")});
    server().removeFlags(bob.address, folder, {uids[0]}, {QStringLiteral("\\Seen")});
    const QByteArray flags = joined(client.imap("UID FETCH " + QByteArray::number(uids[0]) + ","
                                                + QByteArray::number(uids[5]) + " (FLAGS)"));
    EXPECT_TRUE(flags.contains("\\Deleted")) << flags.toStdString();
    // Message 0 just lost \Seen and message 5 never had it, so the word may not occur anywhere in
    // the answer.
    EXPECT_EQ(flags.count("\\Seen"), 0) << flags.toStdString();

    const QByteArray body = joined(client.imap("UID FETCH " + QByteArray::number(uids[3]) + " BODY.PEEK[]"));
    EXPECT_TRUE(body.contains("multipart/mixed")) << body.toStdString();
    EXPECT_TRUE(body.contains("filename=\"notes.txt\""));
    // The 13 bytes of text encode to 20 characters, short enough to sit on one base64 line, so no
    // line break can split the searched string.
    EXPECT_TRUE(body.contains(QByteArray("attached text").toBase64()));
}

TEST_F(HarnessDovecotTest, LmtpDeliveryAndFoldersAreVisibleOverImap)
{
    const TestMailUser carol = TestMailUsers::carol();
    SeedMessage message;
    message.to = carol.address;
    message.subject = QStringLiteral("Delivered over LMTP");
    // A line starting with a dot is the special case of the transfer: the sender doubles the dot
    // and the receiver removes one, since a lone dot ends the message.
    message.textBody = QStringLiteral(".leading dot\nsecond line");
    mailseed::deliverLmtp(server(), carol.address, mailseed::buildMessage(message));
    // Holds only while no other test of this suite delivers to carol's INBOX.
    EXPECT_EQ(server().messageCount(carol.address, QStringLiteral("INBOX")), 1);
    EXPECT_THROW(mailseed::deliverLmtp(server(), QStringLiteral("nobody@example.test"), "Subject: x\r\n\r\nx\r\n"),
                 std::runtime_error);

    // Covers a nested folder and a non-ASCII name at once.
    const QString nested = server().userFolder(QStringLiteral("Projects")) + server().separator()
                           + QString::fromUtf8("Über 2024");
    server().createFolder(carol.address, nested);
    mailseed::appendMessages(server(), carol.address, nested, mailseed::numberedMessages(3));

    RawClient client;
    loginImap(client, server(), carol);
    EXPECT_TRUE(last(client.imap("EXAMINE INBOX")).contains(" OK "));
    // The delivery above is the first message in this INBOX, so it has UID 1.
    const QByteArray fetched = joined(client.imap("UID FETCH 1 BODY.PEEK[TEXT]"));
    // The CRLF before the dot is the one readLine() puts back after the literal's announcement.
    // Matching it proves that the body starts with exactly one dot: a lost dot or a doubled one
    // would both fail.
    EXPECT_TRUE(fetched.contains("\r\n.leading dot\r\nsecond line")) << fetched.toStdString();
    // IMAP names use modified UTF-7. "Ü" is U+00DC, whose 16 bits padded to 18 split into 0, 13
    // and 48, or "ANw" in base64, written between "&" and "-". The slash and the missing prefix
    // fit the default layout only.
    const QByteArray status = joined(client.imap("STATUS \"Projects/&ANw-ber 2024\" (MESSAGES)"));
    EXPECT_TRUE(status.contains("MESSAGES 3")) << status.toStdString();
}

// ---------------------------------------------------------------- layouts

class HarnessLayoutTest : public ::testing::TestWithParam<MailServerLayout> {
protected:
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        DovecotOptions options;
        options.layout = GetParam();
        // Started for each test and not once per suite, because the layout comes from the test's
        // parameter. That is also why the servers are an ordinary member here.
        servers.start(options, false);
        ASSERT_TRUE(servers.dovecot) << servers.error;
    }
    // Also runs when SetUp() failed, so stop() has to cope with servers that did not start.
    void TearDown() override { servers.stop(); }
    TestMailServers servers;
};

TEST_P(HarnessLayoutTest, ListsSpecialUseFoldersWithTheLayoutsNamesAndSeparator)
{
    DovecotServer& server = *servers.dovecot;
    const bool standard = GetParam() == MailServerLayout::Standard;
    // Maps each folder name to the special-use attribute the server must list with it.
    const std::map<QString, QString> expected = {
        {server.folder(TestFolderRole::Drafts), QStringLiteral("\\Drafts")},
        {server.folder(TestFolderRole::Sent), QStringLiteral("\\Sent")},
        {server.folder(TestFolderRole::Trash), QStringLiteral("\\Trash")},
        {server.folder(TestFolderRole::Junk), QStringLiteral("\\Junk")},
        {server.folder(TestFolderRole::Archive), QStringLiteral("\\Archive")},
    };
    // The map above takes its names from folder(), so on its own it could not notice a wrong one.
    // These two lines pin literal names, including Junk, which differs in more than the prefix.
    EXPECT_EQ(server.folder(TestFolderRole::Sent), standard ? QStringLiteral("Sent") : QStringLiteral("INBOX.Sent"));
    EXPECT_EQ(server.folder(TestFolderRole::Junk), standard ? QStringLiteral("Junk") : QStringLiteral("INBOX.spam"));

    // Seeding resolves the layout's names too.
    const TestMailUser alice = TestMailUsers::alice();
    mailseed::appendMessages(server, alice.address, server.folder(TestFolderRole::Sent), mailseed::numberedMessages(2));

    RawClient client;
    loginImap(client, server, alice);
    const QByteArray ns = joined(client.imap("NAMESPACE"));
    // The first group is the personal namespace, given as prefix and separator; the two NILs say
    // there are no other users' and no shared namespaces.
    EXPECT_TRUE(ns.contains(standard ? "* NAMESPACE ((\"\" \"/\")) NIL NIL" : "* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL"))
        << ns.toStdString();

    // From a line such as * LIST (\HasNoChildren \Sent) "/" Sent it takes the attributes, the
    // separator and the name. The quotes round the name are optional because the server may send a
    // simple name bare.
    static const QRegularExpression listRe(QStringLiteral("^\\* LIST \\(([^)]*)\\) \"([^\"]*)\" \"?([^\"]*)\"?$"));
    std::map<QString, QStringList> listed;
    for (const QByteArray& line : client.imap("LIST \"\" \"*\"")) {
        const auto m = listRe.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        EXPECT_EQ(m.captured(2), server.separator());
        listed[m.captured(3)] = m.captured(1).split(QLatin1Char(' '));
    }
    EXPECT_TRUE(listed.count(QStringLiteral("INBOX")));
    for (const auto& [name, use] : expected) {
        SCOPED_TRACE(name.toStdString());
        // Has to come before listed[name], which would insert an empty entry for a missing folder.
        ASSERT_TRUE(listed.count(name));
        EXPECT_TRUE(listed[name].contains(use)) << listed[name].join(QLatin1Char(' ')).toStdString();
    }
    // LSUB lists subscribed folders, so this shows that Trash is subscribed as well as present.
    const QByteArray lsub = joined(client.imap("LSUB \"\" \"*\""));
    EXPECT_TRUE(lsub.contains(server.folder(TestFolderRole::Trash).toUtf8())) << lsub.toStdString();
    const QByteArray status =
        joined(client.imap("STATUS " + quoted(server.folder(TestFolderRole::Sent)) + " (MESSAGES)"));
    EXPECT_TRUE(status.contains("MESSAGES 2")) << status.toStdString();
}

INSTANTIATE_TEST_SUITE_P(HarnessLayouts, HarnessLayoutTest, ::testing::Values(MailServerLayout::Standard, MailServerLayout::InboxPrefixed),
                         [](const ::testing::TestParamInfo<MailServerLayout>& param) {
                             // Becomes the end of the test's name, so it may hold only letters and
                             // digits and must be unique. A further layout needs its own branch,
                             // or it would repeat "InboxPrefixed".
                             return param.param == MailServerLayout::Standard ? "Standard" : "InboxPrefixed";
                         });

// ---------------------------------------------------------------- Postfix

class HarnessPostfixTest : public ::testing::Test {
protected:
    // Dovecot runs alongside Postfix here, since the tests read back over IMAP what they submit
    // over SMTP.
    static void SetUpTestSuite() { servers.start({}, true); }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        ASSERT_TRUE(servers.postfix) << servers.error;
    }
    DovecotServer& dovecot() { return *servers.dovecot; }
    PostfixServer& postfix() { return *servers.postfix; }

    // Sends one message on an authenticated session; returns the final reply.
    static QByteArray sendMessage(RawClient& client, const QByteArray& from, const QList<QByteArray>& to,
                                  const QByteArray& subject)
    {
        // EXPECT is used because ASSERT needs a void function. After an unexpected reply the
        // exchange simply goes on, and the final reply shows the outcome.
        EXPECT_TRUE(client.smtp("MAIL FROM:<" + from + ">").startsWith("250"));
        for (const QByteArray& rcpt : to)
            EXPECT_TRUE(client.smtp("RCPT TO:<" + rcpt + ">").startsWith("250"));
        EXPECT_TRUE(client.smtp("DATA").startsWith("354"));
        SeedMessage m;
        m.from = QString::fromUtf8(from);
        m.to = QString::fromUtf8(to.join(", "));
        m.subject = QString::fromUtf8(subject);
        m.textBody = QStringLiteral("Sent through the harness.");
        // smtp() adds the CRLF after the dot, which completes the end-of-data line. This relies on
        // the built message ending in CRLF, and on the fixed text having no line that starts with
        // a dot, since none is doubled here.
        return client.smtp(mailseed::buildMessage(m) + ".");
    }

    // The message with this subject in the user's INBOX, over IMAP.
    QByteArray readBack(const TestMailUser& user, const QByteArray& subject)
    {
        RawClient client;
        loginImap(client, dovecot(), user);
        client.imap("SELECT INBOX");
        // SUBJECT matches substrings, and the expression below takes the first UID found, so
        // callers need subjects that do not contain one another.
        const QByteArray search = joined(client.imap("UID SEARCH SUBJECT " + quoted(QString::fromUtf8(subject))));
        static const QRegularExpression re(QStringLiteral("\\* SEARCH (\\d+)"));
        const auto m = re.match(QString::fromUtf8(search));
        // With no hit the SEARCH line has no number; the empty result then makes the caller's
        // contains() checks fail.
        if (!m.hasMatch())
            return {};
        return joined(client.imap("UID FETCH " + m.captured(1).toUtf8() + " BODY.PEEK[]"));
    }

    static inline TestMailServers servers;
};

TEST_F(HarnessPostfixTest, SubmissionOverImplicitTlsIsReadBackOverImap)
{
    const TestMailUser alice = TestMailUsers::alice();
    const TestMailUser bob = TestMailUsers::bob();
    const QString carolToken = dovecot().oauth().issueToken(TestMailUsers::carol().address);
    struct Case {
        const char* name;
        TestMailUser sender;
        // Sent one by one. AUTH LOGIN takes three steps, since the server prompts for the user and
        // then the password; the other two mechanisms fit in one.
        QList<QByteArray> auth;  // commands and continuation answers
    };
    const Case cases[] = {
        {"AUTH PLAIN", alice,
         {"AUTH PLAIN " + ('\0' + alice.address.toUtf8() + '\0' + alice.password.toUtf8()).toBase64()}},
        {"AUTH LOGIN", bob, {"AUTH LOGIN", bob.address.toUtf8().toBase64(), bob.password.toUtf8().toBase64()}},
        {"AUTH XOAUTH2", TestMailUsers::carol(),
         {"AUTH XOAUTH2 "
          + ("user=" + TestMailUsers::carol().address.toUtf8() + "\x01" "auth=Bearer " + carolToken.toUtf8()
             + "\x01\x01")
                .toBase64()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connectTls(postfix().smtpsPort())) << client.sslErrors().toStdString();
        // Reads the greeting first; otherwise every later reply would be paired with the command
        // after the one it answers.
        ASSERT_TRUE(client.smtp().startsWith("220"));
        const QByteArray ehlo = client.smtp("EHLO client.example.test");
        EXPECT_TRUE(ehlo.contains("AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER")) << ehlo.toStdString();
        QByteArray reply;
        for (const QByteArray& step : c.auth)
            reply = client.smtp(step);
        // Checks the last step's reply alone. An intermediate refusal shows here as well, because
        // the remaining steps cannot then lead to 235.
        ASSERT_TRUE(reply.startsWith("235")) << reply.toStdString();
        const QByteArray subject = QByteArray("Harness ") + c.name;
        // One recipient is a local mailbox and the other lies outside the server's domain, so the
        // 250 also shows that a logged-in sender may relay.
        const QByteArray queued = sendMessage(client, c.sender.address.toUtf8(),
                                              {"alice@example.test", "someone@elsewhere.test"}, subject);
        EXPECT_TRUE(queued.startsWith("250")) << queued.toStdString();
        client.smtp("QUIT");
    }
    // The 250 after DATA only says the message was queued. Reading back before the queue is empty
    // would race with delivery.
    ASSERT_TRUE(postfix().waitForEmptyQueue()) << postfix().log().toStdString();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every message went to alice whoever sent it, so her INBOX is searched each time and the
        // mechanism's name in the subject tells them apart.
        const QByteArray message = readBack(alice, QByteArray("Harness ") + c.name);
        EXPECT_TRUE(message.contains("Sent through the harness.")) << postfix().log().toStdString();
        EXPECT_TRUE(message.contains("From: " + c.sender.address.toUtf8()));
    }
}

TEST_F(HarnessPostfixTest, SubmissionPortNeedsStartTlsBeforeAuth)
{
    const TestMailUser bob = TestMailUsers::bob();
    RawClient client;
    ASSERT_TRUE(client.connectPlain(postfix().submissionPort()));
    ASSERT_TRUE(client.smtp().startsWith("220"));
    const QByteArray before = client.smtp("EHLO client.example.test");
    EXPECT_TRUE(before.contains("STARTTLS")) << before.toStdString();
    // Offering AUTH before encryption would invite clients to send passwords in the clear.
    EXPECT_FALSE(before.contains("AUTH")) << before.toStdString();
    // 530 is the answer to a command that needs STARTTLS first.
    EXPECT_TRUE(client.smtp("MAIL FROM:<bob@example.test>").startsWith("530"));
    ASSERT_TRUE(client.smtp("STARTTLS").startsWith("220"));
    // Must follow the 220, which is the server's signal that it now expects a handshake.
    ASSERT_TRUE(client.startTls()) << client.sslErrors().toStdString();
    // The handshake resets the SMTP session, so EHLO is repeated; the new answer may list what the
    // first one withheld, here AUTH.
    const QByteArray after = client.smtp("EHLO client.example.test");
    EXPECT_TRUE(after.contains("AUTH PLAIN LOGIN")) << after.toStdString();
    ASSERT_TRUE(client.smtp("AUTH PLAIN " + ('\0' + bob.address.toUtf8() + '\0' + bob.password.toUtf8()).toBase64())
                    .startsWith("235"));
    EXPECT_TRUE(sendMessage(client, "bob@example.test", {"bob@example.test"}, "Over STARTTLS").startsWith("250"));
    client.smtp("QUIT");
    // A count of 1 fits because the other submissions in this suite go to different recipients, so
    // bob's INBOX starts empty.
    ASSERT_TRUE(dovecot().waitForMessageCount(bob.address, QStringLiteral("INBOX"), 1)) << postfix().log().toStdString();
    EXPECT_TRUE(readBack(bob, "Over STARTTLS").contains("Sent through the harness."));
}

TEST_F(HarnessPostfixTest, RefusesWrongPasswordsAndUnauthenticatedSenders)
{
    RawClient client;
    ASSERT_TRUE(client.connectTls(postfix().smtpsPort())) << client.sslErrors().toStdString();
    ASSERT_TRUE(client.smtp().startsWith("220"));
    client.smtp("EHLO client.example.test");
    const QByteArray wrong =
        client.smtp("AUTH PLAIN " + QByteArray("\0alice@example.test\0wrong", 25).toBase64());
    EXPECT_TRUE(wrong.startsWith("535")) << wrong.toStdString();
    // Postfix by default holds back such refusals until the recipient is named, so MAIL FROM still
    // gets 250 and the 554 follows at RCPT TO.
    EXPECT_TRUE(client.smtp("MAIL FROM:<alice@example.test>").startsWith("250"));
    // Even a local recipient is refused, so without a login this port accepts no mail at all.
    const QByteArray rcpt = client.smtp("RCPT TO:<alice@example.test>");
    EXPECT_TRUE(rcpt.startsWith("554")) << rcpt.toStdString();
}

// ---------------------------------------------------------------- clean-up

TEST(HarnessCleanupTest, StoppingKillsEveryServerProcessAndRemovesTheFolders)
{
    QP_REQUIRE_REAL_MAIL_SERVERS();
    // Declared outside the block because they are needed after the servers are gone.
    QString dovecotRoot, postfixRoot;
    qint64 dovecotGroup = 0, postfixGroup = 0;
    quint16 imaps = 0, smtps = 0;
    {
        // Leaving the block destroys these in reverse order: first the clients, then Postfix, and
        // last the Dovecot it was built on.
        DovecotServer dovecot;
        PostfixServer postfix(dovecot);
        // Make the servers fork workers that must go too.
        RawClient imap;
        loginImap(imap, dovecot, TestMailUsers::alice());
        RawClient smtp;
        ASSERT_TRUE(smtp.connectTls(postfix.smtpsPort()));
        ASSERT_TRUE(smtp.smtp().startsWith("220"));
        dovecotRoot = dovecot.rootDir();
        postfixRoot = postfix.rootDir();
        // The process id doubles as the group id below, which holds because each server's main
        // process leads a group of its own.
        dovecotGroup = dovecot.processId();
        postfixGroup = postfix.processId();
        imaps = dovecot.imapsPort();
        smtps = postfix.smtpsPort();
        // More than one means workers exist besides the main process. Without this, the zero
        // expected after the block could hold without any worker having been stopped.
        ASSERT_GT(mailharness::liveProcessesInGroup(dovecotGroup), 1);
        ASSERT_GT(mailharness::liveProcessesInGroup(postfixGroup), 1);
    }
    EXPECT_FALSE(QDir(dovecotRoot).exists());
    EXPECT_FALSE(QDir(postfixRoot).exists());
    EXPECT_EQ(mailharness::liveProcessesInGroup(dovecotGroup), 0) << "a Dovecot process survived";
    EXPECT_EQ(mailharness::liveProcessesInGroup(postfixGroup), 0) << "a Postfix process survived";
    // A process that had left its group would escape the counts above, but would still answer on
    // its port if it kept the listening socket.
    for (quint16 port : {imaps, smtps}) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        EXPECT_FALSE(socket.waitForConnected(2000)) << port;
    }
}

}  // namespace
