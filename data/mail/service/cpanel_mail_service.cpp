#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/cpanel_mail_service_session.h"

#include "core/async.h"
#include "core/worker.h"
#include "core/errors.h"
#include "data/accounts/mail_provider_presets.h"
#include "data/accounts/oauth_mail_auth.h"
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_renumbering.h"
#include "data/mail/imap/imap_tokenizer.h"
#include "data/mail/imap/imap_utf7.h"
#include "data/mail/mime/mail_header_date.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/mime_skeleton.h"
#include "data/mail/records/mail_folder_roles.h"
#include "data/mail/records/mail_inbox_status.h"
#include "data/mail/records/mail_presentation.h"
#include "data/mail/service/mail_fetch_guard.h"
#include "data/mail/service/mail_page_mapping.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <utility>

namespace {

const QString kNonImapTransport =
    QStringLiteral("This mailbox uses a non-IMAP transport and cannot be connected to IMAP.");
const QByteArray kPageItems = QByteArrayLiteral("(UID FLAGS INTERNALDATE BODY.PEEK[])");

QCoro::Task<QString> storedAccessToken(MailAccount account)
{
    return OAuthMailAuth::tokenFor(account.email(), OAuthSession::legacyResource());
}

QCoro::Task<QString> renewedStoredAccessToken(MailAccount account, QString refusedToken)
{
    return OAuthMailAuth::renewRefusedToken(account.email(), OAuthSession::legacyResource(), std::move(refusedToken));
}

// The server turned the token down (NO), as opposed to a broken exchange.
bool refusedToken(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ImapException& error) {
        return error.status() == ImapStatus::no;
    } catch (...) {
        return false;
    }
}

QString yahooPresetImapHost()
{
    const auto preset = mailProviderPresetById(QStringLiteral("yahoo"));
    return preset ? preset->imapHost : QString();
}

// The personal namespace's prefix and delimiter from a NAMESPACE response
// ("* NAMESPACE (("INBOX." ".")) NIL NIL"); none when it has no personal one.
struct PersonalNamespace {
    QString prefix;
    std::optional<char> delimiter;
};

std::optional<PersonalNamespace> parsePersonalNamespace(const QByteArray& raw)
{
    try {
        ImapCursor cursor(raw);
        imap_token::expect(cursor, '*');
        imap_token::expectSpace(cursor);
        if (!imap_token::consumeWord(cursor, "NAMESPACE"))
            return std::nullopt;
        imap_token::expectSpace(cursor);
        const ImapValue personal = imap_token::readValue(cursor);
        if (!personal.isList() || personal.items.empty() || !personal.items.front().isList())
            return std::nullopt;
        const ImapValue& first = personal.items.front();
        if (first.items.empty() || !first.items[0].nstring())
            return std::nullopt;
        PersonalNamespace result;
        result.prefix = imapPathFromWire(*first.items[0].nstring());
        if (first.items.size() > 1) {
            if (const auto delimiter = first.items[1].nstring(); delimiter && delimiter->size() == 1)
                result.delimiter = delimiter->at(0);
        }
        return result;
    } catch (const ImapProtocolError&) {
        return std::nullopt;
    }
}

QCoro::Task<PersonalNamespace> readPersonalNamespace(ImapClient& client)
{
    PersonalNamespace found;
    if (!client.hasCapability("NAMESPACE"))
        co_return found;
    const ImapCommandResult result = co_await client.execute(ImapCommandBuilder("NAMESPACE"));
    for (const ImapResponse& response : result.untagged) {
        const auto* unknown = std::get_if<ImapUnknownResponse>(&response);
        if (!unknown || unknown->name != "NAMESPACE")
            continue;
        if (auto personal = parsePersonalNamespace(unknown->raw))
            found = std::move(*personal);
        break;
    }
    co_return found;
}

// A page may read past this many times the literal cap of messages too large
// to hold (each then listed from its parts), in all its commands together: a
// server cannot stretch a page without end, and no real folder's newest page
// comes near it.
constexpr qint64 kPageReadPastCaps = 16;

const QString kPageTooLarge = QStringLiteral("Messages in this folder are too large to load.");

// What a page may still read past, and its messages' numbers now: each of
// its commands is told of the EXPUNGE responses that renumber them.
struct PageReadPast {
    qint64 left = 0;
    ImapRenumbering numbers;
};

