// Our IMAP client against the floor a TLS client cannot go below: a bare
// blocking OpenSSL client in this process doing the same handshake (the same
// verification, the newest ticket the server gave offered again) and the same
// reads (LOGIN, SELECT, FETCH of 50 whole messages, LOGOUT, close_notify).
// The server is Dovecot with one long-lived login process, which resumes TLS
// sessions and closes right after its tagged OK to LOGOUT. Per page shape it
// prints how many of 20 sessions each client resumed (cache warm), and
// each one's CPU per session (user+system of this process, Dovecot excluded).
// Needs root (Dovecot). Prints its figures; never fails on speed.

#include "bench/bench_messages.h"
#include "bench/imap_bench_session.h"
#include "bench/bench_process.h"
#include "core/heap_reuse.h"
#include "core/installation_settings.h"
#include "data/mail/imap/imap_client.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_seed.h"
#include "tests/support/test_ca.h"

#include <QCoreApplication>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kMessages = 50;
constexpr int kSessions = 20;
constexpr int kRuns = 7;  // alternating, for steadier medians on a shared machine

using benchprocess::loadAverage;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- the bare client ----

// One context for all its sessions, verifying as ours does; it keeps the
// newest ticket each connection got and offers it on the next.
class BareClient {
public:
    explicit BareClient(const QString& caFile)
    {
        _ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
        // Reads as ours does: whole records and more per read of the socket.
        SSL_CTX_set_read_ahead(_ctx, 1);
        SSL_CTX_set_default_read_buffer_len(_ctx, 64 * 1024);
        SSL_CTX_set_default_verify_dir(_ctx);
        SSL_CTX_load_verify_locations(_ctx, caFile.toLocal8Bit().constData(), nullptr);
        SSL_CTX_set_app_data(_ctx, this);
        SSL_CTX_set_session_cache_mode(_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(_ctx, [](SSL* ssl, SSL_SESSION* session) {
            auto* self = static_cast<BareClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
            if (self->_session)
                SSL_SESSION_free(self->_session);
            self->_session = session;
            return 1;
        });
    }
    ~BareClient()
    {
        if (_session)
            SSL_SESSION_free(_session);
        SSL_CTX_free(_ctx);
    }

    // One whole session; false when something failed. `resumed` tells how it began.
    bool session(quint16 port, const TestMailUser& user, const QByteArray& folder, bool& resumed, qint64& bytes)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return false;
        }
        SSL* ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        if (_session)
            SSL_set_session(ssl, _session);
        bool ok = SSL_connect(ssl) == 1;
        resumed = ok && SSL_session_reused(ssl);
        _buffer.clear();
        _taken = 0;
        ok = ok && untilTagged(ssl, "*", nullptr);  // the greeting
        ok = ok && command(ssl, "a1 LOGIN \"" + user.address.toUtf8() + "\" \"" + user.password.toUtf8() + "\"", nullptr);
        std::string select;
        ok = ok && command(ssl, "a2 SELECT \"" + folder + "\"", &select);
        const auto at = select.find(" EXISTS");
        const size_t start = at == std::string::npos ? std::string::npos : select.rfind("* ", at);
        const long exists = start == std::string::npos ? 0 : std::stol(select.substr(start + 2, at - start - 2));
        const long first = std::max(1L, exists - kMessages + 1);
        ok = ok && command(ssl, "a3 FETCH " + QByteArray::number(qint64(first)) + ':' + QByteArray::number(qint64(exists))
                                    + " (UID FLAGS INTERNALDATE BODY.PEEK[])",
                           nullptr);
        bytes = _literalBytes;
        ok = ok && command(ssl, "a4 LOGOUT", nullptr);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
        return ok;
    }

private:
    bool command(SSL* ssl, const QByteArray& line, std::string* text)
    {
        const QByteArray bytes = line + "\r\n";
        if (SSL_write(ssl, bytes.constData(), int(bytes.size())) <= 0)
            return false;
        return untilTagged(ssl, line.left(line.indexOf(' ')).toStdString(), text);
    }

    // Reads responses, literals skipped by their count, up to the line that
    // starts with `tag` (for the greeting "*"); the lines outside literals go to `text`.
    bool untilTagged(SSL* ssl, const std::string& tag, std::string* text)
    {
        _literalBytes = 0;
        char chunk[64 * 1024];
        for (;;) {
            if (_skip > 0) {
                const size_t n = std::min(_skip, _buffer.size() - _taken);
                _skip -= n;
                _literalBytes += qint64(n);
                _taken += n;
            }
            if (_skip == 0) {
                const size_t end = _buffer.find("\r\n", _taken);
                if (end != std::string::npos) {
                    const std::string lineText = _buffer.substr(_taken, end - _taken);
                    _taken = end + 2;
                    if (text)
                        *text += lineText + "\n";
                    if (!lineText.empty() && lineText.back() == '}') {
                        const size_t open = lineText.rfind('{');
                        _skip = std::stoul(lineText.substr(open + 1));
                        continue;
                    }
                    if (lineText.compare(0, tag.size() + 1, tag + ' ') == 0)
                        return true;
                    continue;
                }
            }
            _buffer.erase(0, _taken);
            _taken = 0;
            const int got = SSL_read(ssl, chunk, sizeof chunk);
            if (got <= 0)
                return false;
            _buffer.append(chunk, size_t(got));
        }
    }

    SSL_CTX* _ctx = nullptr;
    SSL_SESSION* _session = nullptr;
    std::string _buffer;
    size_t _taken = 0;
    size_t _skip = 0;
    qint64 _literalBytes = 0;
};

