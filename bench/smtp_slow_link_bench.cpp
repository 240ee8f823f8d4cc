// A large message through the mail service, with its own limits on the real
// clock, to the test Postfix through a slow uplink (a throttling proxy on
// loopback at 320 KiB/s): how long it took and what the person is told; then
// the same link stopping halfway, which must end in the uncertainty sentence
// about 25 s after the link took its last bytes. Needs root (Dovecot,
// Postfix). Prints its figures; never fails.
//
//   smtp_slow_link_bench serve   the servers and the slow link for the program:
// alice's account, sending through the link, is written to the program's
// store (the caller points HOME and the XDG folders at a scratch folder);
// runs until its input ends.

#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/accounts/secure_account_vault.h"
#include "platform/app_support.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/throttling_proxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

namespace {

constexpr qint64 kAttachmentBytes = 8LL * 1024 * 1024;
constexpr qint64 kPaceBytes = 32 * 1024;  // every 100 ms

// The user's account on the test servers, sending through `link`.
MailAccount sendingThrough(const TestMailServers& servers, const TestMailUser& user, const ThrottlingProxy& link)
{
    return MailAccount({.email = user.address,
                        .password = user.password,
                        .imapHost = servers.dovecot->host(),
                        .smtpHost = servers.postfix->host(),
                        .useCustomServer = true,
                        .customImapPort = servers.dovecot->imapsPort(),
                        .customSmtpPort = link.port()});
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QString why = DovecotServer::unavailableReason();
    if (!why.isEmpty()) {
        std::printf("smtp_slow_link_bench: skipped: %s\n", qPrintable(why));
        return 0;
    }
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
    TestMailServers servers;
    servers.start({}, true);
    if (!servers.dovecot || !servers.postfix) {
        std::printf("smtp_slow_link_bench: servers did not start: %s\n", servers.error.c_str());
        return 0;
    }
    const TestMailUser alice = TestMailUsers::alice();
    const TestMailUser bob = TestMailUsers::bob();
    if (argc > 1 && QByteArray(argv[1]) == "serve") {
        ThrottlingProxy link(servers.postfix->host(), servers.postfix->smtpsPort());
        link.pace(kPaceBytes, std::chrono::milliseconds(100));
        const MailAccount account = sendingThrough(servers, alice, link);
        SecureAccountVault vault(defaultSecureStore());
        runTask(vault.replaceAll({account}));
        runTask(vault.writeSelectedAccountId(account.id()));
        std::printf("serving: smtp through the link on port %d, CA %s\n", link.port(),
                    qPrintable(TestCa::shared().caCertPath));
        std::fflush(stdout);
        QTimer report;
        QObject::connect(&report, &QTimer::timeout, [&] {
            std::printf("forwarded %lld, bob's inbox %d, alice's Sent %d\n", static_cast<long long>(link.forwarded()),
                        servers.dovecot->messageCount(bob.address, QStringLiteral("INBOX")),
                        servers.dovecot->messageCount(alice.address, servers.dovecot->folder(TestFolderRole::Sent)));
            std::fflush(stdout);
        });
        report.start(5000);
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                application.quit();
        });
        QCoreApplication::exec();
        servers.stop();
        return 0;
    }
    QByteArray attachment(kAttachmentBytes, '\0');
    for (qsizetype i = 0; i < attachment.size(); ++i)
        attachment[i] = static_cast<char>((i * 2654435761u) >> 13);

    std::printf("Attachment %.1f MiB (base64 on the wire), link 320 KiB/s, the service's own limits (25 s a step).\n\n",
                kAttachmentBytes / 1048576.0);
    std::printf("| link | took | outcome |\n|---|---|---|\n");
    for (const bool stops : {false, true}) {
        ThrottlingProxy link(servers.postfix->host(), servers.postfix->smtpsPort());
        link.pace(kPaceBytes, std::chrono::milliseconds(100));
        QElapsedTimer elapsed;
        elapsed.start();
        qint64 lastTakenMs = 0;
        qint64 lastForwarded = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (stops && link.forwarded() >= kAttachmentBytes / 2)
                link.pace(0, std::chrono::milliseconds(100));
            if (link.forwarded() != lastForwarded) {
                lastForwarded = link.forwarded();
                lastTakenMs = elapsed.elapsed();
            }
        });
        watch.start(50);
        const MailAccount account = sendingThrough(servers, alice, link);
        QString outcome;
        try {
            const MailSendOutcome sent = runTask(CpanelMailService().send(
                account, QStringLiteral("Over a slow link"), QStringLiteral("Slow link"), bob.address,
                {.attachments = {{QStringLiteral("big.bin"), attachment}}}));
            outcome = sent.savedToSent ? QStringLiteral("sent, Sent copy saved") : *sent.notice;
        } catch (...) {
            outcome = friendlyMailError(std::current_exception());
        }
        const qint64 took = elapsed.elapsed();
        if (stops)
            std::printf("| stops taking after %.1f MB | %.1f s, %.1f s after its last bytes | %s |\n",
                        lastForwarded / 1e6, took / 1e3, (took - lastTakenMs) / 1e3, qPrintable(outcome));
        else
            std::printf("| %.1f MB at 320 KiB/s | %.1f s | %s |\n", lastForwarded / 1e6, took / 1e3,
                        qPrintable(outcome));
        std::fflush(stdout);
    }
    servers.stop();
    return 0;
}