std::shared_ptr<PageReadPast> pageReadPast(const ImapClient& client, ImapPageWindow window)
{
    return std::make_shared<PageReadPast>(
        PageReadPast{kPageReadPastCaps * client.limits().maxLiteralBytes,
                     ImapRenumbering(static_cast<quint32>(window.start), static_cast<quint32>(window.end))});
}

ImapFetchStream readPastStream(const std::shared_ptr<PageReadPast>& allowance)
{
    ImapFetchStream stream;
    stream.readPastBytes = std::max<qint64>(allowance->left, 0);
    stream.onExpunge = [allowance](quint32 sequence) { allowance->numbers.expunge(sequence); };
    return stream;
}

// What a command read past comes off the page's allowance.
void drawReadPast(PageReadPast& allowance, const QList<ImapMessageData>& fetched)
{
    for (const ImapMessageData& message : fetched)
        allowance.left -= message.bytesReadPast;
}

// The one message of a FETCH by its sequence number, and of the same UID when
// the page knew it.
const ImapMessageData* sameMessage(const QList<ImapMessageData>& fetched, const ImapMessageData& page)
{
    for (const ImapMessageData& message : fetched) {
        if (message.sequence == page.sequence && (!page.uid || !message.uid || message.uid == page.uid))
            return &message;
    }
    return nullptr;
}

// Where the records of a page go.
struct PageFolder {
    QString email;
    QString path;
    std::optional<qint64> uidValidity;
};

// One FETCH of a message listed apart: its data, if the server sent any, each
// literal of it held to `keep` bytes however much the server sends. `page` is
// numbered as the page's FETCH began; none once it is gone.
QCoro::Task<std::optional<ImapMessageData>> fetchApart(ImapClient& client, ImapMessageData page, QByteArray items,
                                                       qint64 keep, std::shared_ptr<PageReadPast> allowance)
{
    const std::optional<quint32> now = allowance->numbers.current(page.sequence);
    if (!now)
        co_return std::nullopt;
    page.sequence = *now;
    ImapFetchStream stream = readPastStream(allowance);
    stream.keepOfEachLiteral = keep;
    QList<ImapMessageData> fetched =
        co_await client.fetch(ImapSequenceSet::single(page.sequence), items, std::move(stream));
    drawReadPast(*allowance, fetched);
    const ImapMessageData* same = sameMessage(fetched, page);
    // Moved out, not copied: a structure may be thousands of parts.
    co_return same ? std::make_optional(std::move(fetched[same - fetched.constData()])) : std::nullopt;
}

// The bytes of BODY[section]<origin> as the server sent them.
std::optional<QByteArray> sectionFrom(const ImapMessageData& data, const QByteArray& section, qint64 origin)
{
    for (const ImapFetchSection& sent : data.sections) {
        if (sent.section == section.toUpper() && sent.origin == quint64(origin))
            return sent.data;
    }
    return std::nullopt;
}

// The FETCH items of one message's text parts: each at most as far as the
// record keeps of it, and together within the cap, as one message's sections
// in one command must be.
QByteArray textItems(const QList<TextPartApart>& parts, qint64 share)
{
    QByteArray items = "(";
    for (const TextPartApart& part : parts)
        items += (items.size() > 1 ? " BODY.PEEK[" : "BODY.PEEK[") + part.section + "]<0."
                 + QByteArray::number(std::min(part.bytes, share)) + '>';
    return items + ')';
}

