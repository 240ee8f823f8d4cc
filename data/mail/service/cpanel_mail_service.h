#pragma once

#include "data/accounts/mail_account.h"
#include "data/accounts/microsoft_graph_client.h"
#include "data/accounts/microsoft_imap_phase.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/mime/outgoing_mail_message.h"
#include "data/mail/mime/received_mail_attachments.h"
#include "data/mail/records/mail_deletion.h"
#include "data/mail/records/mail_item.h"
#include "data/mail/records/mail_records.h"
#include "data/mail/records/mail_send_records.h"
#include "data/mail/records/mail_server_search_query.h"
#include "data/mail/records/mail_verify_options.h"
#include "data/mail/smtp/smtp_client.h"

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
// A new access token after a server refused `refusedToken` of the source.
using MailAccessTokenRenewal = std::function<QCoro::Task<QString>(MailAccount account, QString refusedToken)>;

struct CpanelMailServiceOptions {
    // 20 s TCP+TLS, 20 s greeting, 25 s per response, 3 s LOGOUT, 3 s disconnect.
    ImapLimits imapLimits{};
    // 20 s TCP+TLS, 20 s greeting, 25 s per later step, 3 s QUIT, 3 s disconnect.
    SmtpLimits smtpLimits{};
    // Empty: the account's stored OAuth session (OAuthMailAuth::tokenFor, "legacy").
    MailAccessTokenSource accessTokenSource{};
    // A login whose token from the source is refused gets one more try with
    // the renewed token. Empty with the default source: the stored session's
    // renewal (OAuthMailAuth::renewRefusedToken); empty with a source of the
    // caller's: no second try.
    MailAccessTokenRenewal accessTokenRenewal{};
    // Empty: the Yahoo provider preset's IMAP host (tests point it at loopback).
    QString yahooImapHost{};
    // Empty: the account's stored OAuth session for Graph (OAuthMailAuth::tokenFor,
    // "microsoft_graph_v1").
    MailAccessTokenSource graphAccessTokenSource{};
    // As accessTokenRenewal, for a Graph request answered 401.
    MailAccessTokenRenewal graphAccessTokenRenewal{};
    // 20 s to connect, 30 s for the head and between chunks, 24 MiB per reply.
    MicrosoftGraphLimits graphLimits{};
};

// The one mail service. It keeps nothing between calls: every operation takes
// the account it works for, opens its own connection, and closes it in every
// outcome before its result or failure is passed on. Concurrent calls use
// separate connections. An account on the "microsoft_graph_v1" transport goes
// through Microsoft Graph instead, with one Graph client per call.
class CpanelMailService {
public:
    CpanelMailService();
    explicit CpanelMailService(CpanelMailServiceOptions options);

    // At most pageCount messages, newest first, after skipping the `offset`
    // newest, with the folder's message count. Fetching never marks read.
    // ArgumentError "Page count must be positive and offset nonnegative." before
    // any network access; on Graph "Page count must be 1–100 and offset
    // nonnegative.".
    QCoro::Task<MailFetchPage> fetchFolderPage(MailAccount account, QString folderPath, int pageCount,
                                               int offset = 0) const;
    QCoro::Task<QList<MailItem>> fetchFolder(MailAccount account, QString folderPath, int count) const;
    // The newest inbox message, or none.
    QCoro::Task<QList<MailItem>> fetchInbox(MailAccount account) const;

    // SELECT INBOX, then SEARCH UNSEEN (and STATUS UIDNEXT when the SELECT
    // gave none); on Graph the inbox's counts, no UID values.
    QCoro::Task<InboxSnapshot> readInboxSnapshot(MailAccount account) const;

    // Every mailbox at every depth, paths exactly as listed, merged by role. On
    // Graph the paths are folder ids and only the top level is merged.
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

    CpanelMailServiceOptions _options;

    // ---- message actions, server search and received attachments ----
public:
    // Every action first proves the record still names the same message: its
    // folder's UIDVALIDITY is unchanged and its UID still exists. Refused
    // records get MailConnectionException "Refresh this message before applying
    // an action." (no UID; nothing is opened) or "This message changed on the
    // server. Refresh the folder before modifying or moving it.".
    QCoro::Task<void> setRead(MailAccount account, MailItem item, bool read) const;
    QCoro::Task<void> setStarred(MailAccount account, MailItem item, bool starred) const;
    // UID MOVE; on a server without MOVE but with UIDPLUS a copy, then the
    // original flagged \Deleted and expunged by its UID alone. Without either, a
    // MailConnectionException before anything changes.
    QCoro::Task<void> moveMessage(MailAccount account, MailItem item, QString targetFolderPath) const;

