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
//   imap_hostile_memory_bench            every case, 3 runs each, medians
//   imap_hostile_memory_bench CASE       one case, one line of figures

#include "core/heap_reuse.h"
#include "data/mail/imap/imap_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <QCoroTask>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// kB of the process from /proc/self/status ("VmRSS", "VmHWM").
long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<qsizetype>(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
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
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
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

QCoro::Task<void> runCase(ImapClient* client, quint16 port, bool page, QString* outcome, int* messages,
                          QEventLoop* loop)
{
    struct Quit {
        QEventLoop* loop;
        ~Quit() { loop->quit(); }
    } quit{loop};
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

int runOne(const QString& name)
{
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
                                QStringLiteral("literals12")}) {
        std::vector<long> peaks, times;
        QString last;
        const auto field = [&last](const char* key) {
            const qsizetype at = last.indexOf(QLatin1String(key));
            return at < 0 ? -1 : last.mid(at + qsizetype(std::strlen(key))).section(QLatin1Char(' '), 0, 0).toLong();
        };
        for (int run = 0; run < 3; ++run) {
            QProcess child;
            child.start(app.applicationFilePath(), {name});
            child.waitForFinished(600'000);
            last = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
            peaks.push_back(field("peak_kb="));
            times.push_back(field("ms="));
        }
        std::sort(peaks.begin(), peaks.end());
        std::sort(times.begin(), times.end());
        std::printf("%-10s median peak %.1f MB, %.1f s   (last run: %s)\n", qPrintable(name),
                    static_cast<double>(peaks[1]) / 1024.0, static_cast<double>(times[1]) / 1000.0, qPrintable(last));
    }
    return 0;
}
