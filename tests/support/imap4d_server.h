#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// GNU Mailutils imap4d for the run: a second real IMAP server beside Dovecot,
// one that offers neither MOVE nor UIDPLUS. Implicit TLS on a free loopback
// port with the test CA's certificate; one account, gina@example.test, whose
// password holds a "~" (a character some servers refuse in an atom), with a
// maildir INBOX. Stopped when destroyed.
class Imap4dServer {
public:
    // Empty when imap4d can run here, else why not.
    static QString unavailableReason();

    Imap4dServer();  // throws std::runtime_error when it does not come up
    ~Imap4dServer();
    Imap4dServer(const Imap4dServer&) = delete;
    Imap4dServer& operator=(const Imap4dServer&) = delete;

    quint16 port() const { return _port; }
    static QString address() { return QStringLiteral("gina@example.test"); }
    static QString password() { return QStringLiteral("pw~tilde-7"); }

    // Puts a message into the INBOX, unread.
    void deliver(const QByteArray& message);
    // Messages in the INBOX (read or not).
    int inboxCount() const;

private:
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<QProcess> _process;
    QString _mailbox;
    quint16 _port = 0;
    int _delivered = 0;
};
