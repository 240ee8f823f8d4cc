// Peak memory of our IMAP client against a hostile server that floods: a line
// that never ends, a literal announced at 2 GB and followed by a flood, a
// 50-message page buried in 200,000 or 500,000 tiny FETCH responses for other
// messages, untagged responses of a kind no command uses sent without end
// instead of the page, and twelve 60 MiB literals for the page's first message
// (in one response, or in twelve). The server runs on its own thread with blocking sockets and writes
// as fast as loopback takes it, so the client reads while bytes keep coming.
// Each case runs in a fresh process (this program runs itself), so the peak
// (VmHWM) is that case's alone. Plain TCP: framing and buffering are what is
// measured, and they are the same under TLS.
//
// Then the mail service's whole page (fetchFolderPage: log in, SELECT, FETCH,
// mapping, LOGOUT) over TLS against a server that answers like a real one but
// sends pages of 20 and of 50 messages with 60 MiB text bodies, a page of
// three whose third message's flags trickle in a byte every 2 s or repeat
// without end, and a page with one message of 68,875,517 bytes, over the
// literal cap. For these it also prints the longest time the event loop
// could not run (a 5 ms timer's longest gap).
//
//   imap_hostile_memory_bench            every case, 3 runs each, medians
//   imap_hostile_memory_bench CASE       one case, one line of figures

#include "bench/bench_process.h"
#include "core/heap_reuse.h"
#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/test_ca.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using benchprocess::statusKb;