// A message over the literal cap, listed from its header, its structure and
// the text parts the mapping reads, each fetched apart and only as far as the
// record keeps of it; the skeleton is built and mapped on a worker. A message
// whose own text reads blank is read on into the message it encloses, as the
// mapping does, one more fetch at a time.
QCoro::Task<MailItem> fetchMessageApart(ImapClient& client, ImapMessageData page, PageFolder folder,
                                        std::shared_ptr<PageReadPast> allowance)
{
    MessageApart message;
    message.page = fetchedMimeMessageFrom(page);
    const QByteArray header = "BODY.PEEK[HEADER]<0." + QByteArray::number(kMaxHeaderBytesApart) + '>';
    std::optional<ImapMessageData> head =
        co_await fetchApart(client, page, "(UID BODYSTRUCTURE " + header + ')', kMaxHeaderBytesApart, allowance);
    // Read past whole, a structure of too many parts with it: the header alone.
    if (head && head->bytesReadPast > 0 && !head->bodyStructure)
        head = co_await fetchApart(client, page, "(UID " + header + ')', kMaxHeaderBytesApart, allowance);
    if (head) {
        message.header = head->section("HEADER").value_or(QByteArray());
        if (head->bodyStructure)
            message.structure = std::make_shared<const ImapBodyPart>(std::move(*head->bodyStructure));
    }
    message.headerComplete = message.header.size() < kMaxHeaderBytesApart;

    const QList<QList<TextPartApart>> levels =
        message.structure ? textPartsApart(*message.structure) : QList<QList<TextPartApart>>();
    const auto hasParts = [](const QList<TextPartApart>& level) { return !level.isEmpty(); };
    const auto map = [folder](MessageApart apart) {
        return runOnWorker([apart = std::move(apart), folder] {
            return mapMessageApart(apart, folder.email, folder.path, folder.uidValidity);
        });
    };
    auto next = std::find_if(levels.begin(), levels.end(), hasParts);
    while (true) {
        // The HTML part the record's text is read from, when there is no plain text.
        std::optional<TextPartApart> htmlOnly;
        if (next != levels.end()) {
            const QList<TextPartApart>& parts = *next;
            const qint64 share = std::max<qint64>(client.limits().maxLiteralBytes / parts.size(), 1);
            qint64 keep = 0;
            for (const TextPartApart& part : parts)
                keep = std::max(keep, std::min(part.bytes, share));
            const std::optional<ImapMessageData> text =
                co_await fetchApart(client, page, textItems(parts, share), keep, allowance);
            message.htmlCut = false;
            bool plainText = false;
            for (const TextPartApart& part : parts) {
                const std::optional<QByteArray> content = text ? text->section(part.section) : std::nullopt;
                if (!content)
                    continue;
                if (part.html) {
                    message.htmlCut = content->size() >= std::min(part.bytes, share);
                    message.htmlPartId = part.partId;
                    htmlOnly = part;
                } else {
                    plainText = !content->trimmed().isEmpty();
                }
                message.contents.insert(part.partId, *content);
            }
            if (plainText)
                htmlOnly.reset();
            next = std::find_if(next + 1, levels.end(), hasParts);
        }
        MailItem item = co_await map(message);
        // Markup gives no text: HTML cut before the record's text was reached
        // is fetched on, in steps that double what came, until it is reached
        // or the part ends, within the literal cap and the page's allowance.
        while (htmlOnly && message.htmlCut && item.body().size() < kMaxStoredBodyLength - 1) {
            const qint64 offset = message.contents.value(htmlOnly->partId).size();
            const qint64 step = std::min({offset, client.limits().maxLiteralBytes - offset, allowance->left});
            if (step <= 0)
                break;
            allowance->left -= step;
            const std::optional<ImapMessageData> more = co_await fetchApart(
                client, page,
                "(BODY.PEEK[" + htmlOnly->section + "]<" + QByteArray::number(offset) + '.' + QByteArray::number(step)
                    + ">)",
                step, allowance);
            const std::optional<QByteArray> rest = more ? sectionFrom(*more, htmlOnly->section, offset) : std::nullopt;
            if (!rest)
                break;
            message.contents[htmlOnly->partId] += rest->left(step);
            message.htmlCut = rest->size() >= step;
            item = co_await map(message);
        }
        if (next == levels.end() || !item.body().isEmpty() || !item.htmlBody().isEmpty())
            co_return item;
    }
}

// A message is handed to the mapping as soon as its text came, with the items
// that came by then. Those that come later (in a second round, or changed by
// another session meanwhile) are the record's all the same: the last flags
// sent, and the UID and INTERNALDATE where they were missing, read as the
// mapping reads them. An item that never came stays empty.
MailItem withFinalItems(const MailItem& item, const ImapMessageData& data)
{
    const bool uid = !item.uid() && data.uid;
    const std::optional<DateTime> internal = !item.sentAt() && data.internalDate
                                                 ? parseImapInternalDate(QString::fromLatin1(*data.internalDate))
                                                 : std::nullopt;
    MailItem result = item;
    if (uid || internal) {
        MailItem::Fields fields = item.fields();
        if (uid)
            fields.uid = static_cast<qint64>(*data.uid);
        if (internal) {
            fields.sentAt = internal->toUtc();  // records keep UTC
            fields.time = formatMailTimestamp(fields.sentAt);
        }
        result = MailItem(std::move(fields));
    }
    if (!data.flags)
        return result;
    const bool unread = !data.hasFlag("\\Seen");
    const bool starred = data.hasFlag("\\Flagged");
    return unread == result.unread() && starred == result.starred() ? result : result.copyWith(starred, unread);
}

