// Real mail at real size from a test Dovecot over loopback TLS: the mail
// service's page (fetchFolderPage: log in, SELECT, FETCH, mapping, LOGOUT) of
// 50 messages that each carry a 20 MiB attachment, and of two messages one of
// which is a 70 MB message, over the literal cap. Each fetch runs in a
// fresh process (this program runs itself), so its peak (VmHWM) is that
// fetch's alone; Python's imaplib fetches the same page in the same way
// beside it. Needs root (Dovecot) and python3. Prints its figures; never
// fails on speed or memory.
//
//   imap_large_page_bench         3 runs of each, medians
//   imap_large_page_bench serve   the same Dovecot for the program: alice's
//       inbox holds the 50 messages, bob's the 70 MB one; both accounts are
//       stored in the program's own store (XDG_DATA_HOME, XDG_CONFIG_HOME), and
//       it runs until its standard input closes

#include "bench/bench_process.h"
#include "core/heap_reuse.h"
#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"
#include "data/accounts/secure_account_vault.h"
#include "platform/app_support.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_seed.h"
#include "tests/support/test_ca.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using benchprocess::loadAverage;
using benchprocess::statusKb;

// Only whole 32-bit words are filled, so `bytes` has to be a multiple of four or the last one to
// three bytes stay uninitialized. Both sizes used here divide evenly: 20,971,520 / 4 = 5,242,880
// words and 52,000,000 / 4 = 13,000,000. The same seed gives the same bytes on every run, so runs
// stay comparable.
QByteArray noise(qsizetype bytes, quint32 seed)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), bytes / 4);
    return data;
}

// The index sets the subject, the file name, the noise seed and the date, so no two messages share
// an attachment. Dates step by a minute: index 1 is 09:01 and index 50 is 09:50 on the same day.
SeedMessage withAttachment(int index, qsizetype bytes)
{
    SeedMessage message;
    message.subject = QStringLiteral("Photos, part %1").arg(index);
    message.textBody = QStringLiteral("Here are the photos of day %1.").arg(index);
    message.date = QDateTime(QDate(2024, 3, 1), QTime(9, 0), QTimeZone::utc()).addSecs(60LL * index);
    message.attachments = {{QStringLiteral("day-%1.zip").arg(index), QStringLiteral("application/zip"),
                            noise(bytes, quint32(index)), {}}};
    return message;
}

// One fetch, in this process: "child <port> <ca path> <folder>".
int runChild(const QStringList& arguments)
{
    // The server's certificate comes from the test CA, so its file has to be among the trusted
    // certificates before the service connects.
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = QSslCertificate::fromPath(arguments.at(3));
    InstallationSettings::setCurrent(settings);
    const TestMailUser alice = TestMailUsers::alice();
    const MailAccount account({.email = alice.address,
                               .password = alice.password,
                               .imapHost = QStringLiteral("127.0.0.1"),
                               .smtpHost = QStringLiteral("127.0.0.1"),
                               .useCustomServer = true,
                               .customImapPort = arguments.at(2).toInt()});
    // Resident size before the fetch; the peak printed later also contains this, so the difference
    // is roughly what the fetch added.
    const long baseline = statusKb("VmRSS:");
    // A 5 ms timer measures the gap between its own ticks, and the longest gap is kept. With the
    // event loop free the gaps stay near 5 ms; code that holds the thread for 40 ms shows up as a
    // gap of at least 40.
    qint64 longestStall = 0;
    QElapsedTimer sinceTick;
    QTimer ticks;
    ticks.setInterval(5);
    QObject::connect(&ticks, &QTimer::timeout, [&] { longestStall = std::max(longestStall, sinceTick.restart()); });
    QElapsedTimer clock;
    clock.start();
    // Started before the timer, since the first tick calls restart() on it and needs a valid
    // starting point.
    sinceTick.start();
    ticks.start();
    const CpanelMailService service;
    const MailFetchPage page = runTask(service.fetchFolderPage(account, arguments.at(4), 50));
    // Read before the bodies are summed, so the bookkeeping below does not count towards the
    // fetch.
    const qint64 elapsed = clock.elapsed();
    ticks.stop();
    qint64 text = 0;
    for (const MailItem& item : page.items)
        text += item.body().size();
    // An empty page prints "-", so the field always has a value.
    QString first = page.items.isEmpty() ? QStringLiteral("-") : page.items.front().subject();
    // Fields are separated by spaces, so the subject must be one word: "Photos, part 7" becomes
    // "Photos,_part_7".
    first.replace(QLatin1Char(' '), QLatin1Char('_'));
    std::printf("baseline_kb=%ld peak_kb=%ld ms=%lld stall_ms=%lld messages=%lld text_chars=%lld first=%s\n", baseline,
                statusKb("VmHWM:"), static_cast<long long>(elapsed), static_cast<long long>(longestStall),
                static_cast<long long>(page.items.size()), static_cast<long long>(text), qPrintable(first));
    return 0;
}