// A listening socket on a free loopback port.
int loopbackListener(quint16* port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

void readLine(int fd)
{
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
}

// One small message as the page's FETCH response for message `sequence`.
std::string pageMessage(int sequence)
{
    const std::string body = "Subject: message " + std::to_string(sequence) + "\r\n\r\nA short body.\r\n";
    return "* " + std::to_string(sequence) + " FETCH (UID " + std::to_string(sequence + 100)
           + " FLAGS () INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" BODY[] {" + std::to_string(body.size()) + "}\r\n"
           + body + ")\r\n";
}

// What the server does after the client's first command.
struct Script {
    std::string head;    // sent once
    std::string flood;   // then this, again and again, until the client is gone
    int otherFetches = 0;  // else: this many FETCH responses for messages outside the page, then the page
    int literals = 0;      // else: message 1 with this many literals of kLiteralBytes, then the page
    bool literalsApart = false;  // each literal in a response of its own
};

constexpr long long kLiteralBytes = 60LL << 20;

class FloodServer {
public:
    explicit FloodServer(Script script) : _script(std::move(script))
    {
        _listener = loopbackListener(&_port);
        _thread = std::thread([this] { serve(); });
    }
    ~FloodServer()
    {
        _thread.join();
        ::close(_listener);
    }
    quint16 port() const { return _port; }
    long long sent() const { return _sent; }

private:
    void serve()
    {
        const int fd = ::accept(_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        if (sendAll(fd, "* PREAUTH ready\r\n")) {
            readLine(fd);
            if (!_script.flood.empty()) {
                // The head and the flood in one stream, as fast as it goes.
                std::string flood;
                while (flood.size() < (1 << 20))
                    flood += _script.flood;
                bool open = sendAll(fd, _script.head + flood);
                while (open) {
                    _sent += static_cast<long long>(flood.size());
                    open = sendAll(fd, flood);
                }
            } else if (sendAll(fd, _script.head)) {
                if (sendLiterals(fd) && sendPage(fd)) {
                    readLine(fd);  // LOGOUT, or the close
                    sendAll(fd, "* BYE\r\na2 OK\r\n");
                }
            }
        }
        ::close(fd);
    }

    // Message 1's sections, each literal sent a MiB at a time.
    bool sendLiterals(int fd)
    {
        const std::string piece(1 << 20, 'x');
        for (int i = 0; i < _script.literals; ++i) {
            std::string line = i == 0 || _script.literalsApart ? "* 1 FETCH (UID 101 " : " ";
            line += "BODY[" + std::to_string(i + 1) + "] {" + std::to_string(kLiteralBytes) + "}\r\n";
            if (!sendAll(fd, line))
                return false;
            for (long long left = kLiteralBytes; left > 0; left -= static_cast<long long>(piece.size())) {
                if (!sendAll(fd, piece))
                    return false;
                _sent += static_cast<long long>(piece.size());
            }
            if ((_script.literalsApart || i + 1 == _script.literals) && !sendAll(fd, ")\r\n"))
                return false;
        }
        return true;
    }

    // Made as it goes: a buffer of the whole answer would count in the peak.
    bool sendPage(int fd)
    {
        std::string chunk;
        const auto flush = [&](bool always) {
            if (!always && chunk.size() < 65536)
                return true;
            _sent += static_cast<long long>(chunk.size());
            const bool sent = sendAll(fd, chunk);
            chunk.clear();
            return sent;
        };
        // Flag news for messages outside the page, as another session could cause.
        for (int i = 0; i < _script.otherFetches; ++i) {
            chunk += "* " + std::to_string(1000 + i) + " FETCH (FLAGS (\\Seen))\r\n";
            if (!flush(false))
                return false;
        }
        for (int sequence = 1; sequence <= 50; ++sequence)
            chunk += pageMessage(sequence);
        chunk += "a1 OK done\r\n";
        return flush(true);
    }

    Script _script;
    int _listener = -1;
    quint16 _port = 0;
    std::atomic<long long> _sent{0};
    std::thread _thread;
};

Script scriptFor(const QString& name)
{
    if (name == QLatin1String("line"))
        return {.head = "* OK ", .flood = "x"};
    if (name == QLatin1String("literal"))
        return {.head = "* 1 FETCH (UID 1 BODY[] {2147483648}\r\n", .flood = "x"};
    if (name == QLatin1String("unknown"))
        return {.flood = "* XNOISE 0123456789 0123456789 0123456789 0123456789 0123456789 xxxx\r\n"};
    if (name == QLatin1String("literals1") || name == QLatin1String("literals12"))
        return {.literals = 12, .literalsApart = name == QLatin1String("literals12")};
    return {.otherFetches = name == QLatin1String("flood200k") ? 200'000 : 500'000};
}

// Ends the case's event loop when the coroutine that holds it ends, however it ends.
struct QuitWhenDone {
    QEventLoop* loop;
    ~QuitWhenDone() { loop->quit(); }
};

QCoro::Task<void> runCase(ImapClient* client, quint16 port, bool page, QString* outcome, int* messages,
                          QEventLoop* loop)
{
    const QuitWhenDone quit{loop};
    try {
        co_await client->connectToHost(QStringLiteral("127.0.0.1"), port, ImapTransport::plainForTests);
        if (page) {
            const QList<ImapMessageData> fetched =
                co_await client->fetch(ImapSequenceSet::range(1, 50), "(UID FLAGS INTERNALDATE BODY.PEEK[])");
            *messages = static_cast<int>(fetched.size());
            *outcome = QStringLiteral("page");
        } else {
            co_await client->noop();
            *outcome = QStringLiteral("no failure");
        }
    } catch (const std::exception& error) {
        *outcome = QString::fromUtf8(error.what()).left(90);
    }
    // As the mail service does: the call ends once the connection is closed.
    co_await client->close();
}

// ---- the mail service's page over TLS ----

// How the page of a service case goes: what its messages are, and what the
// server does once it has sent them.
struct PageScript {
    int messages = 3;
    long long textBytes = 0;       // else small messages
    int overCap = 0;               // this message is 68,875,517 bytes, mostly one attachment
    bool trickle = false;          // after the page's messages but the last: "* n FETCH (FLAGS (", a byte every 2 s
    bool repeat = false;           // after the page: the last message's flags again and again
};

constexpr long long kOverCapBytes = 68'875'517;

std::string internalDate() { return "INTERNALDATE \"05-Mar-2024 10:00:00 +0000\""; }

// A server that answers LOGIN, SELECT, the page's FETCH, the FETCHes of a
// message listed from its parts, and LOGOUT, over TLS with the test CA's
// certificate; blocking, on its own thread.
class PageServer {
public:
    explicit PageServer(PageScript script) : _script(script)
    {
        const TestCa& ca = TestCa::shared();
        _ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(_ctx, qPrintable(ca.serverChainPath));
        SSL_CTX_use_PrivateKey_file(_ctx, qPrintable(ca.serverKeyPath), SSL_FILETYPE_PEM);
        _listener = loopbackListener(&_port);
        _thread = std::thread([this] { serve(); });
    }
    ~PageServer()
    {
        _thread.join();
        ::close(_listener);
        SSL_CTX_free(_ctx);
    }
    quint16 port() const { return _port; }
    long long sent() const { return _sent; }

private:
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    bool write(const char* data, size_t size)
    {
        while (size > 0) {
            const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 20));
            const int wrote = SSL_write(_ssl, data, chunk);
            if (wrote <= 0)
                return false;
            data += wrote;
            size -= static_cast<size_t>(wrote);
            _sent += wrote;
        }
        return true;
    }
    std::string readLine()
    {
        std::string line;
        char c = 0;
        while (SSL_read(_ssl, &c, 1) == 1) {
            line += c;
            if (c == '\n')
                break;
        }
        return line;
    }

    void serve()
    {
        const int fd = ::accept(_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, fd);
        if (SSL_accept(_ssl) == 1 && write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n")) {
            while (true) {
                const std::string line = readLine();
                if (line.empty())
                    break;
                const std::string tag = line.substr(0, line.find(' '));
                if (!answer(tag, line.substr(tag.size() + 1)))
                    break;
            }
        }
        SSL_free(_ssl);
        ::close(fd);
    }

    bool answer(const std::string& tag, const std::string& command)
    {
        if (command.rfind("LOGIN", 0) == 0)
            return write(tag + " OK logged in\r\n");
        if (command.rfind("SELECT", 0) == 0)
            return write("* " + std::to_string(_script.messages) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag
                         + " OK [READ-WRITE] done\r\n");
        if (command.rfind("LOGOUT", 0) == 0) {
            write("* BYE bye\r\n" + tag + " OK done\r\n");
            return false;
        }
        if (command.find("BODYSTRUCTURE") != std::string::npos)
            return write(overCapStructure() + tag + " OK done\r\n");
        if (command.find("BODY.PEEK[1]<") != std::string::npos)
            return write("* " + std::to_string(_script.overCap) + " FETCH (BODY[1]<0> {" + std::to_string(kText.size())
                         + "}\r\n" + kText + ")\r\n" + tag + " OK done\r\n");
        if (command.rfind("FETCH", 0) == 0)
            return page(tag);
        return write(tag + " BAD what\r\n");
    }

    bool page(const std::string& tag)
    {
        for (int i = 1; i <= _script.messages; ++i) {
            if (_script.trickle && i == _script.messages) {
                if (!write("* " + std::to_string(i) + " FETCH (FLAGS ("))
                    return false;
                for (int k = 0;; ++k) {
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    if (!write(k % 2 ? "S" : "x"))
                        return false;
                }
            }
            if (!message(i))
                return false;
        }
        while (_script.repeat) {
            std::string flags;
            while (flags.size() < (1 << 16))
                flags += "* " + std::to_string(_script.messages) + " FETCH (FLAGS (\\Seen))\r\n";
            if (!write(flags))
                return false;
        }
        return write(tag + " OK done\r\n");
    }

    bool message(int i)
    {
        const std::string head = "* " + std::to_string(i) + " FETCH (UID " + std::to_string(100 + i) + " FLAGS () "
                                 + internalDate() + " BODY[] {";
        if (i == _script.overCap) {
            // A message as it would be sent: a short text and a large attachment, base64 in lines of 76.
            const std::string top = overCapHeader() + "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + kText
                                    + "\r\n--b1\r\nContent-Type: video/mp4; name=\"film.mp4\"\r\n"
                                      "Content-Disposition: attachment; filename=\"film.mp4\"\r\n"
                                      "Content-Transfer-Encoding: base64\r\n\r\n";
            const std::string end = "\r\n--b1--\r\n";
            const long long lines = (kOverCapBytes - static_cast<long long>(top.size() + end.size())) / 78;
            const long long pad = kOverCapBytes - static_cast<long long>(top.size() + end.size()) - lines * 78;
            return write(head + std::to_string(kOverCapBytes) + "}\r\n" + top + std::string(pad, 'A'))
                   && writeLines(std::string(76, 'Q') + "\r\n", lines) && write(end + ")\r\n");
        }
        if (_script.textBytes == 0) {
            const std::string body = "Subject: message " + std::to_string(i) + "\r\n\r\nA short body.\r\n";
            return write(head + std::to_string(body.size()) + "}\r\n" + body + ")\r\n");
        }
        // A text body of textBytes, lines of prose, made as it goes.
        const std::string top = "Subject: message " + std::to_string(i) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
        const long long lines = _script.textBytes / static_cast<long long>(line.size());
        return write(head + std::to_string(top.size() + static_cast<size_t>(lines) * line.size()) + "}\r\n" + top)
               && writeLines(line, lines) && write(")\r\n");
    }

    // `line` `count` times, a MiB at a time: a buffer of it all would count in the peak.
    bool writeLines(const std::string& line, long long count)
    {
        std::string block;
        while (block.size() < (1 << 20))
            block += line;
        const long long perBlock = static_cast<long long>(block.size() / line.size());
        for (long long left = count; left > 0; left -= perBlock) {
            if (!write(block.data(), static_cast<size_t>(std::min(left, perBlock)) * line.size()))
                return false;
        }
        return true;
    }

    static std::string overCapHeader()
    {
        return "From: Film Maker <film@sender.test>\r\nSubject: The whole film\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
    }
    std::string overCapStructure() const
    {
        const std::string header = overCapHeader();
        return "* " + std::to_string(_script.overCap) + " FETCH (UID " + std::to_string(100 + _script.overCap)
               + " BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" "
               + std::to_string(kText.size()) + " 1 NIL NIL NIL NIL)(\"VIDEO\" \"MP4\" (\"NAME\" \"film.mp4\") NIL NIL "
               "\"BASE64\" 68875000 NIL (\"ATTACHMENT\" (\"FILENAME\" \"film.mp4\")) NIL NIL) \"MIXED\" (\"BOUNDARY\" "
               "\"b1\") NIL NIL NIL) BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
    }

    inline static const std::string kText = "Here it is, all of it.";
    PageScript _script;
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    int _listener = -1;
    quint16 _port = 0;
    std::atomic<long long> _sent{0};
    std::thread _thread;
};

