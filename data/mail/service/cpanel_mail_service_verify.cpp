// Account verification: the mailbox, the inbox and the outgoing server's login.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"

// Proves that an account works before it is used, and returns it with the settings that were
// tested. Graph accounts take their own route; others log in over IMAP, open the inbox and, if
// asked, log in to the outgoing server while the IMAP session is still open. Only when these steps
// succeed are the effective hosts and ports written into the returned account. A failure closes
// the session first and is then rethrown.
MailAccount verifiedMailAccount(const MailAccount& account)
{
    MailAccount::Fields fields = account.fields();
    fields.email = account.email().trimmed();
    fields.imapHost = account.effectiveImapHost();
    fields.smtpHost = account.effectiveSmtpHost();
    fields.customImapPort = account.effectiveImapPort();
    fields.customSmtpPort = account.effectiveSmtpPort();
    fields.smtpStartTls = account.useCustomServer() && account.smtpStartTls();
    fields.oauthTransport = MailAccount::imapTransport();
    return MailAccount(std::move(fields));
}

QCoro::Task<MailAccount> CpanelMailService::verify(MailAccount account, MailVerifyOptions options) const
{
    if (account.usesGraphTransport())
        co_return co_await _graphVerify(std::move(account), std::move(options));
    const CpanelMailService service = *this;
    const auto report = options.onMicrosoftImapPhase;
    // The account is copied here, not moved, because the SMTP check and the result below still
    // need it.
    ImapSession session = co_await service._connectAndLogin(
        account, LoginOptions{.oauthAccessToken = options.oauthAccessToken, .onMicrosoftImapPhase = report});

    std::exception_ptr failure;
    std::optional<MailAccount> result;
    try {
        ImapClient& client = *session.client;
        if (!client.knowsHierarchyDelimiter()) {
            if (report)
                report(MicrosoftImapPhase::listingFolders);
            // The delimiter alone: the shortest listing that proves LIST works.
            co_await client.list(QString(), QString());
        }
        if (report)
            report(MicrosoftImapPhase::selectingInbox);
        // Selecting shows that the inbox can be opened, which a successful login alone does not.
        co_await client.select(QStringLiteral("INBOX"));
        if (options.verifySmtp)
            co_await service._verifySmtpConfiguration(account, options.oauthAccessToken);
        result = verifiedMailAccount(account);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await _closeImap(session.client.get());
    if (failure)
        std::rethrow_exception(failure);
    co_return *result;
}

QCoro::Task<void> CpanelMailService::_verifySmtpConfiguration(MailAccount account,
                                                              std::optional<QString> accessToken) const
{
    // The final false lets connection errors through unwrapped. A token handed in by the caller is
    // tried once and not renewed.
    SmtpHandle smtp = co_await _openSmtp(
        std::move(account), std::move(accessToken),
        {.refusedStartTls = QStringLiteral("Outgoing server refused STARTTLS."),
         .noPasswordMechanism = QStringLiteral("Outgoing server requires a different authentication method. Use an "
                                               "app password if supported by your email provider."),
         .noXOAuth2 = QStringLiteral("Outgoing server does not advertise XOAUTH2 authentication."),
         .loginRejected = QStringLiteral("Outgoing server rejected this email/password combination.")},
        false);
    // Connecting and logging in is the whole test; no message is submitted.
    co_await _closeSmtp(smtp.get());
}