// FETCH of one page, its messages mapped as each arrives (at most a backlog of
// raw bytes waits), those too large to hold listed from their parts. Newest first.
QCoro::Task<QList<MailItem>> fetchMappedPage(ImapClient& client, ImapPageWindow window, QString email, QString path,
                                             std::optional<qint64> uidValidity)
{
    const auto first = static_cast<quint32>(window.start);
    const auto last = static_cast<quint32>(window.end);
    ImapClient* const reader = &client;
    MailPageMapping mapping(email, path, uidValidity, [reader](bool paused) {
        if (paused)
            reader->pauseReading();
        else
            reader->resumeReading();
    });
    const std::shared_ptr<PageReadPast> allowance = pageReadPast(client, window);
    ImapFetchStream stream = readPastStream(allowance);
    stream.onData = [&mapping](ImapMessageData& data) {
        // Handed on as soon as its text is there, whatever items are still to
        // come; the client then drops the text, and anything more sent for a
        // message handed on is dropped as it comes.
        if (data.bytesReadPast > 0 || mapping.has(data.sequence) || !data.section())
            return;
        mapping.add(data.sequence, fetchedMimeMessageFrom(data));
    };

    QList<ImapMessageData> fetched;
    std::exception_ptr failure;
    try {
        fetched = co_await client.fetch(ImapSequenceSet::range(first, last), kPageItems, std::move(stream));
        drawReadPast(*allowance, fetched);
        // The server may report flag changes made elsewhere meanwhile, as FETCH
        // responses for messages outside the page.
        fetched.removeIf([first, last](const ImapMessageData& message) {
            return message.sequence < first || message.sequence > last;
        });
        for (const ImapMessageData& data : fetched) {
            if (mapping.has(data.sequence))
                continue;
            if (data.bytesReadPast > 0)
                mapping.addMapped(data.sequence,
                                  co_await fetchMessageApart(client, data, {email, path, uidValidity}, allowance));
            else
                mapping.add(data.sequence, fetchedMimeMessageFrom(data));  // its text never came
        }
        co_await mapping.finish();
    } catch (const ImapLiteralTooLarge&) {
        failure = std::make_exception_ptr(MailConnectionException(kPageTooLarge));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await mapping.abandon();
        std::rethrow_exception(failure);
    }

    QHash<quint32, const ImapMessageData*> bySequence;
    for (const ImapMessageData& data : fetched)
        bySequence.insert(data.sequence, &data);
    QList<MailItem> items;
    const QMap<quint32, MailItem>& mapped = mapping.mapped();
    items.reserve(mapped.size());
    // Newest first, whatever order the responses came in. A message expunged
    // meanwhile is left out, and so is one whose data the client dropped as
    // untrustworthy: a record is never filed under another message's UID.
    for (auto it = mapped.cend(); it != mapped.cbegin();) {
        --it;
        const ImapMessageData* data = bySequence.value(it.key());
        if (data && !allowance->numbers.expunged(it.key()))
            items.append(withFinalItems(*it, *data));
    }
    // Nor under a UID another message of the page also has.
    QHash<qint64, int> uids;
    for (const MailItem& item : items) {
        if (item.uid())
            ++uids[*item.uid()];
    }
    items.removeIf([&uids](const MailItem& item) { return item.uid() && uids.value(*item.uid()) > 1; });
    co_return items;
}

}  // namespace

QString toString(ImapOAuthMechanism mechanism)
{
    switch (mechanism) {
    case ImapOAuthMechanism::xoauth2:
        return QStringLiteral("ImapOAuthMechanism.xoauth2");
    case ImapOAuthMechanism::oauthBearer:
        return QStringLiteral("ImapOAuthMechanism.oauthBearer");
    }
    return {};
}

ImapOAuthMechanism imapOAuthMechanismFor(const QString& imapHost, const QList<QByteArray>& capabilities)
{
    return imapOAuthMechanismFor(imapHost, capabilities, yahooPresetImapHost());
}

