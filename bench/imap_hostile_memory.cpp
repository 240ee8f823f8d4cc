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
// without end, and pages of three with one message over the literal cap,
// listed from its parts: a film of 68,875,517 bytes; the same with a text
// part that holds the skeleton's boundary stem and 160,000 or 1,000,000 "_"
// after it; one whose header is 60 MiB of 3-byte lines (asked for up to
// 256 KiB, and sent whole all the same); a 72 MB text
// message; and one whose BODYSTRUCTURE has 2,000 parts (the most that is
// read) or 200,000 (a 14 MB line). Then pages whose messages' data comes
// apart: 20 and 50 small messages each sent again with 60 MiB of text once it
// came whole, and 20 messages of 20 MiB without INTERNALDATE or with their
// items after all the texts (beside the same page sent plainly). For these it
// also prints the longest time the event loop could not run (a 5 ms timer's
// longest gap).
//
// Last, the service's folder listing, folder creation and inbox status
// against a server that answers LIST, NAMESPACE or SEARCH with a flood of
// untagged answers (up to what a command may hold, 64 MiB) before its OK:
// for these it prints the most CPU time the UI thread spent between two ticks
// of a 5 ms timer (its own CPU clock, which other work on the machine does
// not change), besides the longest gap.
//
//   imap_hostile_memory_bench            every case, 3 runs each, medians
//   imap_hostile_memory_bench CASE       one case, one line of figures

#include "bench/bench_process.h"
#include "core/heap_reuse.h"
#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/imap/imap_response.h"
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
#include <time.h>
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

// What the message over the cap is, when a page has one.
enum class OverCap {
    film,      // 68,875,517 bytes: a short text and a base64 attachment
    boundary,  // the film, its text holding "=_listed_part_" and `underscores` "_"
    header,    // the film with 60 MiB of 3-byte lines in its header
    text,      // 72 MB of text/plain
    parts,     // the film, its BODYSTRUCTURE one of `parts` parts
};

// How the page of a service case goes: what its messages are, and what the
// server does once it has sent them.
struct PageScript {
    int messages = 3;
    long long textBytes = 0;       // else small messages
    int overCap = 0;               // this message is over the literal cap
    bool trickle = false;          // after the page's messages but the last: "* n FETCH (FLAGS (", a byte every 2 s
    bool repeat = false;           // after the page: the last message's flags again and again
    OverCap shape = OverCap::film;
    long long underscores = 0;
    int parts = 0;
    long long resendBytes = 0;   // after each message: this much text for it again, once it is complete
    bool internalDates = true;   // false: no message has one
    bool itemsLast = false;      // each message's text first; UID, FLAGS and INTERNALDATE once all have come
    std::string flood;           // "LIST", "NAMESPACE" or "SEARCH": that command answered by a flood
    bool wholeSections = false;  // a section asked for in part is sent whole all the same
};

constexpr long long kOverCapBytes = 68'875'517;

std::string internalDate() { return "INTERNALDATE \"05-Mar-2024 10:00:00 +0000\""; }

// Bytes made as they are sent, a run at a time: a buffer of them all would
// count in the peak.
struct Run {
    std::string text;
    long long times = 1;
};
using Runs = std::vector<Run>;

long long sizeOf(const Runs& runs)
{
    long long size = 0;
    for (const Run& run : runs)
        size += static_cast<long long>(run.text.size()) * run.times;
    return size;
}

// A message over the cap as the server holds it: the whole, its header, its
// BODYSTRUCTURE and the sections its parts are fetched by.
struct LargeMessage {
    Runs whole;
    Runs header;
    Runs structure;
    std::vector<std::pair<std::string, Runs>> sections;
};

const std::string kText = "Here it is, all of it.";