std::optional<PageScript> pageScriptFor(const QString& name)
{
    if (name == QLatin1String("page20x60"))
        return PageScript{.messages = 20, .textBytes = kLiteralBytes};
    if (name == QLatin1String("page50x60"))
        return PageScript{.messages = 50, .textBytes = kLiteralBytes};
    if (name == QLatin1String("trickle"))
        return PageScript{.messages = 3, .trickle = true};
    if (name == QLatin1String("repeat"))
        return PageScript{.messages = 3, .repeat = true};
    if (name == QLatin1String("overcap"))
        return PageScript{.messages = 3, .overCap = 2};
    return std::nullopt;
}

QCoro::Task<void> runPage(const CpanelMailService* service, MailAccount account, QString* outcome, int* messages,
                          QEventLoop* loop)
{
    const QuitWhenDone quit{loop};
    try {
        const MailFetchPage page = co_await service->fetchFolderPage(account, QStringLiteral("INBOX"), 50);
        *messages = static_cast<int>(page.items.size());
        *outcome = QStringLiteral("page");
    } catch (const std::exception& error) {
        *outcome = QString::fromUtf8(error.what()).left(90);
    }
}

int runPageCase(const QString& name, const PageScript& script)
{
    ::signal(SIGPIPE, SIG_IGN);
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
    const long baseline = statusKb("VmRSS:");
    QString outcome;
    int messages = 0;
    QElapsedTimer clock;
    long long sent = 0;
    qint64 elapsed = 0;
    qint64 longestStall = 0;
    {
        PageServer server(script);
        const MailAccount account({.email = QStringLiteral("me@example.test"),
                                   .password = QStringLiteral("secret"),
                                   .imapHost = QStringLiteral("127.0.0.1"),
                                   .smtpHost = QStringLiteral("127.0.0.1"),
                                   .useCustomServer = true,
                                   .customImapPort = server.port()});
        const CpanelMailService service;  // the product's limits
        QElapsedTimer sinceTick;
        QTimer ticks;
        ticks.setInterval(5);
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            longestStall = std::max(longestStall, sinceTick.restart());
        });
        clock.start();
        sinceTick.start();
        ticks.start();
        QEventLoop loop;
        QCoro::Task<void> task = runPage(&service, account, &outcome, &messages, &loop);
        if (!task.isReady())
            loop.exec();
        elapsed = clock.elapsed();  // the call has ended, its connection closed
        ticks.stop();
        sent = server.sent();
    }
    std::printf("%s baseline_kb=%ld peak_kb=%ld server_sent_mb=%.1f ms=%lld stall_ms=%lld messages=%d outcome=%s\n",
                qPrintable(name), baseline, statusKb("VmHWM:"), static_cast<double>(sent) / (1 << 20),
                static_cast<long long>(elapsed), static_cast<long long>(longestStall), messages, qPrintable(outcome));
    return 0;
}