ImapOAuthMechanism imapOAuthMechanismFor(const QString& imapHost, const QList<QByteArray>& capabilities,
                                         const QString& yahooImapHost)
{
    const QString host = imapHost.trimmed().toLower();
    const QString yahoo = yahooImapHost.trimmed().toLower();
    if (yahoo.isEmpty() || host != yahoo)
        return ImapOAuthMechanism::xoauth2;
    for (const QByteArray& name : capabilities) {
        if (name.toUpper() == "AUTH=OAUTHBEARER")
            return ImapOAuthMechanism::oauthBearer;
    }
    throw StateError(QStringLiteral("Yahoo IMAP did not advertise OAUTHBEARER."));
}

// ---- the service ----

CpanelMailService::CpanelMailService() : CpanelMailService(CpanelMailServiceOptions{}) {}

CpanelMailService::CpanelMailService(CpanelMailServiceOptions options) : _options(std::move(options))
{
    if (!_options.accessTokenSource) {
        _options.accessTokenSource = storedAccessToken;
        if (!_options.accessTokenRenewal)
            _options.accessTokenRenewal = renewedStoredAccessToken;
    }
    if (_options.yahooImapHost.isEmpty())
        _options.yahooImapHost = yahooPresetImapHost();
}

void CpanelMailService::ClientDeleter::operator()(ImapClient* client) const
{
    // The last wait of an operation may resume from inside one of the client's
    // own signal handlers; deleting it there would pull the socket from under it.
    if (client)
        client->deleteLater();
}

QCoro::Task<CpanelMailService::ImapSession> CpanelMailService::_connectAndLogin(MailAccount account) const
{
    return _connectAndLogin(std::move(account), LoginOptions{});
}

QCoro::Task<CpanelMailService::ImapSession> CpanelMailService::_connectAndLogin(MailAccount account,
                                                                                LoginOptions login) const
{
    // Copied now: the service object is not needed again after the first wait.
    const CpanelMailServiceOptions options = _options;
    if (account.oauthTransport() != MailAccount::imapTransport())
        throw StateError(kNonImapTransport);

    const int port = account.effectiveImapPort();
    const QStringList hosts{account.effectiveImapHost()};
    QStringList attempts;
    bool certificateFailed = false;
    for (const QString& host : hosts) {
        ClientHandle client(new ImapClient(options.imapLimits));
        if (login.onMicrosoftImapPhase)
            login.onMicrosoftImapPhase(MicrosoftImapPhase::connecting);
        std::exception_ptr connectFailure;
        try {
            co_await _connectImap(client.get(), host, port);
        } catch (...) {
            connectFailure = std::current_exception();
        }
        if (connectFailure) {
            const QString address = host + QLatin1Char(':') + QString::number(port);
            const QString reason = _describeConnectionFailure(connectFailure, address);
            if (_isTlsFailure(connectFailure) || reason.contains(QLatin1String("certificate")))
                certificateFailed = true;
            attempts.append(address + QStringLiteral(" (") + reason + QLatin1Char(')'));
            continue;
        }

        std::exception_ptr loginFailure;
        try {
            // Inside the guard: a failing callback must still close the connection.
            if (login.onMicrosoftImapPhase)
                login.onMicrosoftImapPhase(MicrosoftImapPhase::authenticating);
            const QString user = account.email().trimmed();
            if (!account.useOAuth2()) {
                co_await client->login(user, account.password());
            } else {
                // Decided on what the server announced before login; a greeting
                // without capabilities is followed by CAPABILITY first.
                const QList<QByteArray> names = co_await client->ensureCapabilities();
                const ImapOAuthMechanism mechanism = imapOAuthMechanismFor(host, names, options.yahooImapHost);
                const auto authenticate = [&client, mechanism, user, host, port](QString token) {
                    return mechanism == ImapOAuthMechanism::oauthBearer
                               ? client->authenticateOAuthBearer(user, host, static_cast<quint16>(port), token)
                               : client->authenticateXOAuth2(user, token);
                };
                const QString token = login.oauthAccessToken ? *login.oauthAccessToken
                                                             : co_await options.accessTokenSource(account);
                // A token the stored expiry still calls valid may be dead (the
                // clock was wrong when it was stored): renewed once, tried once more.
                std::exception_ptr refusal;
                try {
                    co_await authenticate(token);
                } catch (...) {
                    refusal = std::current_exception();
                }
                if (refusal) {
                    if (login.oauthAccessToken || !options.accessTokenRenewal || !refusedToken(refusal))
                        std::rethrow_exception(refusal);
                    co_await authenticate(co_await options.accessTokenRenewal(account, token));
                }
            }
        } catch (...) {
            loginFailure = std::current_exception();
        }
        if (loginFailure) {
            co_await _closeImap(client.get());
            std::rethrow_exception(loginFailure);
        }
        co_return ImapSession{std::move(client)};
    }

    QString message = QStringLiteral("Could not connect to IMAP securely. ");
    message += certificateFailed
                   ? QStringLiteral("The configured mail server certificate could not be verified. Check the "
                                    "hostname and TLS certificate with your email provider.")
                   : QStringLiteral("Could not contact the configured mail server. Check the server hostname, "
                                    "port and your internet connection.");
    message += QStringLiteral(" Tried: ") + attempts.join(QStringLiteral("; ")) + QLatin1Char('.');
    throw MailConnectionException(message);
}

