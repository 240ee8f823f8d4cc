#include "data/mail/imap/imap_client.h"

#include "core/socket_failure.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/tls_client_context.h"
#include "core/tls_session.h"
#include "core/worker.h"
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_renumbering.h"
#include "data/mail/imap/imap_utf7.h"
#include "data/mail/imap/imap_waiter.h"

#include <QAbstractSocket>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <map>
#include <type_traits>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

struct ImapClient::Pending {
    ImapCommand command;
    ContinuationHandler onContinuation;
    FetchScope scope;
    ImapFetchStream stream;
    qint64 readPastLeft = 0;  // of stream.readPastBytes
    QSet<quint32> readPast;   // messages read past (by their key, as below)
    // A message by its number, or by its UID for a command that names UIDs.
    QHash<quint32, qsizetype> fetchedAt;     // the message -> its FETCH data in result.untagged
    QHash<quint32, qint64> sectionBytes;     // the message -> the section bytes sent for it so far
    // Kinds of which only the last one counts (EXISTS, RECENT, FLAGS, STATUS,
    // a status code by its name) -> where it is in result.untagged.
    std::map<std::pair<size_t, QByteArray>, qsizetype> latestOfKind;
    qsizetype searchAt = -1;  // the one SEARCH result, every SEARCH response merged into it
    qint64 heldBytes = 0;     // what the kept responses other than FETCH data hold
    // A command by message numbers keeps them as they were when it started.
    ImapRenumbering renumbering;
    QSet<quint32> dropped;  // messages whose data cannot be trusted: none of it is kept
    std::optional<QString> statusOf;  // the mailbox a STATUS asks for
    QSet<quint32> handedOn;  // messages whose text a stream took: more of it is no progress
    std::shared_ptr<ImapWaiter> waiter = std::make_shared<ImapWaiter>();
    size_t nextSegment = 0;
    bool awaitingContinuation = false;
    bool started = false;
    ImapCommandResult result;

    bool fullySent() const { return nextSegment >= command.segments.size(); }

    // The key a FETCH response for the message now numbered `sequence` (and
    // of `uid`, when that came before its data) is kept under.
    std::optional<quint32> keyFor(quint32 sequence, std::optional<quint32> uid) const
    {
        switch (scope.by) {
        case ImapFetchScope::By::sequence:
            return renumbering.original(sequence);
        case ImapFetchScope::By::uid:
            return uid;
        case ImapFetchScope::By::none:
            break;
        }
        return std::nullopt;
    }
};

namespace {

std::chrono::microseconds micros(std::chrono::milliseconds value) { return value; }

QString seconds(std::chrono::milliseconds value)
{
    return QString::number(static_cast<double>(value.count()) / 1000.0);
}

// Read per event-loop turn before the loop gets its say (timers included),
// and the step of each read: every step is framed before the next is read.
constexpr qsizetype kReadStep = 64 * 1024;
constexpr int kStepsPerTurn = 16;
// Responses handled per turn: a step of tiny responses is tens of thousands.
constexpr int kResponsesPerTurn = 1024;
// Of a command's held responses, as many as are handled on this thread at
// its end; more go to a worker.
constexpr qsizetype kResponsesOnThisThread = 1024;

// The index of a kind of response in ImapResponse, for switching on kinds.
template <class T, class... Kinds>
constexpr size_t indexOfKind(std::type_identity<std::variant<Kinds...>>)
{
    constexpr bool same[] = {std::is_same_v<T, Kinds>...};
    for (size_t i = 0; i < sizeof...(Kinds); ++i) {
        if (same[i])
            return i;
    }
    return sizeof...(Kinds);
}

template <class T>
constexpr size_t variantIndex()
{
    return indexOfKind<T>(std::type_identity<ImapResponse>{});
}

// What the first line of a partly received "* n FETCH (...": its message number,
// and its UID when the part received names one.
struct FetchHead {
    quint32 sequence = 0;
    std::optional<quint32> uid;
};

std::optional<quint32> numberAt(QByteArrayView text, qsizetype& i)
{
    quint64 value = 0;
    const qsizetype start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 10)
        value = value * 10 + static_cast<quint64>(text[i++] - '0');
    if (i == start || value > 0xffffffffULL)
        return std::nullopt;
    return static_cast<quint32>(value);
}

std::optional<FetchHead> fetchHeadOf(QByteArrayView head)
{
    if (!head.startsWith("* "))
        return std::nullopt;
    qsizetype i = 2;
    const std::optional<quint32> sequence = numberAt(head, i);
    if (!sequence || !head.sliced(i).startsWith(" FETCH ("))
        return std::nullopt;
    FetchHead result{*sequence, std::nullopt};
    for (qsizetype at = head.indexOf("UID ", i); at >= 0; at = head.indexOf("UID ", at + 4)) {
        if (head[at - 1] != '(' && head[at - 1] != ' ')
            continue;
        qsizetype k = at + 4;
        result.uid = numberAt(head, k);
        break;
    }
    return result;
}

// A FETCH response read past once its lines passed the bound, from the start
// of its first line: its message, by number and by the UID when that came first.
ImapResponse fetchReadPast(QByteArrayView head)
{
    const std::optional<FetchHead> fetch = fetchHeadOf(head);
    if (!fetch)
        throw ImapProtocolError(QStringLiteral("Malformed IMAP response: a FETCH read past without its number"));
    ImapMessageData message;
    message.sequence = fetch->sequence;
    message.uid = fetch->uid;
    return ImapFetchResponse{std::move(message)};
}

}  // namespace

ImapClient::ImapClient(ImapLimits limits, QObject* parent)
    : QObject(parent), _limits(limits), _framer(limits.maxLiteralBytes, limits.maxLineBytes), _log(limits.logLines)
{
    _framer.setLiteralsHeld([this](QByteArrayView head) { return sectionBytesHeldFor(head); });
    _framer.setReadPast([this](QByteArrayView head, qint64 literal) { return mayReadPast(head, literal); });
    _framer.setReadPastLines(kMaxFetchLineBytesKept, [this](QByteArrayView head) { return mayReadPastLines(head); });
    _framer.setKeepOfLiteral([this](QByteArrayView head) { return keepOfLiteral(head); });
}

ITimerSource& ImapClient::timers() const { return _limits.timers ? *_limits.timers : systemTimers(); }

ImapClient::~ImapClient()
{
    _phaseTimer.reset();
    _responseTimer.reset();
    if (_socket) {
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
    }
    const auto gone = std::make_exception_ptr(ImapConnectionLost(QStringLiteral("The IMAP client was closed")));
    if (_connectWaiter)
        _connectWaiter->fail(gone);
    failAll(gone);
    if (_closedWaiter)
        _closedWaiter->succeed();
}

bool ImapClient::isConnected() const
{
    return _socket && (_state == ImapState::notAuthenticated || _state == ImapState::authenticated
                       || _state == ImapState::selected);
}

bool ImapClient::resumedTlsSession() const { return _tls && _tls->resumed(); }