int runOne(const QString& name)
{
    if (const std::optional<PageScript> script = pageScriptFor(name))
        return runPageCase(name, *script);
    const bool page = name != QLatin1String("line");
    const long baseline = statusKb("VmRSS:");
    QString outcome;
    int messages = 0;
    QElapsedTimer clock;
    long long sent = 0;
    {
        FloodServer server(scriptFor(name));
        clock.start();
        ImapClient client;  // the product's limits
        QEventLoop loop;
        QCoro::Task<void> task = runCase(&client, server.port(), page, &outcome, &messages, &loop);
        if (!task.isReady())
            loop.exec();
        client.abort();
        sent = server.sent();
    }
    std::printf("%s baseline_kb=%ld peak_kb=%ld server_sent_mb=%.1f ms=%lld messages=%d outcome=%s\n",
                qPrintable(name), baseline, statusKb("VmHWM:"), static_cast<double>(sent) / (1 << 20),
                static_cast<long long>(clock.elapsed()), messages, qPrintable(outcome));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    keepFreedHeapForReuse();  // as the program does at start
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() > 1)
        return runOne(arguments.at(1));

    for (const QString& name : {QStringLiteral("line"), QStringLiteral("literal"), QStringLiteral("flood200k"),
                                QStringLiteral("flood500k"), QStringLiteral("unknown"), QStringLiteral("literals1"),
                                QStringLiteral("literals12"), QStringLiteral("page20x60"), QStringLiteral("page50x60"),
                                QStringLiteral("trickle"), QStringLiteral("repeat"), QStringLiteral("overcap")}) {
        std::vector<long> peaks, times, stalls;
        QString last;
        const auto field = [&last](const char* key) { return benchprocess::figure(last, key); };
        for (int run = 0; run < 3; ++run) {
            QProcess child;
            child.start(app.applicationFilePath(), {name});
            child.waitForFinished(600'000);
            last = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
            peaks.push_back(field("peak_kb="));
            times.push_back(field(" ms="));
            stalls.push_back(field("stall_ms="));
        }
        std::sort(peaks.begin(), peaks.end());
        std::sort(times.begin(), times.end());
        std::sort(stalls.begin(), stalls.end());
        std::printf("%-10s median peak %.1f MB, %.1f s", qPrintable(name), static_cast<double>(peaks[1]) / 1024.0,
                    static_cast<double>(times[1]) / 1000.0);
        if (stalls[1] >= 0)
            std::printf(", longest stall %ld ms", stalls[1]);
        std::printf("   (last run: %s)\n", qPrintable(last));
    }
    return 0;
}