// imaplib's page: connect, log in, SELECT, FETCH of the newest 50 whole, LOGOUT; its peak and time.
const char* const kPython = R"(
import imaplib, resource, ssl, sys, time
host, port, ca, folder, user, password = sys.argv[1:7]
context = ssl.create_default_context(cafile=ca)
start = time.monotonic()
imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=context)
imap.login(user, password)
typ, data = imap.select(folder)
exists = int(data[0])
first = max(1, exists - 49)
typ, data = imap.fetch('%d:%d' % (first, exists), '(UID FLAGS INTERNALDATE BODY.PEEK[])')
imap.logout()
elapsed = time.monotonic() - start
print('peak_kb=%d ms=%d' % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, elapsed * 1000))
)";

using benchprocess::figure;

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty. With
// three runs of 410, 395 and 402 the sorted middle, index 1, is 402.
long median(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    keepFreedHeapForReuse();  // as the program does at start
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Checked before anything touches Dovecot, because a child must connect to the parent's server
    // and not start and seed another one.
    if (arguments.size() > 4 && arguments.at(1) == QLatin1String("child"))
        return runChild(arguments);
    const QString why = DovecotServer::unavailableReason();
    if (!why.isEmpty()) {
        // A machine that cannot run Dovecot gets exit code 0, so a skip does not count as a
        // failure.
        std::printf("imap_large_page_bench: skipped: %s\n", qPrintable(why));
        return 0;
    }
    // Lives until main returns, as the children and, in serve mode, the outside program connect to
    // it.
    DovecotServer server;
    const TestMailUser alice = TestMailUsers::alice();
    const bool serve = arguments.size() > 1 && arguments.at(1) == QLatin1String("serve");
    // Serve mode puts both pages in an INBOX, so they need two users to stay apart. The benchmark
    // uses two folders of alice instead, since runChild logs in as her.
    const TestMailUser filmUser = serve ? TestMailUsers::bob() : alice;
    const QString photos = serve ? QStringLiteral("INBOX") : QStringLiteral("Photos");
    const QString films = serve ? QStringLiteral("INBOX") : QStringLiteral("Film");
    std::printf("Seeding...\n");
    // Seeding takes a while, and piped output would otherwise sit in the buffer meanwhile.
    std::fflush(stdout);
    // Each message is built, appended and dropped in turn, so this process does not hold all 1000
    // MiB of attachments at once.
    for (int i = 1; i <= 50; ++i)
        mailseed::appendMessage(server, alice.address, photos, withAttachment(i, 20LL << 20));
    // Base64 turns three bytes into four characters, so 52,000,000 bytes grow to about 69.3
    // million, before line breaks. Index 0 gives a seed that the photos, numbered from 1, do not
    // use.
    SeedMessage film = withAttachment(0, 52'000'000);
    film.subject = QStringLiteral("The whole film");
    film.textBody = QStringLiteral("Here it is, all of it.");
    film.date = QDateTime(QDate(2024, 3, 2), QTime(9, 0), QTimeZone::utc());
    mailseed::appendMessages(server, filmUser.address, films,
                             {mailseed::numberedMessages(1, QStringLiteral("Before")).front(), film});
    if (serve) {
        SecureAccountVault vault(defaultSecureStore());
        for (const TestMailUser& user : {alice, filmUser})
            runTask(vault.add(MailAccount({.email = user.address,
                                           .password = user.password,
                                           .imapHost = server.host(),
                                           .smtpHost = server.host(),
                                           .useCustomServer = true,
                                           .customImapPort = server.imapsPort()})));
        std::printf("serving: imaps port %d, CA %s\n", server.imapsPort(), qPrintable(TestCa::shared().caCertPath));
        // The process blocks right after this, so without the flush a caller reading through a
        // pipe would not learn the port.
        std::fflush(stdout);
        std::string line;
        // Input lines are discarded; only the end of input ends the loop and, with it, the server.
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }

    // The folder must match the names seeded above for the benchmark mode.
    struct Case {
        const char* name;
        QString folder;
    };
    const Case cases[] = {{"50 x 20 MiB attachments", QStringLiteral("Photos")},
                          {"2 messages, one of 70 MB", QStringLiteral("Film")}};
    std::printf("Load average before: %s\n\n", qPrintable(loadAverage()));
    std::printf("| page | fetchFolderPage peak RSS | time | longest event-loop stall | imaplib peak RSS | imaplib time |\n"
                "|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        std::vector<long> peaks, times, stalls, pythonPeaks, pythonTimes;
        QString last;
        // The two clients take turns and each is waited for, so they do not compete with each
        // other and a drift in machine load touches both.
        for (int run = 0; run < 3; ++run) {
            QProcess child;
            child.start(app.applicationFilePath(), {QStringLiteral("child"), QString::number(server.imapsPort()),
                                                    TestCa::shared().caCertPath, c.folder});
            // Ten minutes, in place of Qt's default of 30 seconds.
            child.waitForFinished(600'000);
            last = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
            peaks.push_back(figure(last, "peak_kb="));
            // The leading space keeps this from matching inside "stall_ms=".
            times.push_back(figure(last, " ms="));
            stalls.push_back(figure(last, "stall_ms="));
            QProcess python;
            // With -c, Python's sys.argv[0] is "-c" itself, so the six values after the script
            // must keep the order in which it unpacks sys.argv[1:7].
            python.start(QStringLiteral("python3"),
                         {QStringLiteral("-c"), QString::fromLatin1(kPython), server.host(),
                          QString::number(server.imapsPort()), TestCa::shared().caCertPath, c.folder, alice.address,
                          alice.password});
            python.waitForFinished(600'000);
            const QString theirs = QString::fromUtf8(python.readAllStandardOutput()).trimmed();
            pythonPeaks.push_back(figure(theirs, "peak_kb="));
            pythonTimes.push_back(figure(theirs, "ms="));
        }
        // Each median is taken on its own, so one row can combine the peak of one run with the
        // time of another. Peaks are in kB: 204,800 prints as 200.0 MB.
        std::printf("| %s | %.1f MB | %.2f s | %ld ms | %.1f MB | %.2f s |\n", c.name, median(peaks) / 1024.0,
                    median(times) / 1000.0, median(stalls), median(pythonPeaks) / 1024.0, median(pythonTimes) / 1000.0);
        // The raw line adds what the table leaves out: the baseline, the message and text counts
        // and the first subject, which show whether the page really arrived.
        std::printf("|   (last run: %s) |\n", qPrintable(last));
    }
    std::printf("\nLoad average after: %s\n", qPrintable(loadAverage()));
    return 0;
}
