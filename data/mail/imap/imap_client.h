#pragma once

#include "data/mail/imap/imap_command.h"
#include "data/mail/imap/imap_framer.h"
#include "data/mail/imap/imap_protocol_log.h"
#include "data/mail/imap/imap_response.h"
#include "data/mail/imap/imap_types.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class ITimerSource;
class QAbstractSocket;
class QTimer;
class TlsSession;
class ImapWaiter;
class TimerHandle;

// Time and size limits of one connection; tests shorten them.
struct ImapLimits {
    std::chrono::milliseconds connect{20'000};   // TCP and TLS
    std::chrono::milliseconds greeting{20'000};
    // Longest wait for a command's own progress (a message of it not seen
    // yet, progressBytes of its messages' text, a continuation request, its
    // tagged reply); other lines the server sends do not count.
    std::chrono::milliseconds response{25'000};
    std::chrono::milliseconds logout{3'000};
    std::chrono::milliseconds disconnect{3'000};
    qint64 maxLiteralBytes = ImapFramer::defaultMaxLiteralBytes;
    qint64 maxLineBytes = ImapFramer::defaultMaxLineBytes;
    // Text of a command's messages (literal bytes as they come, sections as
    // their responses end) restarts the response limit only once this much
    // came since it last did: a link of a few KB/s loads, one trickled a byte
    // at a time is cut. About 330 bytes a second at the 25 s limit.
    qint64 progressBytes = 8 * 1024;
    int logLines = 200;
    ITimerSource* timers = nullptr;  // none: systemTimers() from core/clock.h
};

enum class ImapTransport {
    implicitTls,  // TLS from the first byte (port 993); what the product uses
    plainForTests,
};

enum class ImapState { disconnected, connecting, notAuthenticated, authenticated, selected, loggedOut };

// Which FETCH responses a command asked for: none, or its messages by sequence
// number or by UID.
struct ImapFetchScope {
    enum class By { none, sequence, uid };
    By by = By::none;
    ImapSequenceSet set{};
};

// What a FETCH does with its messages while it runs, for callers that would
// rather not hold a whole page of them.
struct ImapFetchStream {
    // Called after each FETCH response for one of the command's messages, with
    // its data as merged so far; it takes what it wants of the sections (the
    // client drops them afterwards: it holds no text of a message it handed
    // on), and may pauseReading(), but must not call the client otherwise.
    std::function<void(ImapMessageData& message)> onData{};
    // A message whose sections pass the literal cap is read past instead of
    // failing the command: its bytes are dropped as they come, up to this many
    // for the whole command, and it comes with bytesReadPast and no sections.
    // So is a response whose lines (its literals left out) pass
    // kMaxFetchLineBytesKept, a structure of too many parts, say: then all
    // of it, and the message comes with nothing but its number (and its UID
    // when that came first).
    qint64 readPastBytes = 0;
    // Of each literal for one of the command's messages, at most this much is
    // kept; the rest is dropped as it comes, and the section reads as that
    // much. Negative: all of it, up to the literal cap.
    qint64 keepOfEachLiteral = -1;
    // Called for each EXPUNGE while the command runs, with the number as the
    // server sent it. Meanwhile the command keeps its messages under their
    // numbers as they were when it started (onData, the result), and drops
    // what came for one now gone.
    std::function<void(quint32 sequence)> onExpunge{};
};

// Past what one message's structure may take, and the rest of its FETCH data.
inline constexpr qint64 kMaxFetchLineBytesKept = kMaxBodyStructureBytes + 64 * 1024;

// A completed command: its tagged OK and the untagged responses it kept meanwhile.
struct ImapCommandResult {
    ImapTaggedResponse completion;
    QList<ImapResponse> untagged;
};

// One IMAP connection. Single use: connect once, run commands, close.
//
// Tags are "a1", "a2", ... in the order commands are issued on this client (the
// greeting has none). Commands may be issued while others wait; completions are
// routed by tag, and untagged responses go to every command then in flight, so
// run commands whose results depend on untagged data one at a time. A command
// keeps only what it can use: its own messages' FETCH data (merged as it
// arrives), SEARCH for a search, LIST or LSUB for a listing, STATUS for a
// status, the status codes SELECT and COPY/MOVE read, EXPUNGE for an expunge,
// an unknown response named like the command (NAMESPACE), and the last
// EXISTS, RECENT and FLAGS. Capabilities, BYE and mailbox news are applied;
// everything else is dropped as it comes. The literal cap holds for all the
// sections sent for one message in one command, and for what a command keeps
// besides FETCH data.
//
// Failures: NO/BAD -> ImapException (server text kept); connection gone or an
// untagged BYE outside LOGOUT -> ImapConnectionLost (a SocketException, with
// the server's text); no progress within the response limit -> TimeoutException
// (the connection is dropped); abort() -> ImapCancelled; malformed data, a
// reply to a tag never sent, a line over its limit, more than a command may
// hold -> ImapProtocolError, and ImapLiteralTooLarge where literals or one
// message's sections pass the cap (the connection is dropped, and nothing more
// is read). A dead connection fails every pending wait.
class ImapClient : public QObject {
    Q_OBJECT
public:
    explicit ImapClient(ImapLimits limits = {}, QObject* parent = nullptr);
    ~ImapClient() override;

    // Connects, verifies the certificate (system CAs plus the installation's extra
    // ones; never bypassed) and reads the greeting. Failures: SocketException
    // ("Failed host lookup" for a name that does not resolve), HandshakeException
    // (certificate problems mention "certificate"), TimeoutException,
    // ImapException (greeting BYE).
    QCoro::Task<void> connectToHost(QString host, quint16 port, ImapTransport transport = ImapTransport::implicitTls);

    ImapState state() const { return _state; }
    bool isConnected() const;
    // TLS took up an earlier session with this server: no certificates were
    // exchanged this time (the session's first connection checked them).
    bool resumedTlsSession() const;
    const ImapStatusResponse& greeting() const { return _greeting; }
    const ImapLimits& limits() const { return _limits; }
    // The literal cap for responses read from now on (limits().maxLiteralBytes
    // at first): a bigger literal fails the waiting command with
    // ImapLiteralTooLarge, before any of it is buffered, and drops the connection.
    void setMaxLiteralBytes(qint64 bytes) { _framer.setMaxLiteralBytes(bytes); }

    // Upper-cased capability names last announced (greeting, CAPABILITY, or a
    // [CAPABILITY] code of LOGIN/AUTHENTICATE); empty when none were announced yet.
    const QList<QByteArray>& capabilities() const { return _capabilities; }
    bool hasCapability(QByteArrayView name) const;
    // Sends CAPABILITY only when no capabilities are known yet.
    QCoro::Task<QList<QByteArray>> ensureCapabilities();
    QCoro::Task<QList<QByteArray>> capability();

    // Each login first runs ensureCapabilities() (so CAPABILITY precedes the login
    // when the greeting carried none). The credential never reaches the log.
    QCoro::Task<void> login(QString user, QString password);
    // SASL XOAUTH2 / OAUTHBEARER (RFC 7628); the initial response goes on the command
    // line when SASL-IR is offered, else after the first "+". A "+" carrying the
    // server's error is answered with an empty line, then the tagged NO fails the call.
    QCoro::Task<void> authenticateXOAuth2(QString user, QString accessToken);
    QCoro::Task<void> authenticateOAuthBearer(QString user, QString host, quint16 port, QString accessToken);

    QCoro::Task<ImapMailboxInfo> select(QString mailbox);
    QCoro::Task<ImapMailboxInfo> examine(QString mailbox);
    // The mailbox last selected (EXISTS kept current by later untagged responses).
    const std::optional<ImapMailboxInfo>& selectedMailbox() const { return _selected; }

    QCoro::Task<QList<ImapListEntry>> list(QString reference, QString pattern);
    // Known once any LIST answered; none while unknown or NIL.
    std::optional<char> hierarchyDelimiter() const { return _delimiter; }
    bool knowsHierarchyDelimiter() const { return _delimiterKnown; }

    QCoro::Task<void> create(QString mailbox);
    QCoro::Task<ImapStatusInfo> status(QString mailbox,
                                       QList<QByteArray> items = {"MESSAGES", "UIDNEXT", "UIDVALIDITY", "UNSEEN"});

    // items: a FETCH item list, e.g. "(UID FLAGS INTERNALDATE BODY.PEEK[])"; checked.
    // Results in arrival order, one per message (several responses merged).
    // A stream hands each message on as it arrives.
    QCoro::Task<QList<ImapMessageData>> fetch(ImapSequenceSet set, QByteArray items, ImapFetchStream stream = {});
    QCoro::Task<QList<ImapMessageData>> uidFetch(ImapSequenceSet set, QByteArray items);

    // Stops reading from the server until resumeReading(), for a caller still
    // busy with what it was handed; what is already read is still handed on.
    // The response limit does not run meanwhile: the wait is ours.
    void pauseReading();
    void resumeReading();

    QCoro::Task<ImapSearchResult> search(ImapSearch criteria);
    QCoro::Task<ImapSearchResult> uidSearch(ImapSearch criteria);

    // Returns the FETCH responses the server sent back (none with silent).
    QCoro::Task<QList<ImapMessageData>> uidStore(ImapSequenceSet set, ImapStoreAction action,
                                                 QList<QByteArray> flags, bool silent = false);
    // COPYUID when the server reported it (untagged OK or the completion).
    QCoro::Task<std::optional<ImapCopyUid>> uidMove(ImapSequenceSet set, QString mailbox);
    QCoro::Task<std::optional<ImapCopyUid>> uidCopy(ImapSequenceSet set, QString mailbox);
    // The sequence numbers the server reported expunged.
    QCoro::Task<QList<quint32>> uidExpunge(ImapSequenceSet set);
    // The message always goes as a literal; APPENDUID when reported.
    QCoro::Task<std::optional<ImapAppendUid>> append(QString mailbox, QByteArray message, QList<QByteArray> flags = {},
                                                     std::optional<QDateTime> internalDate = std::nullopt);
    QCoro::Task<void> noop();
    QCoro::Task<void> logout();

    // LOGOUT with limits().logout, then (on failure or time-out, or after it) the
    // disconnect with limits().disconnect. Never throws; at most the two limits.
    QCoro::Task<void> close();
    // Closes the socket, failing every waiting command; waits at most
    // limits().disconnect for the close to finish. Never throws.
    QCoro::Task<void> disconnectFromHost();
    // The caller gave up: every waiting command fails with ImapCancelled and the
    // connection is dropped at once.
    void abort();

    // Any command made with the builder; NO/BAD throw ImapException.
    QCoro::Task<ImapCommandResult> execute(ImapCommandBuilder command);

    // Bytes read from the server so far (after TLS).
    qint64 bytesReceived() const { return _bytesReceived; }
    // Redacted protocol lines, oldest first ("C: a1 LOGIN *** ***", "S: a1 OK ...").
    QStringList protocolLog() const { return _log.lines(); }
    // The tag the next command will get.
    QByteArray peekNextTag() const;

private:
    struct Pending;
    using ContinuationHandler = std::function<QByteArray(const ImapContinuationResponse&)>;
    using FetchScope = ImapFetchScope;

    QCoro::Task<ImapCommandResult> run(ImapCommandBuilder command, ContinuationHandler onContinuation,
                                       std::optional<std::chrono::milliseconds> limit, FetchScope scope = {},
                                       ImapFetchStream stream = {}, std::optional<QString> statusOf = {});
    QCoro::Task<void> authenticate(QByteArray mechanism, QByteArray initialResponse);
    QCoro::Task<ImapMailboxInfo> selectOrExamine(QByteArray verb, QString mailbox);
    QCoro::Task<QList<ImapMessageData>> fetchWith(QByteArray verb, ImapSequenceSet set, QByteArray items,
                                                  ImapFetchStream stream = {});
    QCoro::Task<ImapSearchResult> searchWith(QByteArray verb, ImapSearch criteria);
    QCoro::Task<std::optional<ImapCopyUid>> copyOrMove(QByteArray verb, ImapSequenceSet set, QString mailbox);

    void requireUsable(const char* what) const;
    void onReadyRead();
    void onSocketError();
    void onDisconnected();
    void onPhaseTimeout();
    void onResponseTimeout();
    void handleResponse(QByteArrayView raw);
    // Hands out the complete responses held, at most `budget` of them (counted
    // down); false when that failed the connection.
    bool takeResponses(int& budget);
    // Counts the literal bytes of the response being assembled that came
    // since the last call, where they are a waiting command's own text.
    void countLiteralProgress();
    // Counts the text of a FETCH response just handed out, less what of it
    // was counted while it arrived.
    void countSectionProgress(qint64 bytes);
    void countProgress(qint64 bytes);
    // A literal now arriving is FETCH data of a waiting command.
    bool literalIsProgress() const;
    // The section bytes a waiting command holds for the message a FETCH
    // response's first line names.
    qint64 sectionBytesHeldFor(QByteArrayView head) const;
    // A literal over the cap of a message a waiting command may read past.
    bool mayReadPast(QByteArrayView head, qint64 literal);
    // A response whose lines pass kMaxFetchLineBytesKept, for a message a
    // waiting command may read past.
    bool mayReadPastLines(QByteArrayView head);
    // Of each literal now announced, what a waiting command keeps.
    qint64 keepOfLiteral(QByteArrayView head) const;
    // Counts what of a response read past for its lines came since the last
    // call against the command it is for: past its allowance, the command
    // fails as it would for a literal; false when that failed the connection.
    bool countLinesReadPast(qint64 dropped);
    bool keeps(const Pending& pending, const ImapResponse& response);
    void renumberOnExpunge(Pending& pending, quint32 sequence);
    void collectUntagged(Pending& pending, ImapResponse&& response, qsizetype rawBytes);
    // Counts bytes a command holds besides its FETCH data: past the literal
    // cap in all, an ImapProtocolError.
    void holdBytes(Pending& pending, qint64 bytes);
    void wakeForLargerSteps();
    void readOnLaterTurn();
    void onStreamEnded();
    void handleGreeting(const ImapResponse& response);
    void applyUntagged(const ImapResponse& response);
    void applyCode(const ImapResponseCode& code);
    void pump();
    void writeBytes(const QByteArray& bytes, const QString& logLine);
    void restartResponseTimer();
    ITimerSource& timers() const;
    // Drops the connection and fails everything waiting with the given error.
    void failConnection(std::exception_ptr error);
    void failAll(std::exception_ptr error);
    std::exception_ptr connectError(int socketError, std::optional<QString> text = std::nullopt) const;
    void startGreetingPhase();
    // Runs the TLS handshake as far as the bytes received allow: true once it is
    // done; on failure the connection is already failed.
    bool continueHandshake();

    ImapLimits _limits;
    QAbstractSocket* _socket = nullptr;  // unbuffered: reads come straight from the kernel
    std::unique_ptr<TlsSession> _tls;  // implicit TLS; none over plain TCP
    std::unique_ptr<TimerHandle> _phaseTimer;     // connect, then greeting
    std::unique_ptr<TimerHandle> _responseTimer;  // silence while commands wait
    ImapFramer _framer;
    ImapProtocolLog _log;
    ImapState _state = ImapState::disconnected;
    bool _used = false;
    bool _encrypted = false;
    QString _host;
    quint16 _port = 0;
    QStringList _sslErrors;
    ImapStatusResponse _greeting;
    QByteArray _byeText;
    QList<QByteArray> _capabilities;
    std::optional<ImapMailboxInfo> _selected;
    std::optional<char> _delimiter;
    bool _delimiterKnown = false;
    quint64 _tagCounter = 0;
    int _lowWater = 1;  // the socket's SO_RCVLOWAT
    qint64 _bytesReceived = 0;
    bool _progress = false;  // a waiting command made progress in the batch being read
    qint64 _progressBytes = 0;  // text counted since the response limit last restarted
    quint64 _responseTimerStarts = 0;
    bool _readingPaused = false;
    QTimer* _nextTurn = nullptr;  // reads the rest on a later turn
    struct LiteralMark {
        quint64 response = 0;  // the framer's responsesTaken() while it was assembled
        qint64 bytes = 0;      // its pendingLiteralBytes() when last looked at
        qint64 counted = 0;    // of its bytes, those counted as progress
    } _literalMark;
    // A response being read past for its lines, and the command it is for.
    struct LinesMark {
        quint64 response = 0;  // the framer's responsesTaken() while it was assembled
        qint64 drawn = 0;      // of its bytes, those drawn from the command's allowance
        std::weak_ptr<Pending> pending;
    } _linesMark;
    std::shared_ptr<ImapWaiter> _connectWaiter;
    std::shared_ptr<ImapWaiter> _closedWaiter;
    std::deque<std::shared_ptr<Pending>> _pending;  // issue order
};
