#pragma once

#include "data/accounts/mail_account.h"
#include "data/accounts/microsoft_imap_phase.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/mail_item.h"
#include "data/mail/mail_records.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

// The two SASL mechanisms of an OAuth login over IMAP, in this order.
enum class ImapOAuthMechanism { xoauth2, oauthBearer };

// "ImapOAuthMechanism.xoauth2", "ImapOAuthMechanism.oauthBearer".
QString toString(ImapOAuthMechanism mechanism);

// Yahoo's IMAP host (trimmed, any case) gets OAUTHBEARER and must announce
// AUTH=OAUTHBEARER, else StateError "Yahoo IMAP did not advertise OAUTHBEARER.";
// every other host gets XOAUTH2 whatever it announces. `capabilities` are the
// names announced before login. Without `yahooImapHost` the Yahoo preset's host
// is used.
ImapOAuthMechanism imapOAuthMechanismFor(const QString& imapHost, const QList<QByteArray>& capabilities);
ImapOAuthMechanism imapOAuthMechanismFor(const QString& imapHost, const QList<QByteArray>& capabilities,
                                         const QString& yahooImapHost);

// A fresh OAuth access token for an account's IMAP login.
using MailAccessTokenSource = std::function<QCoro::Task<QString>(MailAccount account)>;

struct CpanelMailServiceOptions {
    // 20 s TCP+TLS, 20 s greeting, 25 s per response, 3 s LOGOUT, 3 s disconnect.
    ImapLimits imapLimits{};
    // Empty: a source that fails with StateError "OAuth sign-in is not available yet".
    MailAccessTokenSource accessTokenSource{};
    // Empty: the Yahoo provider preset's IMAP host (tests point it at loopback).
    QString yahooImapHost{};
};

// The one mail service. It keeps nothing between calls: every operation takes
// the account it works for, opens its own connection, and closes it in every
// outcome before its result or failure is passed on. Concurrent calls use
// separate connections. Graph accounts are refused with a StateError until the
// Graph mail paths exist.
class CpanelMailService {
public:
    CpanelMailService();
    explicit CpanelMailService(CpanelMailServiceOptions options);

    // At most pageCount messages, newest first, after skipping the `offset`
    // newest, with the folder's message count. Fetching never marks read.
    // ArgumentError "Page count must be positive and offset nonnegative." before
    // any network access.
    QCoro::Task<MailFetchPage> fetchFolderPage(MailAccount account, QString folderPath, int pageCount,
                                               int offset = 0) const;
    QCoro::Task<QList<MailItem>> fetchFolder(MailAccount account, QString folderPath, int count) const;
    // The newest inbox message, or none.
    QCoro::Task<QList<MailItem>> fetchInbox(MailAccount account) const;

    // SELECT INBOX, then SEARCH UNSEEN.
    QCoro::Task<InboxSnapshot> readInboxSnapshot(MailAccount account) const;

    // Every mailbox at every depth, paths exactly as listed, merged by role.
    QCoro::Task<QList<MailFolder>> listFolders(MailAccount account) const;
    // A top-level folder (inside the personal namespace's prefix, e.g.
    // "INBOX." on hosted servers). MailConnectionException "Enter a valid folder
    // name." before any network access for an empty name or one holding / or \.
    QCoro::Task<void> createFolder(MailAccount account, QString name) const;

    // The short reason of one failed connection attempt, as the contact
    // sentence lists it. Keywords are matched on the failure alone: `address`
    // ("host:port", as the client writes it into its texts) is taken out
    // first, since a host name may hold any of them ("lookup.example.net").
    static QString _describeConnectionFailure(std::exception_ptr failure, const QString& address = {});

private:
    struct ClientDeleter {
        void operator()(ImapClient* client) const;
    };
    using ClientHandle = std::unique_ptr<ImapClient, ClientDeleter>;

    // One connected, logged-in connection, owned by the operation that opened it.
    struct ImapSession {
        ClientHandle client;
    };

    struct LoginOptions {
        std::optional<QString> oauthAccessToken{};  // given: no token request
        std::function<void(MicrosoftImapPhase)> onMicrosoftImapPhase{};
    };

    QCoro::Task<ImapSession> _connectAndLogin(MailAccount account) const;
    QCoro::Task<ImapSession> _connectAndLogin(MailAccount account, LoginOptions options) const;
    static QCoro::Task<void> _connectImap(ImapClient* client, QString host, int port);
    static QCoro::Task<void> _closeImap(ImapClient* client);
    static QCoro::Task<void> _disconnectImap(ImapClient* client);
    static bool _isTlsFailure(std::exception_ptr failure);

    // The frame of every IMAP operation: log in, run `commands` on the client,
    // close, then return the result or rethrow the failure unchanged.
    template <class Commands>
    auto _withImapSession(MailAccount account, Commands commands) const
        -> decltype(commands(std::declval<ImapClient&>()));

    QCoro::Task<MailFetchPage> _imapFetchFolderPage(MailAccount account, QString folderPath, int pageCount,
                                                    int offset) const;
    static void _refuseGraph(const MailAccount& account);

    CpanelMailServiceOptions _options;
};