// `header`, a short text and a base64 attachment in lines of 76: `bytes` in all.
LargeMessage film(const Runs& header, const std::string& text, long long bytes)
{
    const std::string top = "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    const std::string middle = "\r\n--b1\r\nContent-Type: video/mp4; name=\"film.mp4\"\r\n"
                               "Content-Disposition: attachment; filename=\"film.mp4\"\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string end = "\r\n--b1--\r\n";
    const long long fixed = sizeOf(header) + static_cast<long long>(top.size() + text.size() + middle.size() + end.size());
    const long long lines = (bytes - fixed) / 78;
    LargeMessage message;
    message.header = header;
    message.whole = header;
    for (Run run : Runs{{top}, {text}, {middle + std::string(static_cast<size_t>(bytes - fixed - lines * 78), 'A')},
                        {std::string(76, 'Q') + "\r\n", lines}, {end}})
        message.whole.push_back(std::move(run));
    message.structure = {{"((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" " + std::to_string(text.size())
                        + " 1 NIL NIL NIL NIL)(\"VIDEO\" \"MP4\" (\"NAME\" \"film.mp4\") NIL NIL \"BASE64\" "
                        + std::to_string(lines * 78) + " NIL (\"ATTACHMENT\" (\"FILENAME\" \"film.mp4\")) NIL NIL) "
                        "\"MIXED\" (\"BOUNDARY\" \"b1\") NIL NIL NIL)"}};
    message.sections = {{"1", {{text}}}};
    return message;
}

// A multipart of `parts` parts in all, each a short text (70 bytes apiece).
Runs structureOfParts(int parts)
{
    return {{"("},
            {"(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 1 1 NIL NIL NIL NIL)", parts - 1},
            {" \"MIXED\" (\"BOUNDARY\" \"b1\") NIL NIL NIL)"}};
}

LargeMessage largeMessage(const PageScript& script)
{
    const std::string from = "From: Film Maker <film@sender.test>\r\nSubject: The whole film\r\nMIME-Version: 1.0\r\n";
    const std::string mixed = "Content-Type: multipart/mixed; boundary=\"b1\"\r\n";
    switch (script.shape) {
    case OverCap::film:
        break;
    case OverCap::boundary:
        return film({{from + mixed + "\r\n"}},
                    "Before =_listed_part_" + std::string(static_cast<size_t>(script.underscores), '_') + " after.",
                    kOverCapBytes);
    case OverCap::header:
        return film({{from + mixed}, {"X:\n", (60LL << 20) / 3}, {"\r\n"}}, kText, kOverCapBytes);
    case OverCap::parts: {
        LargeMessage message = film({{from + mixed + "\r\n"}}, kText, kOverCapBytes);
        message.structure = structureOfParts(script.parts);
        return message;
    }
    case OverCap::text: {
        const std::string header = from + "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
        const long long lines = 72'000'000 / static_cast<long long>(line.size());
        LargeMessage message;
        message.header = {{header}};
        message.whole = {{header}, {line, lines}};
        message.structure = {{"(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" "
                              + std::to_string(static_cast<long long>(line.size()) * lines) + " "
                              + std::to_string(lines) + " NIL NIL NIL NIL)"}};
        message.sections = {{"1", {{line, lines}}}};
        return message;
    }
    }
    return film({{from + mixed + "\r\n"}}, kText, kOverCapBytes);
}