bool ImapClient::hasCapability(QByteArrayView name) const
{
    for (const QByteArray& capability : _capabilities) {
        if (QByteArrayView(capability).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray ImapClient::peekNextTag() const { return 'a' + QByteArray::number(_tagCounter + 1); }

// ---- connecting ----

QCoro::Task<void> ImapClient::connectToHost(QString host, quint16 port, ImapTransport transport)
{
    if (_used)
        throw StateError(QStringLiteral("An IMAP client connects only once"));
    _used = true;
    _host = host;
    _port = port;
    _state = ImapState::connecting;
    _connectWaiter = std::make_shared<ImapWaiter>();
    _closedWaiter = std::make_shared<ImapWaiter>();
    auto waiter = _connectWaiter;

    // A plain QAbstractSocket of TCP type keeps no read buffer of its own (a
    // QTcpSocket does): TLS reads into OpenSSL's record buffer and plain TCP
    // into the framer, with no copy and no size query in between. It reports a
    // closed stream only as a failed read, never with disconnected().
    _socket = new QAbstractSocket(QAbstractSocket::TcpSocket, this);
    connect(_socket, &QAbstractSocket::readyRead, this, &ImapClient::onReadyRead);
    connect(_socket, &QAbstractSocket::errorOccurred, this, &ImapClient::onSocketError);
    connect(_socket, &QAbstractSocket::disconnected, this, &ImapClient::onDisconnected);
    _phaseTimer = timers().start(_limits.connect, [this] { onPhaseTimeout(); });
    const bool tls = transport == ImapTransport::implicitTls;
    connect(_socket, &QAbstractSocket::connected, this, [this, tls] {
        if (!tls) {
            startGreetingPhase();
            return;
        }
        _tls = std::make_unique<TlsSession>(
            TlsClientContext::forTrust(InstallationSettings::current().extraTrustedCertificates), _socket, _host,
            _port);
        continueHandshake();
    });
    _socket->connectToHost(host, port);
    co_await awaitSettled(waiter);
}

void ImapClient::startGreetingPhase()
{
    _encrypted = true;
    _phaseTimer = timers().start(_limits.greeting, [this] { onPhaseTimeout(); });
}

bool ImapClient::continueHandshake()
{
    switch (_tls->handshake()) {
    case TlsSession::Step::again:
        return false;
    case TlsSession::Step::done:
        startGreetingPhase();
        return true;
    case TlsSession::Step::failed:
        _sslErrors = _tls->certificateErrors();
        // A server that hangs up mid-handshake says so in our words, not OpenSSL's.
        failConnection(_sslErrors.isEmpty() && _socket->state() != QAbstractSocket::ConnectedState
                           ? connectError(QAbstractSocket::RemoteHostClosedError)
                           : connectError(QAbstractSocket::SslHandshakeFailedError, _tls->failure()));
        return false;
    }
    return false;
}

std::exception_ptr ImapClient::connectError(int socketError, std::optional<QString> text) const
{
    const bool inHandshake = !_encrypted && _tls;
    return socketConnectFailure(static_cast<QAbstractSocket::SocketError>(socketError),
                                text ? *text : _socket ? _socket->errorString() : QString(),
                                {QStringLiteral("IMAP"), _host, _port, _sslErrors, _limits.connect, inHandshake},
                                [](QString text, QString address) { return std::make_exception_ptr(ImapConnectionLost(text, address)); });
}

void ImapClient::onSocketError()
{
    if (!_socket)
        return;
    const auto error = _socket->error();
    if (_state == ImapState::connecting) {
        failConnection(connectError(error));
        return;
    }
    if (_state == ImapState::disconnected)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;  // onDisconnected reports it
    failConnection(std::make_exception_ptr(
        ImapConnectionLost(QStringLiteral("IMAP connection lost: %1").arg(_socket->errorString()))));
}

void ImapClient::onDisconnected()
{
    if (_state == ImapState::disconnected) {
        if (_closedWaiter)
            _closedWaiter->succeed();
        return;
    }
    if (_state == ImapState::connecting) {
        failConnection(connectError(QAbstractSocket::RemoteHostClosedError));
        return;
    }
    // After BYE a waiting LOGOUT has done its work, tagged OK or not.
    if (!_byeText.isNull()) {
        for (const auto& pending : _pending) {
            if (pending->command.name == "LOGOUT")
                pending->waiter->succeed();
        }
    }
    QString text = QStringLiteral("The IMAP server closed the connection");
    if (!_byeText.isEmpty())
        text += QStringLiteral(": ") + QString::fromUtf8(_byeText);
    failConnection(std::make_exception_ptr(ImapConnectionLost(text)));
}

void ImapClient::onPhaseTimeout()
{
    if (_state != ImapState::connecting)
        return;
    const QString where = _host + QLatin1Char(':') + QString::number(_port);
    if (!_encrypted)
        failConnection(std::make_exception_ptr(TimeoutException(
            QStringLiteral("Connecting to the IMAP server %1 timed out").arg(where), micros(_limits.connect), where)));
    else
        failConnection(std::make_exception_ptr(TimeoutException(
            QStringLiteral("No greeting from the IMAP server %1").arg(where), micros(_limits.greeting), where)));
}

void ImapClient::onResponseTimeout()
{
    if (_pending.empty()) {
        _responseTimer.reset();
        return;
    }
    // While a literal arrives the kernel wakes us only for larger steps: what
    // a slow link brought below that waits unread, and may be progress.
    if (_socket && !_readingPaused) {
        const quint64 starts = _responseTimerStarts;
        onReadyRead();
        if (_state == ImapState::disconnected || !_responseTimer || _responseTimerStarts != starts)
            return;
    }
    failConnection(std::make_exception_ptr(TimeoutException(
        QStringLiteral("No response from the IMAP server for %1 s").arg(seconds(_limits.response)),
        micros(_limits.response))));
}

void ImapClient::failAll(std::exception_ptr error)
{
    std::deque<std::shared_ptr<Pending>> pending;
    pending.swap(_pending);
    for (const auto& p : pending)
        p->waiter->fail(error);
}

void ImapClient::failConnection(std::exception_ptr error)
{
    const bool wasOpen = _state != ImapState::disconnected;
    _state = ImapState::disconnected;
    _phaseTimer.reset();
    _responseTimer.reset();
    if (_connectWaiter)
        _connectWaiter->fail(error);
    failAll(error);
    if (wasOpen && _socket)
        _socket->abort();
    if (_closedWaiter)
        _closedWaiter->succeed();
}

// ---- reading ----

void ImapClient::onReadyRead()
{
    if (!_socket)
        return;
    if (_tls && !_tls->established() && !continueHandshake())
        return;
    if (_readingPaused)
        return;
    // A step at a time, straight into the framer's buffer, each framed before
    // the next is read: a line or literal over its limit stops the reading at
    // once, and what the server sent past the page is dropped as it comes.
    _progress = false;
    bool streamOver = false;
    int responses = kResponsesPerTurn;
    if (!takeResponses(responses))  // what the turn before left
        return;
    bool moreWaiting = responses == 0;
    for (int steps = 0; !moreWaiting && _state != ImapState::disconnected; ++steps) {
        if (steps == kStepsPerTurn) {
            moreWaiting = true;
            break;
        }
        char* tail = _framer.writableTail(kReadStep);
        const qint64 got = _tls ? _tls->read(tail, kReadStep) : _socket->read(tail, kReadStep);
        if (got < 0)
            streamOver = true;
        if (got <= 0)
            break;
        _framer.commit(static_cast<qsizetype>(got));
        _bytesReceived += got;
        if (!countLinesReadPast(_framer.pendingLinesReadPast()))
            return;
        if (!takeResponses(responses))
            return;
        countLiteralProgress();
        if (_readingPaused)
            break;
        moreWaiting = responses == 0;
    }
    if (!_socket || _state == ImapState::disconnected)
        return;
    if (_readingPaused) {
        _responseTimer.reset();
        return;  // resumeReading() reads the rest
    }
    if (_progress && !_pending.empty())
        restartResponseTimer();
    if (streamOver) {
        onStreamEnded();
        return;
    }
    if (moreWaiting) {
        // The rest on the next turn, so that a server that never stops talking
        // cannot keep the time limits from firing. TLS may hold decrypted bytes
        // that no socket notification would announce.
        readOnLaterTurn();
        return;
    }
    wakeForLargerSteps();
}

bool ImapClient::takeResponses(int& budget)
{
    while (_state != ImapState::disconnected) {
        if (budget == 0)
            return true;  // the rest on a later turn
        try {
            const std::optional<QByteArrayView> raw = _framer.nextView();
            if (!raw)
                return true;
            --budget;
            handleResponse(*raw);
        } catch (...) {
            failConnection(std::current_exception());
            return false;
        }
    }
    return false;
}

void ImapClient::countLiteralProgress()
{
    // A half-received line is no progress, however much of it came: only
    // literal bytes are, each counted once, and only those of the response
    // now being assembled.
    const quint64 response = _framer.responsesTaken();
    if (_literalMark.response != response)
        _literalMark = {response, 0, 0};
    const qint64 arrived = _framer.pendingLiteralBytes() - _literalMark.bytes;
    _literalMark.bytes += arrived;
    if (arrived > 0 && literalIsProgress()) {
        _literalMark.counted += arrived;
        countProgress(arrived);
    }
}

void ImapClient::countSectionProgress(qint64 bytes)
{
    // nextView() has counted the response as taken already.
    const quint64 response = _framer.responsesTaken() - 1;
    if (_literalMark.response != response)
        _literalMark = {response, 0, 0};
    if (bytes > _literalMark.counted) {
        countProgress(bytes - _literalMark.counted);
        _literalMark.counted = bytes;
    }
}

void ImapClient::countProgress(qint64 bytes)
{
    _progressBytes += bytes;
    if (_progressBytes >= _limits.progressBytes)
        _progress = true;
}

bool ImapClient::literalIsProgress() const
{
    const std::optional<FetchHead> head = fetchHeadOf(_framer.pendingHead());
    if (!head)
        return false;
    for (const auto& pending : _pending) {
        if (!pending->started)
            continue;
        const FetchScope& scope = pending->scope;
        // A message already read past brings nothing more.
        if (scope.by == FetchScope::By::sequence) {
            const std::optional<quint32> key = pending->keyFor(head->sequence, head->uid);
            if (key && scope.set.contains(*key) && !pending->readPast.contains(*key) && !pending->dropped.contains(*key)
                && !pending->handedOn.contains(*key))
                return true;
        }
        // The UID may come after the data: the data still counts.
        if (scope.by == FetchScope::By::uid
            && (!head->uid || (scope.set.contains(*head->uid) && !pending->readPast.contains(*head->uid))))
            return true;
    }
    return false;
}

qint64 ImapClient::sectionBytesHeldFor(QByteArrayView head) const
{
    const std::optional<FetchHead> fetch = fetchHeadOf(head);
    if (!fetch)
        return 0;
    qint64 held = 0;
    for (const auto& pending : _pending) {
        // A UID that comes after the data is counted once the response is read.
        const std::optional<quint32> key = pending->keyFor(fetch->sequence, fetch->uid);
        if (!key)
            continue;
        held = std::max(held, pending->sectionBytes.value(*key));
        // A message read past is full: anything more of it is read past too.
        if (pending->readPast.contains(*key))
            held = std::max(held, _framer.maxLiteralBytes() + 1);
    }
    return held;
}

bool ImapClient::mayReadPast(QByteArrayView head, qint64 literal)
{
    const std::optional<FetchHead> fetch = fetchHeadOf(head);
    if (!fetch)
        return false;
    for (const auto& pending : _pending) {
        const FetchScope& scope = pending->scope;
        if (!pending->started || pending->readPastLeft < literal)
            continue;
        // Only a message the command asked for; by UID, one that names it before its data.
        const std::optional<quint32> key = pending->keyFor(fetch->sequence, fetch->uid);
        if (!key || !scope.set.contains(*key))
            continue;
        pending->readPastLeft -= literal;
        return true;
    }
    return false;
}

bool ImapClient::mayReadPastLines(QByteArrayView head)
{
    const std::optional<FetchHead> fetch = fetchHeadOf(head);
    if (!fetch)
        return false;
    for (const auto& pending : _pending) {
        const std::optional<quint32> key = pending->keyFor(fetch->sequence, fetch->uid);
        if (pending->started && pending->readPastLeft > 0 && key && pending->scope.set.contains(*key)) {
            // Drawn from its allowance as it comes, not once it ends: a line
            // without end is cut where the allowance is.
            _linesMark = {_framer.responsesTaken(), 0, pending};
            return true;
        }
    }
    return false;
}

bool ImapClient::countLinesReadPast(qint64 dropped)
{
    const std::shared_ptr<Pending> pending = _linesMark.pending.lock();
    if (!pending || dropped <= _linesMark.drawn)
        return true;
    pending->readPastLeft -= dropped - _linesMark.drawn;
    _linesMark.drawn = dropped;
    if (pending->readPastLeft >= 0)
        return true;
    failConnection(std::make_exception_ptr(ImapLiteralTooLarge(
        QStringLiteral("An IMAP server response read past is over the %1 bytes the command may read past")
            .arg(pending->stream.readPastBytes))));
    return false;
}

qint64 ImapClient::keepOfLiteral(QByteArrayView head) const
{
    const std::optional<FetchHead> fetch = fetchHeadOf(head);
    if (!fetch)
        return -1;
    qint64 keep = -1;
    for (const auto& pending : _pending) {
        const qint64 most = pending->stream.keepOfEachLiteral;
        const std::optional<quint32> key = pending->keyFor(fetch->sequence, fetch->uid);
        if (pending->started && most >= 0 && key && pending->scope.set.contains(*key))
            keep = std::max(keep, most);
    }
    return keep;
}

// The stream ended; its last responses (a BYE, say) are handled already. A
// clean end closes like a dropped connection; a broken TLS record or a
// failing socket fails at once.
void ImapClient::onStreamEnded()
{
    if (_tls && !_tls->endedCleanly()) {
        failConnection(std::make_exception_ptr(
            ImapConnectionLost(QStringLiteral("IMAP connection lost: %1").arg(_tls->failure()))));
        return;
    }
    if (_socket->state() == QAbstractSocket::ConnectedState) {
        _socket->disconnectFromHost();  // close_notify came first: disconnected() follows
        return;
    }
    const auto error = _socket->error();
    if (error != QAbstractSocket::RemoteHostClosedError && error != QAbstractSocket::UnknownSocketError) {
        failConnection(std::make_exception_ptr(
            ImapConnectionLost(QStringLiteral("IMAP connection lost: %1").arg(_socket->errorString()))));
        return;
    }
    onDisconnected();
}

// While a large literal arrives, the kernel wakes us only once a good share of
// what is still due has come, instead of for every segment: far fewer trips
// through the event loop for the same bytes. Never more than is sure to come.
void ImapClient::wakeForLargerSteps()
{
#if defined(Q_OS_UNIX) && defined(SO_RCVLOWAT)
    constexpr qint64 maxStep = 256 * 1024;
    // TLS may hold back up to one record (16 KiB) of what was already received.
    constexpr qint64 heldBack = 17 * 1024;
    const qint64 ahead = _framer.literalBytesAhead() - heldBack;
    const int wanted = ahead > 8192 ? static_cast<int>(std::min(ahead, maxStep)) : 1;
    if (wanted == _lowWater)
        return;
    const qintptr descriptor = _socket->socketDescriptor();
    if (descriptor >= 0
        && ::setsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0)
        _lowWater = wanted;
#endif
}

namespace {

// The status codes a command reads from untagged OK responses.
bool usesCode(const QByteArray& command, const QByteArray& code)
{
    if (command == "SELECT" || command == "EXAMINE")
        return code == "UIDVALIDITY" || code == "UIDNEXT" || code == "UNSEEN" || code == "HIGHESTMODSEQ"
               || code == "PERMANENTFLAGS";
    if (command.endsWith("COPY") || command.endsWith("MOVE"))
        return code == "COPYUID";
    return false;
}

// The same mailbox, as the server names it: INBOX in any case.
bool sameMailbox(const QString& named, const QString& asked)
{
    const auto isInbox = [](const QString& path) { return path.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0; };
    return isInbox(asked) ? isInbox(named) : imapPathToWire(named) == imapPathToWire(asked);
}

qint64 sectionBytesOf(const ImapMessageData& message)
{
    qint64 bytes = 0;
    for (const ImapFetchSection& section : message.sections)
        bytes += section.data ? section.data->size() : 0;
    return bytes;
}

}  // namespace

// What of an untagged response a command can use; it keeps nothing else.
// Capabilities, BYE and mailbox news are applied before, whoever keeps them.
bool ImapClient::keeps(const Pending& pending, const ImapResponse& response)
{
    const QByteArray& name = pending.command.name;
    switch (response.index()) {
    case variantIndex<ImapFetchResponse>(): {
        // Its own messages only, each under what its set names: a server that
        // gives one UID many numbers still fills one entry.
        const ImapMessageData& message = std::get<ImapFetchResponse>(response).message;
        const std::optional<quint32> key = pending.keyFor(message.sequence, message.uid);
        return key && pending.scope.set.contains(*key) && !pending.dropped.contains(*key);
    }
    case variantIndex<ImapStatusResponse>():
        return usesCode(name, std::get<ImapStatusResponse>(response).code.name);
    case variantIndex<ImapExistsResponse>():
    case variantIndex<ImapRecentResponse>():
    case variantIndex<ImapFlagsResponse>():
        return true;
    case variantIndex<ImapExpungeResponse>():
        return name == "EXPUNGE" || name == "UID EXPUNGE";
    case variantIndex<ImapListResponse>():
        if (name != (std::get<ImapListResponse>(response).lsub ? "LSUB" : "LIST"))
            return false;
        _progress = true;
        return true;
    case variantIndex<ImapSearchResponse>():
        return name == "SEARCH" || name == "UID SEARCH";
    case variantIndex<ImapStatusDataResponse>():
        // Only the mailbox asked for: a STATUS of another one says nothing of it.
        return name == "STATUS"
               && (!pending.statusOf
                   || sameMailbox(std::get<ImapStatusDataResponse>(response).info.path, *pending.statusOf));
    case variantIndex<ImapUnknownResponse>():
        return std::get<ImapUnknownResponse>(response).name == name;  // NAMESPACE, say
    default:
        return false;
    }
}

void ImapClient::handleResponse(QByteArrayView raw)
{
    // Taken, not kept in the framer: whoever holds the message last frees its bytes.
    const QList<ImapDetachedLiteral> detached = _framer.takeDetachedInLast();
    qsizetype rawBytes = raw.size();
    for (const ImapDetachedLiteral& literal : detached)
        rawBytes += literal.bytes.size();
    _log.add(ImapProtocolLog::serverLine(raw, rawBytes));
    if (_framer.linesReadPastInLast() > 0 && _linesMark.response + 1 == _framer.responsesTaken()) {
        if (!countLinesReadPast(_framer.linesReadPastInLast()))
            return;
        _linesMark = {};
    }
    ImapResponse response = _framer.linesReadPastInLast() > 0 ? fetchReadPast(raw) : parseImapResponse(raw, detached);
    if (const qint64 readPast = _framer.readPastInLast() + _framer.linesReadPastInLast(); readPast > 0) {
        if (auto* fetch = std::get_if<ImapFetchResponse>(&response))
            fetch->message.bytesReadPast = readPast;
    }
    if (_state == ImapState::connecting) {
        handleGreeting(response);
        return;
    }

    if (const auto* tagged = std::get_if<ImapTaggedResponse>(&response)) {
        auto it = std::find_if(_pending.begin(), _pending.end(),
                               [&](const auto& p) { return p->command.tag == tagged->tag; });
        // Every command sent stays pending until its reply: any other tag is
        // a server that lost track of the session.
        if (it == _pending.end())
            throw ImapProtocolError(QStringLiteral("The IMAP server answered a command that was not sent (tag %1)")
                                        .arg(QString::fromLatin1(tagged->tag.left(40))));
        _progress = true;
        const std::shared_ptr<Pending> pending = *it;
        _pending.erase(it);
        applyCode(tagged->code);
        pending->result.completion = *tagged;
        if (tagged->status == ImapStatus::ok)
            pending->waiter->succeed();
        else
            pending->waiter->fail(std::make_exception_ptr(
                ImapException(pending->command.name, tagged->status, tagged->code, QString::fromUtf8(tagged->text))));
        if (_pending.empty())
            _responseTimer.reset();
        pump();
        return;
    }

    if (const auto* continuation = std::get_if<ImapContinuationResponse>(&response)) {
        _progress = true;
        for (const auto& pending : _pending) {
            if (pending->awaitingContinuation) {
                pending->awaitingContinuation = false;
                pump();
                return;
            }
            if (!pending->fullySent())
                break;
        }
        for (const auto& pending : _pending) {
            if (pending->fullySent() && pending->onContinuation) {
                const QByteArray answer = pending->onContinuation(*continuation);
                writeBytes(answer + "\r\n", answer.isEmpty() ? QStringLiteral("C: ") : QStringLiteral("C: ***"));
                return;
            }
        }
        throw ImapProtocolError(QStringLiteral("Unexpected continuation request from the IMAP server"));
    }

    applyUntagged(response);
    if (const auto* status = std::get_if<ImapStatusResponse>(&response); status && status->status == ImapStatus::bye) {
        // The server ends the session: nothing waiting will be answered. A
        // LOGOUT expects it, and completes when the connection closes.
        const bool loggingOut = std::any_of(_pending.begin(), _pending.end(),
                                            [](const auto& p) { return p->command.name == "LOGOUT"; });
        if (!loggingOut)
            failConnection(std::make_exception_ptr(ImapConnectionLost(
                QStringLiteral("The IMAP server closed the connection: ") + QString::fromUtf8(_byeText))));
        return;
    }

    if (const auto* expunge = std::get_if<ImapExpungeResponse>(&response)) {
        for (const auto& pending : _pending) {
            if (pending->started)
                renumberOnExpunge(*pending, expunge->sequence);
        }
    }

    // A copy for each command but the last, which takes the response itself.
    Pending* last = nullptr;
    for (const auto& pending : _pending) {
        if (!pending->started || !keeps(*pending, response))
            continue;
        if (last)
            collectUntagged(*last, ImapResponse(response), rawBytes);
        last = pending.get();
    }
    if (last)
        collectUntagged(*last, std::move(response), rawBytes);
}

void ImapClient::renumberOnExpunge(Pending& pending, quint32 sequence)
{
    if (pending.scope.by == FetchScope::By::sequence) {
        const std::optional<quint32> key = pending.renumbering.original(sequence);
        pending.renumbering.expunge(sequence);
        // What came for a message now gone is of no message any more.
        if (key && pending.renumbering.expunged(*key)) {
            if (const auto held = pending.fetchedAt.constFind(*key); held != pending.fetchedAt.cend())
                pending.result.untagged[*held] = ImapExpungeResponse{*key};
        }
    }
    if (pending.stream.onExpunge)
        pending.stream.onExpunge(sequence);
}

void ImapClient::collectUntagged(Pending& pending, ImapResponse&& response, qsizetype rawBytes)
{
    QList<ImapResponse>& untagged = pending.result.untagged;
    switch (response.index()) {
    case variantIndex<ImapFetchResponse>(): {
        // Merged as it arrives: a server repeating itself costs no memory. The
        // literal cap holds for all the sections a message is sent together.
        ImapMessageData& message = std::get<ImapFetchResponse>(response).message;
        const bool bySequence = pending.scope.by == FetchScope::By::sequence;
        if (bySequence)
            message.sequence = *pending.keyFor(message.sequence, message.uid);
        const quint32 key = bySequence ? message.sequence : *message.uid;
        const auto heldAt = pending.fetchedAt.constFind(key);
        if (bySequence && heldAt != pending.fetchedAt.cend() && message.uid) {
            // A message's UID never changes: one that does is numbered wrong
            // somewhere, and none of its data can be filed under either UID.
            const auto* held = std::get_if<ImapFetchResponse>(&untagged[*heldAt]);
            if (held && held->message.uid && held->message.uid != message.uid) {
                pending.dropped.insert(key);
                untagged[*heldAt] = ImapExpungeResponse{key};
                return;
            }
        }
        const bool readPastBefore = pending.readPast.contains(key);
        qint64& sent = pending.sectionBytes[key];
        const qint64 sections = sectionBytesOf(message);
        sent += sections;
        // Progress is a message not seen yet or enough more of its text: a
        // server repeating a message's flags holds the command no longer than
        // silence, and so does one sending more for a message already read past.
        if (!readPastBefore && !pending.handedOn.contains(key)) {
            if (!pending.fetchedAt.contains(key))
                _progress = true;
            countSectionProgress(sections + message.bytesReadPast);
        }
        if (sent > _framer.maxLiteralBytes() && !readPastBefore && message.bytesReadPast == 0) {
            // Quoted sections past the cap are left out as literals are, where the command allows it.
            if (pending.readPastLeft < sections)
                throw ImapLiteralTooLarge(QStringLiteral("IMAP server literals of %1 bytes for one message are over the limit of %2 bytes")
                                              .arg(sent)
                                              .arg(_framer.maxLiteralBytes()));
            pending.readPastLeft -= sections;
            message.bytesReadPast = sections;
        }
        if (message.bytesReadPast > 0 || readPastBefore) {
            pending.readPast.insert(key);
            message.sections.clear();
        }
        qsizetype at = untagged.size();
        if (heldAt != pending.fetchedAt.cend()) {
            at = *heldAt;
            std::get<ImapFetchResponse>(untagged[at]).message.mergeFrom(message);
        } else {
            pending.fetchedAt.insert(key, at);
            untagged.append(std::move(response));
        }
        if (pending.stream.onData) {
            ImapMessageData& merged = std::get<ImapFetchResponse>(untagged[at]).message;
            if (!merged.sections.isEmpty())
                pending.handedOn.insert(key);
            pending.stream.onData(merged);
            merged.sections.clear();  // handed on: the caller took what it wanted
        }
        return;
    }
    case variantIndex<ImapSearchResponse>():
        if (pending.searchAt >= 0) {
            ImapSearchResult& held = std::get<ImapSearchResponse>(untagged[pending.searchAt]).result;
            const ImapSearchResult& more = std::get<ImapSearchResponse>(response).result;
            holdBytes(pending, more.ids.size() * qint64(sizeof(quint32)));
            held.ids += more.ids;
            if (more.highestModSeq)
                held.highestModSeq = more.highestModSeq;
            if (more.count)
                held.count = more.count;
            return;
        }
        holdBytes(pending, std::get<ImapSearchResponse>(response).result.ids.size() * qint64(sizeof(quint32)));
        pending.searchAt = untagged.size();
        untagged.append(std::move(response));
        return;
    case variantIndex<ImapExistsResponse>():
    case variantIndex<ImapRecentResponse>():
    case variantIndex<ImapFlagsResponse>():
    case variantIndex<ImapStatusDataResponse>():
    case variantIndex<ImapStatusResponse>():
    case variantIndex<ImapUnknownResponse>(): {
        // A named reply (NAMESPACE, ID, ENABLED) is one: only the last is held.
        const QByteArray code = std::holds_alternative<ImapStatusResponse>(response)
                                    ? std::get<ImapStatusResponse>(response).code.name
                                    : QByteArray();
        const auto [held, fresh] = pending.latestOfKind.try_emplace({response.index(), code}, untagged.size());
        if (fresh)
            untagged.append(std::move(response));
        else
            untagged[held->second] = std::move(response);
        return;
    }
    default:
        // Listings, expunges, a named reply: each one held, up to the cap in all.
        holdBytes(pending, qint64(sizeof(ImapResponse)) + rawBytes);
        untagged.append(std::move(response));
        return;
    }
}

void ImapClient::holdBytes(Pending& pending, qint64 bytes)
{
    pending.heldBytes += bytes;
    if (pending.heldBytes > _framer.maxLiteralBytes())
        throw ImapProtocolError(QStringLiteral("The IMAP server sent more than %1 bytes of responses to %2")
                                    .arg(_framer.maxLiteralBytes())
                                    .arg(QString::fromLatin1(pending.command.name)));
}

void ImapClient::handleGreeting(const ImapResponse& response)
{
    _phaseTimer.reset();
    const auto* status = std::get_if<ImapStatusResponse>(&response);
    if (!status || (status->status != ImapStatus::ok && status->status != ImapStatus::preauth
                    && status->status != ImapStatus::bye))
        throw ImapProtocolError(QStringLiteral("The IMAP server sent no valid greeting"));
    _greeting = *status;
    if (status->status == ImapStatus::bye) {
        failConnection(std::make_exception_ptr(
            ImapException("greeting", ImapStatus::bye, status->code, QString::fromUtf8(status->text))));
        return;
    }
    applyCode(status->code);
    _state = status->status == ImapStatus::preauth ? ImapState::authenticated : ImapState::notAuthenticated;
    _connectWaiter->succeed();
}

void ImapClient::applyCode(const ImapResponseCode& code)
{
    if (code.name == "CAPABILITY" && !code.atoms.isEmpty()) {
        _capabilities.clear();
        for (const QByteArray& name : code.atoms)
            _capabilities.append(name.toUpper());
    }
}

void ImapClient::applyUntagged(const ImapResponse& response)
{
    if (const auto* caps = std::get_if<ImapCapabilityResponse>(&response)) {
        _capabilities.clear();
        for (const QByteArray& name : caps->capabilities)
            _capabilities.append(name.toUpper());
    } else if (const auto* status = std::get_if<ImapStatusResponse>(&response)) {
        if (status->status == ImapStatus::bye)
            _byeText = status->text.isNull() ? QByteArray("") : status->text;
        applyCode(status->code);
    } else if (const auto* exists = std::get_if<ImapExistsResponse>(&response)) {
        if (_selected)
            _selected->exists = exists->count;
    } else if (std::holds_alternative<ImapExpungeResponse>(response)) {
        if (_selected && _selected->exists > 0)
            --_selected->exists;
    } else if (const auto* list = std::get_if<ImapListResponse>(&response)) {
        if (!list->lsub) {
            _delimiterKnown = true;
            _delimiter = list->entry.delimiter;
        }
    }
}

// ---- writing ----

void ImapClient::writeBytes(const QByteArray& bytes, const QString& logLine)
{
    if (!logLine.isEmpty())
        _log.add(logLine);
    if (_tls) {
        if (!_tls->write(bytes)) {
            failConnection(std::make_exception_ptr(
                ImapConnectionLost(QStringLiteral("IMAP connection lost: %1").arg(_tls->failure()))));
            return;
        }
    } else {
        _socket->write(bytes);
    }
    if (!_responseTimer)
        restartResponseTimer();
}

void ImapClient::restartResponseTimer()
{
    _progressBytes = 0;
    ++_responseTimerStarts;
    _responseTimer = timers().start(_limits.response, [this] { onResponseTimeout(); });
}

void ImapClient::pump()
{
    if (!_socket || _state == ImapState::disconnected || _state == ImapState::connecting)
        return;
    for (const auto& pending : _pending) {
        if (pending->fullySent())
            continue;
        if (pending->awaitingContinuation)
            return;
        while (!pending->fullySent()) {
            const ImapCommand::Segment& segment = pending->command.segments[pending->nextSegment++];
            const bool first = !pending->started;
            pending->started = true;
            writeBytes(segment.bytes, first ? QStringLiteral("C: ") + pending->command.logLine : QString());
            if (_state == ImapState::disconnected)
                return;  // the write failed the connection
            if (segment.waitForContinuation) {
                pending->awaitingContinuation = true;
                return;
            }
        }
    }
}

void ImapClient::requireUsable(const char* what) const
{
    if (isConnected() || (_state == ImapState::loggedOut && _socket))
        return;
    if (_used)
        throw ImapConnectionLost(QStringLiteral("The IMAP connection is closed (%1)").arg(QLatin1String(what)));
    throw StateError(QStringLiteral("The IMAP client is not connected (%1)").arg(QLatin1String(what)));
}

QCoro::Task<ImapCommandResult> ImapClient::run(ImapCommandBuilder builder, ContinuationHandler onContinuation,
                                               std::optional<std::chrono::milliseconds> limit, FetchScope scope,
                                               ImapFetchStream stream, std::optional<QString> statusOf)
{
    requireUsable(builder.name().constData());
    auto pending = std::make_shared<Pending>();
    if (scope.by == FetchScope::By::sequence) {
        const auto [low, high] = scope.set.bounds();
        pending->renumbering = ImapRenumbering(low, high);
    }
    pending->scope = std::move(scope);
    pending->statusOf = std::move(statusOf);
    pending->readPastLeft = std::max<qint64>(stream.readPastBytes, 0);
    pending->stream = std::move(stream);
    pending->command = builder.build('a' + QByteArray::number(_tagCounter + 1),
                                     ImapWriteOptions{hasCapability("LITERAL+"), hasCapability("LITERAL-")});
    ++_tagCounter;
    pending->onContinuation = std::move(onContinuation);
    _pending.push_back(pending);
    resumeReading();  // a new command's answer must be read
    pump();

    std::unique_ptr<TimerHandle> limitTimer;
    if (limit) {
        const auto waiter = pending->waiter;
        const auto duration = *limit;
        const QByteArray name = pending->command.name;
        limitTimer = timers().start(duration, [waiter, duration, name] {
            waiter->fail(std::make_exception_ptr(TimeoutException(
                QStringLiteral("No answer to %1 from the IMAP server").arg(QString::fromLatin1(name)), duration)));
        });
    }
    const QPointer<ImapClient> self(this);
    co_await awaitSettled(pending->waiter);
    if (!self)
        throw ImapConnectionLost(QStringLiteral("The IMAP client was closed"));
    co_return std::move(pending->result);
}

QCoro::Task<ImapCommandResult> ImapClient::execute(ImapCommandBuilder command)
{
    co_return co_await run(std::move(command), {}, std::nullopt);
}

// ---- commands ----

QCoro::Task<QList<QByteArray>> ImapClient::capability()
{
    co_await run(ImapCommandBuilder("CAPABILITY"), {}, std::nullopt);
    // a copy: QCoro's co_return moves from any non-const lvalue, members included
    co_return QList<QByteArray>(_capabilities);
}

QCoro::Task<QList<QByteArray>> ImapClient::ensureCapabilities()
{
    if (_capabilities.isEmpty())
        co_await capability();
    co_return QList<QByteArray>(_capabilities);
}

QCoro::Task<void> ImapClient::login(QString user, QString password)
{
    co_await ensureCapabilities();
    ImapCommandBuilder command("LOGIN");
    command.secret(user).secret(password);
    co_await run(std::move(command), {}, std::nullopt);
    _state = ImapState::authenticated;
}

QCoro::Task<void> ImapClient::authenticate(QByteArray mechanism, QByteArray initialResponse)
{
    co_await ensureCapabilities();
    const bool inline_ = hasCapability("SASL-IR");
    ImapCommandBuilder command("AUTHENTICATE");
    command.atom(mechanism);
    if (inline_)
        command.secretAtom(initialResponse);
    bool sent = inline_;
    // The first "+" asks for the initial response; any later one carries the server's
    // error, which SASL wants answered with an empty response before the tagged NO.
    auto onContinuation = [initialResponse, sent](const ImapContinuationResponse&) mutable -> QByteArray {
        if (!sent) {
            sent = true;
            return initialResponse;
        }
        return {};
    };
    co_await run(std::move(command), onContinuation, std::nullopt);
    _state = ImapState::authenticated;
}

static void refuseSaslSeparator(const QString& value)
{
    if (value.contains(QChar(1)) || value.contains(QChar(0)))
        throw ArgumentError(QStringLiteral("SASL values cannot contain control bytes"));
}

QCoro::Task<void> ImapClient::authenticateXOAuth2(QString user, QString accessToken)
{
    refuseSaslSeparator(user);
    refuseSaslSeparator(accessToken);
    const QByteArray response = "user=" + user.toUtf8() + "\x01" "auth=Bearer " + accessToken.toUtf8() + "\x01\x01";
    co_await authenticate("XOAUTH2", response.toBase64());
}

QCoro::Task<void> ImapClient::authenticateOAuthBearer(QString user, QString host, quint16 port, QString accessToken)
{
    refuseSaslSeparator(user);
    refuseSaslSeparator(host);
    refuseSaslSeparator(accessToken);
    // RFC 5801 gs2 authzid: "," and "=" are escaped.
    QByteArray authzid = user.toUtf8();
    authzid.replace("=", "=3D").replace(",", "=2C");
    const QByteArray response = "n,a=" + authzid + ",\x01" "host=" + host.toUtf8() + "\x01" "port="
                                + QByteArray::number(port) + "\x01" "auth=Bearer " + accessToken.toUtf8() + "\x01\x01";
    co_await authenticate("OAUTHBEARER", response.toBase64());
}

QCoro::Task<ImapMailboxInfo> ImapClient::selectOrExamine(QByteArray verb, QString mailbox)
{
    ImapCommandBuilder command(verb);
    command.mailbox(mailbox);
    const QPointer<ImapClient> self(this);
    _selected.reset();
    ImapCommandResult result;
    try {
        result = co_await run(std::move(command), {}, std::nullopt);
    } catch (const ImapException&) {
        if (self && _state == ImapState::selected)
            _state = ImapState::authenticated;  // a failed SELECT leaves no mailbox selected
        throw;
    }
    ImapMailboxInfo info;
    info.path = mailbox;
    for (const ImapResponse& response : result.untagged) {
        if (const auto* exists = std::get_if<ImapExistsResponse>(&response)) {
            info.exists = exists->count;
        } else if (const auto* recent = std::get_if<ImapRecentResponse>(&response)) {
            info.recent = recent->count;
        } else if (const auto* flags = std::get_if<ImapFlagsResponse>(&response)) {
            info.flags = flags->flags;
        } else if (const auto* status = std::get_if<ImapStatusResponse>(&response)) {
            const ImapResponseCode& code = status->code;
            auto as32 = [&]() -> std::optional<quint32> {
                if (!code.number || *code.number > 0xffffffffULL)
                    return std::nullopt;
                return static_cast<quint32>(*code.number);
            };
            if (code.name == "UIDVALIDITY")
                info.uidValidity = as32();
            else if (code.name == "UIDNEXT")
                info.uidNext = as32();
            else if (code.name == "UNSEEN")
                info.unseen = as32();
            else if (code.name == "HIGHESTMODSEQ")
                info.highestModSeq = code.number;
            else if (code.name == "PERMANENTFLAGS")
                info.permanentFlags = code.atoms;
        }
    }
    info.readOnly = result.completion.code.name == "READ-ONLY";
    _selected = info;
    _state = ImapState::selected;
    co_return info;
}

QCoro::Task<ImapMailboxInfo> ImapClient::select(QString mailbox) { return selectOrExamine("SELECT", std::move(mailbox)); }

QCoro::Task<ImapMailboxInfo> ImapClient::examine(QString mailbox) { return selectOrExamine("EXAMINE", std::move(mailbox)); }

QCoro::Task<QList<ImapListEntry>> ImapClient::list(QString reference, QString pattern)
{
    ImapCommandBuilder command("LIST");
    command.mailbox(reference).mailbox(pattern);
    ImapCommandResult result = co_await run(std::move(command), {}, std::nullopt);
    const auto entriesOf = [](QList<ImapResponse> untagged) {
        QList<ImapListEntry> entries;
        for (ImapResponse& response : untagged) {
            if (auto* list = std::get_if<ImapListResponse>(&response); list && !list->lsub)
                entries.append(std::move(list->entry));
        }
        return entries;
    };
    // A listing of thousands is taken apart, and its responses freed, on a
    // worker: the UI thread's turn stays short whatever the server held it to.
    if (result.untagged.size() < kResponsesOnThisThread)
        co_return entriesOf(std::move(result.untagged));
    co_return co_await runOnWorker([entriesOf, untagged = std::move(result.untagged)]() mutable {
        return entriesOf(std::move(untagged));
    });
}

QCoro::Task<void> ImapClient::create(QString mailbox)
{
    ImapCommandBuilder command("CREATE");
    command.mailbox(mailbox);
    co_await run(std::move(command), {}, std::nullopt);
}

QCoro::Task<ImapStatusInfo> ImapClient::status(QString mailbox, QList<QByteArray> items)
{
    ImapCommandBuilder command("STATUS");
    command.mailbox(mailbox).flagList(items);
    const ImapCommandResult result = co_await run(std::move(command), {}, std::nullopt, {}, {}, mailbox);
    ImapStatusInfo info;
    info.path = mailbox;
    for (const ImapResponse& response : result.untagged) {
        if (const auto* status = std::get_if<ImapStatusDataResponse>(&response)) {
            info = status->info;
            info.path = mailbox;
        }
    }
    co_return info;
}

// The messages (each merged already as it came) are moved out of the responses.
static QList<ImapMessageData> collectMessages(QList<ImapResponse>& untagged)
{
    QList<ImapMessageData> messages;
    messages.reserve(untagged.size());
    for (ImapResponse& response : untagged) {
        if (auto* fetch = std::get_if<ImapFetchResponse>(&response))
            messages.append(std::move(fetch->message));
    }
    return messages;
}

QCoro::Task<QList<ImapMessageData>> ImapClient::fetchWith(QByteArray verb, ImapSequenceSet set, QByteArray items,
                                                          ImapFetchStream stream)
{
    ImapCommandBuilder command(verb);
    command.sequenceSet(set).fetchItems(items);
    FetchScope scope{verb.startsWith("UID ") ? FetchScope::By::uid : FetchScope::By::sequence, set};
    ImapCommandResult result = co_await run(std::move(command), {}, std::nullopt, std::move(scope), std::move(stream));
    co_return collectMessages(result.untagged);
}

QCoro::Task<QList<ImapMessageData>> ImapClient::fetch(ImapSequenceSet set, QByteArray items, ImapFetchStream stream)
{
    return fetchWith("FETCH", std::move(set), std::move(items), std::move(stream));
}

void ImapClient::pauseReading()
{
    _readingPaused = true;
    _responseTimer.reset();
}

void ImapClient::resumeReading()
{
    if (!_readingPaused)
        return;
    _readingPaused = false;
    if (!_socket || _state == ImapState::disconnected)
        return;
    if (!_pending.empty())
        restartResponseTimer();
    // What the server sent meanwhile waits in the kernel: no notification
    // would announce it again.
    readOnLaterTurn();
}

void ImapClient::readOnLaterTurn()
{
    // A zero timer, not a posted event: the event loop runs posted events
    // before timers it has just run, so a read that always posts its next
    // turn would hold every other timer back (animations, time limits).
    if (!_nextTurn) {
        _nextTurn = new QTimer(this);
        _nextTurn->setSingleShot(true);
        _nextTurn->setInterval(0);
        connect(_nextTurn, &QTimer::timeout, this, &ImapClient::onReadyRead);
    }
    _nextTurn->start();
}

QCoro::Task<QList<ImapMessageData>> ImapClient::uidFetch(ImapSequenceSet set, QByteArray items)
{
    return fetchWith("UID FETCH", std::move(set), std::move(items));
}

QCoro::Task<ImapSearchResult> ImapClient::searchWith(QByteArray verb, ImapSearch criteria)
{
    ImapCommandBuilder command(verb);
    command.search(criteria);
    ImapCommandResult result = co_await run(std::move(command), {}, std::nullopt);
    ImapSearchResult out;
    for (ImapResponse& response : result.untagged) {
        if (auto* search = std::get_if<ImapSearchResponse>(&response)) {
            // Every SEARCH response is merged into one as it comes: moved, not copied.
            if (out.ids.isEmpty())
                out.ids = std::move(search->result.ids);
            else
                out.ids += search->result.ids;
            if (search->result.highestModSeq)
                out.highestModSeq = search->result.highestModSeq;
            if (search->result.count)
                out.count = search->result.count;
        }
    }
    co_return out;
}

QCoro::Task<ImapSearchResult> ImapClient::search(ImapSearch criteria) { return searchWith("SEARCH", std::move(criteria)); }

QCoro::Task<ImapSearchResult> ImapClient::uidSearch(ImapSearch criteria)
{
    return searchWith("UID SEARCH", std::move(criteria));
}

QCoro::Task<QList<ImapMessageData>> ImapClient::uidStore(ImapSequenceSet set, ImapStoreAction action,
                                                         QList<QByteArray> flags, bool silent)
{
    QByteArray item = action == ImapStoreAction::add ? "+FLAGS" : action == ImapStoreAction::remove ? "-FLAGS" : "FLAGS";
    if (silent)
        item += ".SILENT";
    ImapCommandBuilder command("UID STORE");
    command.sequenceSet(set).atom(item).flagList(flags);
    FetchScope scope{silent ? FetchScope::By::none : FetchScope::By::uid, set};
    ImapCommandResult result = co_await run(std::move(command), {}, std::nullopt, std::move(scope));
    co_return collectMessages(result.untagged);
}

QCoro::Task<std::optional<ImapCopyUid>> ImapClient::copyOrMove(QByteArray verb, ImapSequenceSet set, QString mailbox)
{
    ImapCommandBuilder command(verb);
    command.sequenceSet(set).mailbox(mailbox);
    const ImapCommandResult result = co_await run(std::move(command), {}, std::nullopt);
    if (result.completion.code.copyUid)
        co_return result.completion.code.copyUid;
    for (const ImapResponse& response : result.untagged) {
        if (const auto* status = std::get_if<ImapStatusResponse>(&response); status && status->code.copyUid)
            co_return status->code.copyUid;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<ImapCopyUid>> ImapClient::uidMove(ImapSequenceSet set, QString mailbox)
{
    return copyOrMove("UID MOVE", std::move(set), std::move(mailbox));
}

QCoro::Task<std::optional<ImapCopyUid>> ImapClient::uidCopy(ImapSequenceSet set, QString mailbox)
{
    return copyOrMove("UID COPY", std::move(set), std::move(mailbox));
}

QCoro::Task<QList<quint32>> ImapClient::uidExpunge(ImapSequenceSet set)
{
    ImapCommandBuilder command("UID EXPUNGE");
    command.sequenceSet(set);
    const ImapCommandResult result = co_await run(std::move(command), {}, std::nullopt);
    QList<quint32> expunged;
    for (const ImapResponse& response : result.untagged) {
        if (const auto* expunge = std::get_if<ImapExpungeResponse>(&response))
            expunged.append(expunge->sequence);
    }
    co_return expunged;
}

QCoro::Task<std::optional<ImapAppendUid>> ImapClient::append(QString mailbox, QByteArray message,
                                                             QList<QByteArray> flags,
                                                             std::optional<QDateTime> internalDate)
{
    ImapCommandBuilder command("APPEND");
    command.mailbox(mailbox);
    if (!flags.isEmpty())
        command.flagList(flags);
    if (internalDate)
        command.quotedDateTime(*internalDate);
    command.literal(std::move(message));
    const ImapCommandResult result = co_await run(std::move(command), {}, std::nullopt);
    co_return result.completion.code.appendUid;
}

QCoro::Task<void> ImapClient::noop() { co_await run(ImapCommandBuilder("NOOP"), {}, std::nullopt); }

QCoro::Task<void> ImapClient::logout()
{
    co_await run(ImapCommandBuilder("LOGOUT"), {}, std::nullopt);
    if (_state != ImapState::disconnected)
        _state = ImapState::loggedOut;
}

// ---- closing ----

QCoro::Task<void> ImapClient::close()
{
    const QPointer<ImapClient> self(this);
    if (isConnected()) {
        try {
            co_await run(ImapCommandBuilder("LOGOUT"), {}, _limits.logout);
        } catch (...) {
            // closing never fails: the disconnect below ends it either way
        }
        if (!self)
            co_return;
    }
    co_await disconnectFromHost();
}

QCoro::Task<void> ImapClient::disconnectFromHost()
{
    if (!_socket)
        co_return;
    const auto closed = _closedWaiter;
    _state = ImapState::disconnected;
    _phaseTimer.reset();
    _responseTimer.reset();
    const auto gone = std::make_exception_ptr(ImapConnectionLost(QStringLiteral("The IMAP connection was closed")));
    if (_connectWaiter)
        _connectWaiter->fail(gone);
    failAll(gone);
    if (_tls)
        _tls->close();
    co_await closeSocketWithin(_socket, closed, _limits.disconnect, timers());
}

void ImapClient::abort()
{
    if (!_socket)
        return;
    failConnection(std::make_exception_ptr(ImapCancelled(QStringLiteral("The IMAP operation was cancelled"))));
}
