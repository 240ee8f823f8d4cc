// The SMTP session of the mail service: connect, greet, STARTTLS, log in, close.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "data/mail/smtp/smtp_errors.h"

#include <QPointer>

void CpanelMailService::SmtpClientDeleter::operator()(SmtpClient* client) const
{
    // As with IMAP: the last wait may resume inside one of the client's own signal handlers.
    if (client)
        client->deleteLater();
}

namespace {

// The limit of one step, counted again from each of the client's messageProgress().
struct StepLimit {
    CancellationSource passed;
    std::unique_ptr<TimerHandle> timer;
};

}  // namespace

QCoro::Task<SmtpReply> CpanelMailService::_withSmtpTimeout(SmtpClient* client,
                                                           std::function<QCoro::Task<SmtpReply>()> step)
{
    const SmtpLimits limits = client->limits();
    ITimerSource* timers = limits.timers ? limits.timers : &systemTimers();
    const QPointer<SmtpClient> guard(client);
    // A dead server is still found within one limit; a slow link that keeps
    // taking the message's bytes is not one, and the final reply gets a whole
    // limit after the last byte.
    const auto limit = std::make_shared<StepLimit>();
    const std::weak_ptr<StepLimit> weak = limit;
    const auto restart = [weak, timers, length = limits.step] {
        if (const auto held = weak.lock())
            held->timer = timers->start(length, [weak] {
                if (const auto passed = weak.lock())
                    passed->passed.cancel();
            });
    };
    restart();
    const QMetaObject::Connection progress = QObject::connect(client, &SmtpClient::messageProgress, client, restart);
    // The step must not capture anything it reads after its first wait: it may
    // run on (to its failure) after this frame is gone.
    auto first = co_await firstOf(step(), limit->passed.token());
    QObject::disconnect(progress);
    if (first.index() == 0)
        co_return std::get<0>(std::move(first));
    if (guard)
        co_await guard->disconnectFromHost();
    throw TimeoutException(QStringLiteral("No reply from the SMTP server within %1 s")
                               .arg(static_cast<double>(limits.step.count()) / 1000.0),
                           limits.step);
}

QCoro::Task<void> CpanelMailService::_closeSmtp(SmtpClient* client)
{
    // QUIT within the client's quit limit, then the disconnect within its own.
    try {
        co_await client->close();
    } catch (...) {
    }
}

QCoro::Task<CpanelMailService::SmtpHandle> CpanelMailService::_openSmtp(MailAccount account,
                                                                         std::optional<QString> accessToken,
                                                                         SmtpFailureTexts texts,
                                                                         bool wrapConnectFailure) const
{
    // Copied now: the service object is not needed again after the first wait.
    const CpanelMailServiceOptions options = _options;
    const QString host = account.effectiveSmtpHost();
    const int port = account.effectiveSmtpPort();
    const bool startTls = account.effectiveSmtpStartTls();
    SmtpHandle handle(new SmtpClient(options.smtpLimits));
    SmtpClient* client = handle.get();

    std::exception_ptr connectFailure;
    try {
        if (port < 1 || port > 65535)
            throw SocketException(QStringLiteral("Invalid port %1").arg(port));
        co_await client->connectToHost(host, static_cast<quint16>(port),
                                       startTls ? SmtpTransport::plain : SmtpTransport::implicitTls);
    } catch (...) {
        connectFailure = std::current_exception();
    }
    if (connectFailure) {
        co_await client->disconnectFromHost();
        if (!wrapConnectFailure)
            std::rethrow_exception(connectFailure);
        const QString address = host + QLatin1Char(':') + QString::number(port);
        throw MailConnectionException(QStringLiteral("Could not reach a secure SMTP server. ") + address
                                      + QStringLiteral(" (") + _describeConnectionFailure(connectFailure, address)
                                      + QLatin1Char(')'));
    }

    std::exception_ptr failure;
    try {
        co_await _withSmtpTimeout(client, [client, host] { return client->ehlo(host); });
        if (startTls) {
            const SmtpReply reply = co_await _withSmtpTimeout(client, [client] { return client->startTls(); });
            if (!reply.isPositive())
                throw MailConnectionException(texts.refusedStartTls);
            co_await _withSmtpTimeout(client, [client, host] { return client->ehlo(host); });
        }
        const QString user = account.email().trimmed();
        const SmtpCapabilities capabilities = client->capabilities();
        SmtpReply reply;
        if (!account.useOAuth2()) {
            const QString password = account.password();
            if (capabilities.offersAuth("PLAIN"))
                reply = co_await _withSmtpTimeout(
                    client, [client, user, password] { return client->authenticatePlain(user, password); });
            else if (capabilities.offersAuth("LOGIN"))
                reply = co_await _withSmtpTimeout(
                    client, [client, user, password] { return client->authenticateLogin(user, password); });
            else
                throw MailConnectionException(texts.noPasswordMechanism);
        } else {
            const QString token = accessToken ? *accessToken : co_await options.accessTokenSource(account);
            if (!capabilities.offersAuth("XOAUTH2"))
                throw MailConnectionException(texts.noXOAuth2);
            const auto authenticate = [client, user](QString given) {
                return _withSmtpTimeout(client, [client, user, given] { return client->authenticateXOAuth2(user, given); });
            };
            // Renewed once and tried once more when the server turns it down (535).
            std::optional<SmtpReply> refused;
            try {
                reply = co_await authenticate(token);
            } catch (const SmtpException& error) {
                if (accessToken || !options.accessTokenRenewal || error.reply().code != 535)
                    throw;
                refused = error.reply();
            }
            if (refused)
                reply = co_await authenticate(co_await options.accessTokenRenewal(account, token));
        }
        if (!reply.isPositive())
            throw MailConnectionException(texts.loginRejected);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await _closeSmtp(client);
        std::rethrow_exception(failure);
    }
    co_return handle;
}