// The sections a FETCH asks for, each with the length of a partial fetch
// (-1 when whole): "BODY.PEEK[1]<0.1572867>" gives ("1", 1572867).
std::vector<std::pair<std::string, long long>> askedSections(const std::string& command)
{
    std::vector<std::pair<std::string, long long>> out;
    for (size_t at = command.find("BODY.PEEK["); at != std::string::npos; at = command.find("BODY.PEEK[", at)) {
        at += 10;
        const size_t close = command.find(']', at);
        const std::string section = command.substr(at, close - at);
        long long length = -1;
        if (command.compare(close + 1, 3, "<0.") == 0)
            length = std::stoll(command.substr(close + 4));
        out.emplace_back(section, length);
        at = close;
    }
    return out;
}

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
        if (SSL_accept(_ssl) == 1 && write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN NAMESPACE] ready\r\n")) {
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
        if (!_script.flood.empty() && command.rfind(_script.flood == "SEARCH" ? "SEARCH" : _script.flood, 0) == 0
            && !_flooded) {
            _flooded = true;
            return flood(tag);
        }
        if (!_script.flood.empty() && (command.rfind("CREATE", 0) == 0 || command.rfind("LIST", 0) == 0
                                       || command.rfind("NAMESPACE", 0) == 0 || command.rfind("SEARCH", 0) == 0)) {
            const std::string listed = command.rfind("LIST", 0) == 0 ? "* LIST () \"/\" \"New\"\r\n" : "";
            return write(listed + tag + " OK done\r\n");
        }
        if (command.rfind("SELECT", 0) == 0)
            return write("* " + std::to_string(_script.messages) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag
                         + " OK [READ-WRITE] done\r\n");
        if (command.rfind("LOGOUT", 0) == 0) {
            write("* BYE bye\r\n" + tag + " OK done\r\n");
            return false;
        }
        if (command.find("BODYSTRUCTURE") != std::string::npos
            || (command.find("BODY.PEEK[") != std::string::npos && command.find("BODY.PEEK[]") == std::string::npos))
            return apart(tag, command);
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
        if (_script.itemsLast && !itemsOfAll())
            return false;
        while (_script.repeat) {
            std::string flags;
            while (flags.size() < (1 << 16))
                flags += "* " + std::to_string(_script.messages) + " FETCH (FLAGS (\\Seen))\r\n";
            if (!write(flags))
                return false;
        }
        return write(tag + " OK done\r\n");
    }

    // Untagged answers to the command, up to what it may hold (each LIST or
    // NAMESPACE counts its bytes and a response's own size; SEARCH four bytes
    // a number), then its OK.
    bool flood(const std::string& tag)
    {
        constexpr long long kHeld = 62LL << 20;
        std::string line;
        long long count = 0;
        if (_script.flood == "SEARCH") {
            line = "* SEARCH";
            for (int i = 0; i < 1000; ++i)
                line += " " + std::to_string(1'000'000 + i);
            line += "\r\n";
            count = kHeld / (1000 * 4);
        } else {
            line = _script.flood == "LIST" ? "* LIST (\\HasNoChildren) \"/\" \"Folder name\"\r\n"
                                           : "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n";
            count = kHeld / static_cast<long long>(sizeof(ImapResponse) + line.size());
        }
        return writeLines(line, count) && write(tag + " OK done\r\n");
    }

    std::string items(int i) const
    {
        return "UID " + std::to_string(100 + i) + " FLAGS ()" + (_script.internalDates ? " " + internalDate() : "");
    }

    bool itemsOfAll()
    {
        std::string all;
        for (int i = 1; i <= _script.messages; ++i)
            all += "* " + std::to_string(i) + " FETCH (" + items(i) + ")\r\n";
        return write(all);
    }

    bool message(int i) { return wholeMessage(i) && (_script.resendBytes == 0 || resend(i)); }

    // More text for message i after it came whole: a body of resendBytes.
    bool resend(int i)
    {
        const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
        const long long lines = _script.resendBytes / static_cast<long long>(line.size());
        return write("* " + std::to_string(i) + " FETCH (BODY[] {" + std::to_string(lines * static_cast<long long>(line.size()))
                     + "}\r\n")
               && writeLines(line, lines) && write(")\r\n");
    }

    bool wholeMessage(int i)
    {
        const std::string head = "* " + std::to_string(i) + " FETCH (" + (_script.itemsLast ? "" : items(i) + " ") + "BODY[] {";
        if (i == _script.overCap)
            return write(head + std::to_string(sizeOf(_large.whole)) + "}\r\n") && writeRuns(_large.whole)
                   && write(")\r\n");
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

    // A FETCH of the message over the cap: its structure and the sections
    // asked for, each as far as asked.
    bool apart(const std::string& tag, const std::string& command)
    {
        std::string line = "* " + std::to_string(_script.overCap) + " FETCH (UID " + std::to_string(100 + _script.overCap);
        if (command.find("BODYSTRUCTURE") != std::string::npos) {
            if (!write(line + " BODYSTRUCTURE ") || !writeRuns(_large.structure))
                return false;
            line.clear();
        }
        for (const auto& [section, length] : askedSections(command)) {
            Runs content;
            if (section == "HEADER")
                content = _large.header;
            for (const auto& [name, runs] : _large.sections)
                if (name == section)
                    content = runs;
            const long long size =
                length < 0 || _script.wholeSections ? sizeOf(content) : std::min(length, sizeOf(content));
            if (!write(line + " BODY[" + section + "]" + (length < 0 ? "" : "<0>") + " {" + std::to_string(size)
                       + "}\r\n")
                || !writeRuns(content, size))
                return false;
            line.clear();
        }
        return write(line + ")\r\n" + tag + " OK done\r\n");
    }

    // The first `limit` bytes of `runs` (all of them when -1), a MiB at a time.
    bool writeRuns(const Runs& runs, long long limit = -1)
    {
        if (limit < 0)
            limit = sizeOf(runs);
        for (const Run& run : runs) {
            if (limit <= 0 || run.text.empty())
                break;
            std::string block;
            while (block.size() < (1 << 20) && static_cast<long long>(block.size() / run.text.size()) < run.times)
                block += run.text;
            const long long perBlock = static_cast<long long>(block.size() / run.text.size());
            for (long long left = run.times; left > 0 && limit > 0; left -= perBlock) {
                const long long bytes = std::min(std::min(left, perBlock) * static_cast<long long>(run.text.size()), limit);
                if (!write(block.data(), static_cast<size_t>(bytes)))
                    return false;
                limit -= bytes;
            }
        }
        return true;
    }

    PageScript _script;
    LargeMessage _large = largeMessage(_script);
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    int _listener = -1;
    quint16 _port = 0;
    std::atomic<long long> _sent{0};
    bool _flooded = false;
    std::thread _thread;
};

