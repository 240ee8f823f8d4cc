// One 50-message page (messages of 20-200 KB) from a test Dovecot over
// loopback TLS: our IMAP client against Python's imaplib in the same run, and
// the mail service's whole page (fetch plus MIME mapping on a worker).
// Each round is a whole session: connect, log in, SELECT, FETCH, LOGOUT.
// Needs root (Dovecot) and python3. Prints its figures; never fails on speed.

#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"
#include "data/mail/cpanel_mail_service.h"
#include "data/mail/imap/imap_client.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_seed.h"
#include "tests/support/test_ca.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kMessages = 50;
constexpr int kRounds = 12;

const QString kFolder = QStringLiteral("Bench");

// Text, HTML and (for every third message) an attachment, adding up to about
// `bytes`; the same content on every run.
SeedMessage benchMessage(int index, int bytes)
{
    QRandomGenerator random(quint32(1000 + index));
    static const char* const words[] = {"quarterly", "invoice", "meeting", "Grüße", "delivery", "schedule",
                                        "naïve",     "report",  "budget",  "tomorrow", "über", "colleagues"};
    auto prose = [&](int size) {
        QByteArray text;
        while (text.size() < size) {
            text += words[random.bounded(int(std::size(words)))];
            text += random.bounded(12) == 0 ? ".\n" : " ";
        }
        return QString::fromUtf8(text);
    };
    SeedMessage message;
    message.subject = QStringLiteral("Bench message %1").arg(index + 1);
    message.from = QStringLiteral("Renée Sender <renee@sender.test>");
    message.textBody = prose(bytes * 2 / 5);
    message.htmlBody = QStringLiteral("<html><body><p>") + prose(bytes * 2 / 5).toHtmlEscaped()
                       + QStringLiteral("</p></body></html>");
    if (index % 3 == 0) {
        QByteArray data(bytes / 5 * 3 / 4, '\0');
        for (char& c : data)
            c = char(random.bounded(256));
        message.attachments.append({QStringLiteral("notes-%1.bin").arg(index), QStringLiteral("application/octet-stream"), data, {}});
    }
    message.date = QDateTime(QDate(2024, 3, 1), QTime(9, 0), QTimeZone::utc()).addSecs(60LL * index);
    return message;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Phases {
    std::vector<double> connect, fetch;
};

QCoro::Task<qint64> ourClientRound(QString host, quint16 port, TestMailUser user, Phases* phases)
{
    ImapClient client;
    QElapsedTimer timer;
    timer.start();
    co_await client.connectToHost(host, port);
    phases->connect.push_back(timer.nsecsElapsed() / 1e9);
    co_await client.login(user.address, user.password);
    const ImapMailboxInfo info = co_await client.select(kFolder);
    const quint32 first = info.exists > kMessages ? info.exists - kMessages + 1 : 1;
    timer.restart();
    const QList<ImapMessageData> messages =
        co_await client.fetch(ImapSequenceSet::range(first, info.exists), "(UID FLAGS INTERNALDATE BODY.PEEK[])");
    phases->fetch.push_back(timer.nsecsElapsed() / 1e9);
    co_await client.close();
    qint64 bytes = 0;
    for (const ImapMessageData& message : messages)
        bytes += message.section().value_or(QByteArray()).size();
    co_return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QString why = DovecotServer::unavailableReason();
    if (!why.isEmpty()) {
        std::printf("imap_fetch_bench: skipped: %s\n", qPrintable(why));
        return 0;
    }
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);

    DovecotServer server;
    const TestMailUser alice = TestMailUsers::alice();
    QList<SeedMessage> seed;
    for (int i = 0; i < kMessages; ++i)
        seed.append(benchMessage(i, 20 * 1024 + i * (180 * 1024) / (kMessages - 1)));
    mailseed::appendMessages(server, alice.address, kFolder, seed);

    // ---- our client
    Phases warmUp, ourPhases;
    qint64 ourBytes = runTask(ourClientRound(server.host(), server.imapsPort(), alice, &warmUp));
    std::vector<double> ours;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        ourBytes = runTask(ourClientRound(server.host(), server.imapsPort(), alice, &ourPhases));
        ours.push_back(timer.nsecsElapsed() / 1e9);
    }

    // ---- the service: the same page plus MIME mapping on a worker
    const MailAccount account({.email = alice.address,
                               .password = alice.password,
                               .imapHost = server.host(),
                               .smtpHost = server.host(),
                               .useCustomServer = true,
                               .customImapPort = server.imapsPort()});
    const CpanelMailService service;
    int mapped = runTask(service.fetchFolderPage(account, kFolder, kMessages)).items.size();
    std::vector<double> withMapping;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        mapped = runTask(service.fetchFolderPage(account, kFolder, kMessages)).items.size();
        withMapping.push_back(timer.nsecsElapsed() / 1e9);
    }

    // ---- Python's imaplib
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral(QP_SOURCE_DIR "/bench/imap_fetch_bench.py"), server.host(),
                  QString::number(server.imapsPort()), TestCa::shared().caCertPath, kFolder,
                  QString::number(kMessages), QString::number(kRounds)});
    python.write((alice.address + QLatin1Char('\n') + alice.password + QLatin1Char('\n')).toUtf8());
    python.closeWriteChannel();
    // A plain program with nothing else to run: blocking here is fine.
    if (!python.waitForFinished(300'000) || python.exitCode() != 0) {
        std::printf("imap_fetch_bench: python3 failed: %s\n", python.readAllStandardError().constData());
        return 1;
    }
    const QJsonObject result = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    std::vector<double> theirs;
    for (const QJsonValue value : result.value(QStringLiteral("seconds")).toArray())
        theirs.push_back(value.toDouble());

    const double ourRate = kMessages / median(ours);
    const double theirRate = result.value(QStringLiteral("messages")).toInt() / median(theirs);
    const double mappedRate = mapped / median(withMapping);
    std::printf("page: %d messages, %.1f MB as fetched (python saw %.1f MB), %d rounds each, medians\n", kMessages,
                ourBytes / 1e6, result.value(QStringLiteral("bytes")).toDouble() / 1e6, kRounds);
    std::printf("ImapClient session (connect, login, SELECT, FETCH, LOGOUT): %8.1f messages/s  (%.1f ms)\n", ourRate,
                median(ours) * 1e3);
    std::printf("python3 imaplib, same session:                            %8.1f messages/s  (%.1f ms)\n",
                theirRate, median(theirs) * 1e3);
    auto jsonMedian = [&](const char* key) {
        std::vector<double> values;
        for (const QJsonValue value : result.value(QLatin1String(key)).toArray())
            values.push_back(value.toDouble());
        return median(values) * 1e3;
    };
    std::printf("  of which TCP+TLS+greeting: ours %.1f ms, imaplib %.1f ms; FETCH alone: ours %.1f ms, imaplib %.1f ms\n",
                median(ourPhases.connect) * 1e3, jsonMedian("connect"), median(ourPhases.fetch) * 1e3,
                jsonMedian("fetch"));
    std::printf("ratio ImapClient / imaplib:                               %8.2f\n", ourRate / theirRate);
    std::printf("CpanelMailService::fetchFolderPage (with MIME mapping):   %8.1f messages/s  (%.1f ms)\n", mappedRate,
                median(withMapping) * 1e3);
    return 0;
}