    // Moves the messages to the Trash folder (findTrashMailFolder), or removes
    // them for good when they are in it or there is none; only their own UIDs
    // are expunged. Records without UID or UIDVALIDITY, and records of a folder
    // renumbered since, are matched again against the folder's 150 newest
    // messages; what matches no single one is left out. Gives the number
    // processed: deleted, moved, or confirmed gone (each reported to
    // onDeleted). Moving needs MOVE or UIDPLUS, removing UIDPLUS, checked
    // before anything changes.
    QCoro::Task<int> deleteMessages(MailAccount account, QList<MailItem> items, MailDeletedCallback onDeleted = {},
                                    MailDeletionProgress onProgress = {}) const;
    // Removes every message of a verified Trash folder for good, in batches of
    // 50, flagging and expunging inside that folder only. MailConnectionException
    // "Empty Trash can only operate on a verified Trash folder." before any
    // connection unless the path's last level is a Trash name, and unless the
    // listed folder is a Trash (isTrashMailFolder); "Trash folder not found on
    // the server." when a Trash path is not listed, and the batch failures of
    // emptyTrashInBatches. On Graph only the Deleted Items folder qualifies.
    QCoro::Task<int> emptyTrash(MailAccount account, QString trashPath, MailDeletedCallback onDeleted,
                                MailDeletionProgress onProgress) const;

    // One page of 20 matches, newest first, without bodies. ArgumentError
    // "Search page size must be between 1 and 30." for a negative offset;
    // FormatException for a bad folder path or filter (before connecting) and
    // "Too many search matches. Add a date, sender or subject filter." over
    // 100,000 matches.
    QCoro::Task<MailServerSearchPageResult> searchFolderPage(MailAccount account, QString folderPath,
                                                             MailServerSearchQuery query, int offset) const;
    // The whole message of a match (at most 8 MiB), left unread on the server.
    QCoro::Task<MailItem> openSearchedMail(MailAccount account, MailItem match) const;

    // The whole message again, checked against the mailbox and at most 24 MiB,
    // with the download capped while it is read; left unread on the server.
    QCoro::Task<ReceivedMailMessage> fetchSafeAttachmentMessage(MailAccount account, MailItem item) const;

private:
    struct DeletionRun;
    struct DeletionGroup;
    using UidAction = std::function<QCoro::Task<void>(ImapClient& client, ImapSequenceSet uid)>;

    QCoro::Task<void> _withUid(MailAccount account, MailItem item, UidAction action) const;
    static QCoro::Task<bool> _uidExists(ImapClient& client, quint32 uid);
    // Deletion of deleteMessages (moveToTrash) and of Empty Trash (in place).
    QCoro::Task<int> _imapDeleteMessages(MailAccount account, QList<MailItem> items, bool moveToTrash,
                                         MailDeletedCallback onDeleted, MailDeletionProgress onProgress) const;
    // One session over the groups; gives the records whose folder was renumbered.
    QCoro::Task<QList<MailItem>> _imapDeleteGroups(MailAccount account, QList<DeletionGroup> groups,
                                                   std::optional<QString> trashPath,
                                                   std::shared_ptr<DeletionRun> run) const;
    // ---- sending and account verification ----
public:
    // Sends a plain-text message (with an HTML alternative) from the account's
    // address. Before anything is opened: MailConnectionException "Attachments
    // exceed the 20 MB total size limit." past 20 MiB in all, and the
    // recipient parser's sentence as a MailConnectionException. Over SMTP the
    // connection stays open while the copy goes to the Sent folder; a failure
    // after the submission is an outcome, not an error. A time-out or a lost
    // connection during the submission is MailDeliveryUncertainException.
    QCoro::Task<MailSendOutcome> send(MailAccount account, QString body, QString subject, QString to,
                                      MailSendOptions options = {}) const;

    // Logs in to the mailbox, opens the inbox and, unless told not to, logs in
    // to the outgoing server; returns the account as it is to be stored. Nothing
    // is sent or stored.
    QCoro::Task<MailAccount> verify(MailAccount account, MailVerifyOptions options = {}) const;

private:
    struct SmtpClientDeleter {
        void operator()(SmtpClient* client) const;
    };
    using SmtpHandle = std::unique_ptr<SmtpClient, SmtpClientDeleter>;
    // The sentences of one operation's SMTP failures; send and verify word them differently.
    struct SmtpFailureTexts {
        QString refusedStartTls;
        QString noPasswordMechanism;
        QString noXOAuth2;
        QString loginRejected;
    };