struct Shape {
    const char* name;
    QString folder;
    int minBytes, maxBytes;
    int oursResumed = 0, bareResumed = 0;  // of the second run's kSessions
    std::vector<double> oursCpu, bareCpu;  // per session, one median per run
    qint64 oursBytes = 0, bareBytes = 0;
    bool failed = false;
};

}  // namespace

int main(int argc, char** argv)
{
    keepFreedHeapForReuse();  // as the program does at start
    QCoreApplication application(argc, argv);
    const QString why = DovecotServer::unavailableReason();
    if (!why.isEmpty()) {
        std::printf("imap_tls_floor_bench: skipped: %s\n", qPrintable(why));
        return 0;
    }
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);

    DovecotServer server({.resumesTlsSessions = true});
    const TestMailUser alice = TestMailUsers::alice();
    std::vector<Shape> shapes;
    shapes.push_back({"50 x 2-5 KB", QStringLiteral("FloorSmall"), 2 * 1024, 5 * 1024, 0, 0, {}, {}, 0, 0, false});
    shapes.push_back({"50 x 20-200 KB", QStringLiteral("FloorBig"), 20 * 1024, 200 * 1024, 0, 0, {}, {}, 0, 0, false});
    for (const Shape& shape : shapes) {
        QList<SeedMessage> seed;
        for (int i = 0; i < kMessages; ++i)
            seed.append(benchMessage(i, benchMessageBytes(i, kMessages, shape.minBytes, shape.maxBytes)));
        mailseed::appendMessages(server, alice.address, shape.folder, seed);
    }
    BareClient bare(TestCa::shared().caCertPath);
    const QString loadBefore = loadAverage();
    for (int run = 0; run < kRuns; ++run) {
        for (Shape& shape : shapes) {
            std::vector<double> ours, theirs;
            for (int i = 0; i < kSessions; ++i) {
                bool resumed = false;
                const double before = cpuSeconds();
                shape.oursBytes = runTask(
                    benchImapSession(server.host(), server.imapsPort(), alice, shape.folder, kMessages, &resumed));
                ours.push_back(cpuSeconds() - before);
                if (run == 1 && resumed)
                    ++shape.oursResumed;
            }
            for (int i = 0; i < kSessions; ++i) {
                bool resumed = false;
                const double before = cpuSeconds();
                shape.failed |= !bare.session(server.imapsPort(), alice, shape.folder.toUtf8(), resumed, shape.bareBytes);
                theirs.push_back(cpuSeconds() - before);
                if (run == 1 && resumed)
                    ++shape.bareResumed;
            }
            shape.oursCpu.push_back(median(ours));
            shape.bareCpu.push_back(median(theirs));
        }
    }
    std::printf("Dovecot with one long-lived login process (it resumes TLS sessions and closes after its tagged OK).\n"
                "Per session: connect, LOGIN, SELECT, FETCH 50 x (UID FLAGS INTERNALDATE BODY.PEEK[]), LOGOUT.\n"
                "Resumed: of the %d sessions of each client's second run (its own cache warm from the first).\n"
                "CPU: median over %d runs of each run's median session. Load average before: %s, after: %s\n\n",
                kSessions, kRuns, qPrintable(loadBefore), qPrintable(loadAverage()));
    std::printf("| page | ImapClient resumed | bare OpenSSL resumed | ImapClient CPU | bare OpenSSL CPU | ratio |\n"
                "|---|---|---|---|---|---|\n");
    for (const Shape& shape : shapes) {
        const double oursCpu = median(shape.oursCpu), bareCpu = median(shape.bareCpu);
        std::printf("| %s (%.2f MB) | %d of %d | %d of %d | %.2f ms | %.2f ms | %.2fx |\n", shape.name,
                    shape.oursBytes / 1e6, shape.oursResumed, kSessions, shape.bareResumed, kSessions, oursCpu * 1e3,
                    bareCpu * 1e3, oursCpu / bareCpu);
        if (shape.failed || shape.oursBytes != shape.bareBytes)
            std::printf("warning: %s: the bare client failed or read %lld bytes of messages, ours %lld\n", shape.name,
                        static_cast<long long>(shape.bareBytes), static_cast<long long>(shape.oursBytes));
    }
    return 0;
}
