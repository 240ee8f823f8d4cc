#pragma once

#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/test_ca.h"

// The installation settings of tests against the test servers: the defaults,
// trusting the test CA.
inline void trustTestCaForMail()
{
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
}

// The user's account on the test Dovecot: a custom server on its IMAPS port.
inline MailAccount testMailAccount(const DovecotServer& server, const TestMailUser& user)
{
    return MailAccount({.email = user.address,
                        .password = user.password,
                        .imapHost = server.host(),
                        .smtpHost = server.host(),
                        .useCustomServer = true,
                        .customImapPort = server.imapsPort()});
}