    // Connects, EHLO (STARTTLS and EHLO again where the account asks for it) and
    // logs in. A failed connection is "Could not reach a secure SMTP server. ..."
    // with `wrapConnectFailure`, else passed on; later failures close first.
    QCoro::Task<SmtpHandle> _openSmtp(MailAccount account, std::optional<QString> accessToken, SmtpFailureTexts texts,
                                      bool wrapConnectFailure) const;
    // The step within SmtpLimits::step, counted again from each of the
    // client's messageProgress() (while a message is written); past it the
    // client is disconnected and the step fails with TimeoutException.
    static QCoro::Task<SmtpReply> _withSmtpTimeout(SmtpClient* client, std::function<QCoro::Task<SmtpReply>()> step);
    static QCoro::Task<void> _closeSmtp(SmtpClient* client);
    QCoro::Task<void> _verifySmtpConfiguration(MailAccount account, std::optional<QString> accessToken) const;
    QCoro::Task<MailSendOutcome> _smtpSend(MailAccount account, OutgoingMailContent content) const;
    QCoro::Task<MailSendOutcome> _saveSentCopy(MailAccount account, QByteArray message) const;

    // ---- Microsoft Graph ----
public:
    // What one read of a Graph collection does with its pages: `onPage` sees
    // every reply before its elements, `take` each JSON-object element of its
    // "value" in order and says whether it wants more.
    struct GraphCollectionReader {
        std::function<void(const Json& page)> onPage{};
        std::function<bool(const Json& element)> take;
    };

    // "inbox" for INBOX in any letter case, else the path unchanged.
    static QString _graphFolderId(const QString& folderPath);
    // URI component encoding, for ids and folder ids inside request paths.
    static QString _graphSegment(const QString& text);
    // "/me/messages/" and the encoded id.
    static QString _graphMessagePath(const QString& remoteId);
    // The record of a Graph message object. TypeError when a text field holds
    // another JSON type.
    static MailItem _graphMailItem(const Json& message, const MailAccount& account, const QString& folderId);
    // Reads `path` and then every "@odata.nextLink" until `take` has enough.
    // MicrosoftGraphException "pagination_limit" for a link seen before or a
    // 201st request, "invalid_collection" when "value" is not a list,
    // "invalid_pagination" for a link that is not text, "result_limit" past
    // 10,000 elements.
    static QCoro::Task<void> _graphReadCollection(MicrosoftGraphClient client, QString path,
                                                  GraphCollectionReader reader);
    // Every JSON-object element of the collection.
    static QCoro::Task<QList<Json>> _graphCollection(MicrosoftGraphClient client, QString path);

private:
    // The account's Graph client, its token from the account's OAuth session.
    MicrosoftGraphClient _graph(const MailAccount& account) const;
    MailAccessTokenSource _graphTokenSource() const;
    QCoro::Task<MailFetchPage> _graphFetchFolderPage(MailAccount account, QString folderPath, int pageCount,
                                                     int offset) const;
    QCoro::Task<InboxSnapshot> _graphReadInboxSnapshot(MailAccount account) const;
    QCoro::Task<QList<MailFolder>> _graphListFolders(MailAccount account) const;
    QCoro::Task<void> _graphCreateFolder(MailAccount account, QString name) const;
    QCoro::Task<void> _graphPatchMessage(MailAccount account, MailItem item, Json body) const;
    QCoro::Task<void> _graphMoveMessage(MailAccount account, MailItem item, QString targetFolderPath) const;
    // MicrosoftGraphException "trash_unavailable" without a usable id.
    static QCoro::Task<QString> _graphDeletedItemsId(MicrosoftGraphClient client);
    QCoro::Task<int> _graphDeleteMessages(MailAccount account, QList<MailItem> items, MailDeletedCallback onDeleted,
                                          MailDeletionProgress onProgress) const;
    QCoro::Task<int> _graphEmptyTrash(MailAccount account, QString trashPath, MailDeletedCallback onDeleted,
                                      MailDeletionProgress onProgress) const;
    QCoro::Task<MailServerSearchPageResult> _graphSearchFolderPage(MailAccount account, QString folderPath,
                                                                   MailServerSearchQuery query, int offset) const;
    QCoro::Task<MailItem> _graphOpenSearchedMail(MailAccount account, MailItem match) const;
    QCoro::Task<ReceivedMailMessage> _graphFetchSafeAttachmentMessage(MailAccount account, MailItem item) const;
    QCoro::Task<MailSendOutcome> _graphSend(MailAccount account, OutgoingMailContent content,
                                            std::optional<QString> replyToRemoteId,
                                            std::optional<QString> forwardOfRemoteId) const;
    // The draft path of a Graph send: creates the draft (a reply or forward
    // when a source is given), adds the attachments, sends it; the status of
    // the send request.
    static QCoro::Task<int> _graphSendLargeDraft(MicrosoftGraphClient client, QList<OutgoingMailAttachment> attachments,
                                                 std::optional<QString> forwardOfRemoteId, QString htmlAlternative,
                                                 MailRecipientGroups recipients,
                                                 std::optional<QString> replyToRemoteId, bool requestReadReceipt,
                                                 QString subject);
    QCoro::Task<MailAccount> _graphVerify(MailAccount account, MailVerifyOptions options) const;
};