// Pages whose messages' data comes apart: each message's text sent again
// (60 MiB of it) once it came whole, small messages in pages of 20 and 50;
// 20 messages of 20 MiB without INTERNALDATE, or with their items after all
// the texts, and the same page sent plainly.
std::optional<PageScript> itemsApartScriptFor(const QString& name)
{
    if (name == QLatin1String("resend20x60") || name == QLatin1String("resend50x60"))
        return PageScript{.messages = name == QLatin1String("resend20x60") ? 20 : 50, .resendBytes = kLiteralBytes};
    constexpr long long kText20 = 20LL << 20;
    if (name == QLatin1String("page20x20"))
        return PageScript{.messages = 20, .textBytes = kText20};
    if (name == QLatin1String("nodate20x20"))
        return PageScript{.messages = 20, .textBytes = kText20, .internalDates = false};
    if (name == QLatin1String("itemslast20x20"))
        return PageScript{.messages = 20, .textBytes = kText20, .itemsLast = true};
    return std::nullopt;
}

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
    if (name == QLatin1String("boundary160k") || name == QLatin1String("boundary1m"))
        return PageScript{.messages = 3, .overCap = 2, .shape = OverCap::boundary,
                          .underscores = name == QLatin1String("boundary1m") ? 1'000'000 : 160'000};
    if (name == QLatin1String("header60m"))
        return PageScript{.messages = 3, .overCap = 2, .shape = OverCap::header};
    if (name == QLatin1String("header60mwhole"))
        return PageScript{.messages = 3, .overCap = 2, .shape = OverCap::header, .wholeSections = true};
    if (name == QLatin1String("text72m"))
        return PageScript{.messages = 3, .overCap = 2, .shape = OverCap::text};
    if (name == QLatin1String("parts2k"))
        return PageScript{.messages = 3, .overCap = 2, .shape = OverCap::parts, .parts = 2'000};
    if (name == QLatin1String("parts200k"))
        return PageScript{.messages = 3, .overCap = 2, .shape = OverCap::parts, .parts = 200'000};
    if (const std::optional<PageScript> script = itemsApartScriptFor(name))
        return script;
    if (name == QLatin1String("list64m"))
        return PageScript{.flood = "LIST"};
    if (name == QLatin1String("namespace64m"))
        return PageScript{.flood = "NAMESPACE"};
    if (name == QLatin1String("search64m"))
        return PageScript{.flood = "SEARCH"};
    return std::nullopt;
}

// This thread's own CPU time.
std::chrono::microseconds threadCpu()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

QCoro::Task<void> runPage(const CpanelMailService* service, MailAccount account, QString* outcome, int* messages,
                          QEventLoop* loop, std::string flood)
{
    const QuitWhenDone quit{loop};
    try {
        if (flood == "LIST") {
            *messages = static_cast<int>((co_await service->listFolders(account)).size());
            *outcome = QStringLiteral("folders");
        } else if (flood == "NAMESPACE") {
            co_await service->createFolder(account, QStringLiteral("New"));
            *outcome = QStringLiteral("created");
        } else if (flood == "SEARCH") {
            *messages = (co_await service->readInboxSnapshot(account)).unreadCount;
            *outcome = QStringLiteral("status");
        } else {
            const MailFetchPage page = co_await service->fetchFolderPage(account, QStringLiteral("INBOX"), 50);
            *messages = static_cast<int>(page.items.size());
            *outcome = QStringLiteral("page");
        }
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
    std::chrono::microseconds mostCpu{0};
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
        std::chrono::microseconds cpuAtTick = threadCpu();
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            longestStall = std::max(longestStall, sinceTick.restart());
            const std::chrono::microseconds now = threadCpu();
            mostCpu = std::max(mostCpu, now - cpuAtTick);
            cpuAtTick = now;
        });
        clock.start();
        sinceTick.start();
        ticks.start();
        QEventLoop loop;
        QCoro::Task<void> task = runPage(&service, account, &outcome, &messages, &loop, script.flood);
        if (!task.isReady())
            loop.exec();
        elapsed = clock.elapsed();  // the call has ended, its connection closed
        ticks.stop();
        sent = server.sent();
    }
    std::printf("%s baseline_kb=%ld peak_kb=%ld server_sent_mb=%.1f ms=%lld stall_ms=%lld ui_cpu_us=%lld messages=%d "
                "outcome=%s\n",
                qPrintable(name), baseline, statusKb("VmHWM:"), static_cast<double>(sent) / (1 << 20),
                static_cast<long long>(elapsed), static_cast<long long>(longestStall),
                static_cast<long long>(mostCpu.count()), messages, qPrintable(outcome));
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
                                QStringLiteral("trickle"), QStringLiteral("repeat"), QStringLiteral("overcap"),
                                QStringLiteral("boundary160k"), QStringLiteral("boundary1m"), QStringLiteral("header60m"),
                                QStringLiteral("header60mwhole"),
                                QStringLiteral("text72m"), QStringLiteral("parts2k"), QStringLiteral("parts200k"),
                                QStringLiteral("resend20x60"), QStringLiteral("resend50x60"),
                                QStringLiteral("page20x20"), QStringLiteral("nodate20x20"),
                                QStringLiteral("itemslast20x20"), QStringLiteral("list64m"),
                                QStringLiteral("namespace64m"), QStringLiteral("search64m")}) {
        std::vector<long> peaks, times, stalls, cpus;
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
            cpus.push_back(field("ui_cpu_us="));
        }
        std::sort(peaks.begin(), peaks.end());
        std::sort(times.begin(), times.end());
        std::sort(stalls.begin(), stalls.end());
        std::sort(cpus.begin(), cpus.end());
        std::printf("%-14s median peak %.1f MB, %.1f s", qPrintable(name), static_cast<double>(peaks[1]) / 1024.0,
                    static_cast<double>(times[1]) / 1000.0);
        if (stalls[1] >= 0)
            std::printf(", longest stall %ld ms", stalls[1]);
        if (cpus[1] >= 0 && name.endsWith(QLatin1String("64m")))
            std::printf(", most UI-thread CPU between ticks %.1f ms", static_cast<double>(cpus[1]) / 1000.0);
        std::printf("   (last run: %s)\n", qPrintable(last));
    }
    return 0;
}