QCoro::Task<void> CpanelMailService::_connectImap(ImapClient* client, QString host, int port)
{
    std::exception_ptr failure;
    try {
        if (port < 1 || port > 65535)
            throw SocketException(QStringLiteral("Invalid port %1").arg(port));
        co_await client->connectToHost(host, static_cast<quint16>(port), ImapTransport::implicitTls);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await _disconnectImap(client);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> CpanelMailService::_closeImap(ImapClient* client)
{
    // LOGOUT within the client's logout limit, then the disconnect within its own.
    try {
        co_await client->close();
    } catch (...) {
    }
}

QCoro::Task<void> CpanelMailService::_disconnectImap(ImapClient* client)
{
    try {
        co_await client->disconnectFromHost();
    } catch (...) {
    }
}

bool CpanelMailService::_isTlsFailure(std::exception_ptr failure)
{
    return describeError(failure).kind == ErrorKind::tls;
}

QString CpanelMailService::_describeConnectionFailure(std::exception_ptr failure, const QString& address)
{
    const QString tls = QStringLiteral("TLS certificate or handshake failed");
    const QString timedOut = QStringLiteral("connection timed out");
    const ErrorInfo info = describeError(failure);
    // Without the peer the failure names, and without the one the caller names.
    const auto alone = [&](const QString& text) {
        ErrorInfo own = info;
        own.text = text;
        const ErrorInfo given{{}, info.kind, own.textWithoutAddress(), address};
        return given.textWithoutAddress().toLower();
    };
    if (info.kind == ErrorKind::tls)
        return tls;
    if (info.kind == ErrorKind::timeout)
        return timedOut;
    try {
        std::rethrow_exception(failure);
    } catch (const SocketException& socket) {
        const QString text = alone(socket.failure());
        if (text.contains(QLatin1String("lookup")) || text.contains(QLatin1String("resolve"))
            || text.contains(QLatin1String("host not found")))
            return QStringLiteral("hostname could not be resolved");
        return QStringLiteral("connection refused or unreachable");
    } catch (...) {
    }
    const QString text = alone(info.text);
    if (text.contains(QLatin1String("certificate")) || text.contains(QLatin1String("handshake"))
        || text.contains(QLatin1String("tls")))
        return tls;
    if (text.contains(QLatin1String("timed out")) || text.contains(QLatin1String("timeout")))
        return timedOut;
    return QStringLiteral("server unavailable");
}

// ---- fetching pages ----

QCoro::Task<MailFetchPage> CpanelMailService::fetchFolderPage(MailAccount account, QString folderPath, int pageCount,
                                                              int offset) const
{
    if (account.usesGraphTransport())
        co_return co_await _graphFetchFolderPage(std::move(account), std::move(folderPath), pageCount, offset);
    if (pageCount < 1 || offset < 0)
        throw ArgumentError(QStringLiteral("Page count must be positive and offset nonnegative."));
    co_return co_await _imapFetchFolderPage(std::move(account), std::move(folderPath), pageCount, offset);
}

QCoro::Task<MailFetchPage> CpanelMailService::_imapFetchFolderPage(MailAccount account, QString folderPath,
                                                                   int pageCount, int offset) const
{
    const QString email = account.email();
    co_return co_await _withImapSession(
        std::move(account),
        [folderPath, pageCount, offset, email](ImapClient& client) -> QCoro::Task<MailFetchPage> {
            int exists = 0;
            std::optional<qint64> uidValidity;
            const QString mailbox = folderPath.toUpper() == QLatin1String("INBOX") ? QStringLiteral("INBOX")
                                                                                   : folderPath;
            QList<MailItem> items = co_await guardedImapFetch(
                [&]() -> QCoro::Task<int> {
                    const ImapMailboxInfo info = co_await client.select(mailbox);
                    exists = static_cast<int>(std::min<quint32>(info.exists, INT_MAX));
                    uidValidity.reset();
                    if (info.uidValidity)
                        uidValidity = *info.uidValidity;
                    co_return std::max(0, exists - offset);
                },
                [&]() -> QCoro::Task<QList<MailItem>> {
                    const auto window = imapPageWindow(pageCount, offset, exists);
                    if (!window)
                        co_return QList<MailItem>{};
                    co_return co_await fetchMappedPage(client, *window, email, folderPath, uidValidity);
                },
                [] { return QList<MailItem>{}; });

            MailFetchPage page;
            page.items = std::move(items);
            page.totalCount = exists;
            co_return page;
        });
}

QCoro::Task<QList<MailItem>> CpanelMailService::fetchFolder(MailAccount account, QString folderPath,
                                                            int count) const
{
    const MailFetchPage page = co_await fetchFolderPage(std::move(account), std::move(folderPath), count, 0);
    co_return page.items;
}

QCoro::Task<QList<MailItem>> CpanelMailService::fetchInbox(MailAccount account) const
{
    co_return co_await fetchFolder(std::move(account), QStringLiteral("INBOX"), 1);
}

// ---- inbox status ----

QCoro::Task<InboxSnapshot> CpanelMailService::readInboxSnapshot(MailAccount account) const
{
    if (account.usesGraphTransport())
        co_return co_await _graphReadInboxSnapshot(std::move(account));
    co_return co_await _withImapSession(std::move(account), [](ImapClient& client) -> QCoro::Task<InboxSnapshot> {
        const ImapMailboxInfo info = co_await client.select(QStringLiteral("INBOX"));
        const ImapSearchResult unseen = co_await client.search(ImapSearch().unseen());
        InboxSnapshot snapshot;
        snapshot.unreadCount = countUnreadSearchMatches(unseen);
        if (info.uidNext) {
            snapshot.uidNext = *info.uidNext;
        } else {
            // Some servers (Courier) leave UIDNEXT out of SELECT but answer STATUS.
            // One that refuses it just has no UIDNEXT: the counts stand.
            try {
                const ImapStatusInfo status = co_await client.status(QStringLiteral("INBOX"), {"UIDNEXT"});
                if (status.uidNext)
                    snapshot.uidNext = *status.uidNext;
            } catch (const ImapException&) {
            }
        }
        if (info.uidValidity)
            snapshot.uidValidity = *info.uidValidity;
        snapshot.totalCount = static_cast<int>(std::min<quint32>(info.exists, INT_MAX));
        co_return snapshot;
    });
}

// ---- folders ----

QCoro::Task<QList<MailFolder>> CpanelMailService::listFolders(MailAccount account) const
{
    if (account.usesGraphTransport())
        co_return co_await _graphListFolders(std::move(account));
    co_return co_await _withImapSession(std::move(account), [](ImapClient& client) -> QCoro::Task<QList<MailFolder>> {
        QList<ImapListEntry> entries = co_await client.list(QString(), QStringLiteral("*"));
        // Thousands of folders are read, and their entries freed, on a worker.
        if (entries.size() < 1024)
            co_return mailFoldersFromListEntries(entries);
        co_return co_await runOnWorker([entries = std::move(entries)]() mutable {
            QList<MailFolder> folders = mailFoldersFromListEntries(entries);
            entries = {};
            return folders;
        });
    });
}

QCoro::Task<void> CpanelMailService::createFolder(MailAccount account, QString name) const
{
    // Refused before any network access; checked again below against the
    // server's own prefix and delimiter.
    validatedNewFolderPath(name);
    if (account.usesGraphTransport()) {
        co_await _graphCreateFolder(std::move(account), name.trimmed());
        co_return;
    }
    co_await _withImapSession(std::move(account), [name](ImapClient& client) -> QCoro::Task<void> {
        const PersonalNamespace personal = co_await readPersonalNamespace(client);
        const QString path = validatedNewFolderPath(name, personal.prefix, personal.delimiter);
        co_await client.create(path);
        const QList<ImapListEntry> listed = co_await client.list(QString(), path);
        const bool confirmed = std::any_of(listed.begin(), listed.end(),
                                           [&](const ImapListEntry& entry) { return entry.path == path; });
        if (!confirmed)
            throw StateError(QStringLiteral("The new folder was not listed after it was created"));
    });
}
