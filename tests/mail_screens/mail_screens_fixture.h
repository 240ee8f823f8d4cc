#pragma once

// The test servers and the kit's theme for the screens' tests: a fresh
// Dovecot (and Postfix where a test sends) per test process.

#include "core/app_assets.h"
#include "core/errors.h"
#include "data/accounts/desktop_oauth.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"

// The harness names its folder layouts MailLayout too, as the appearance
// names its list layouts; here the harness's is read under another name.
#define MailLayout DovecotFolderLayout
#include "tests/support/dovecot_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/test_mail_account.h"
#undef MailLayout

#include "tests/support/coro.h"
#include "tests/support/mail_seed.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui_port.h"

#include <gtest/gtest.h>

#include <memory>

namespace mailscreens {

// Records the links handed to the system browser.
struct FakeLauncher {
    QList<QUrl> opened;
    bool refuse = false;
    BrowserLauncher port()
    {
        return [this](QUrl url) -> QCoro::Task<bool> {
            opened.append(url);
            co_return !refuse;
        };
    }
};

class ScreensOnServers : public testing::Test {
protected:
    static void startServers(bool withPostfix)
    {
        trustTestCaForMail();
        servers.start({}, withPostfix);
    }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        ASSERT_TRUE(servers.dovecot) << servers.error;
        trustTestCaForMail();
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
        KitTheme::instance().apply(MailAppearance{});
    }

    DovecotServer& dovecot() { return *servers.dovecot; }
    QString alice() const { return TestMailUsers::alice().address; }
    MailAccount account(const TestMailUser& user = TestMailUsers::alice()) const
    {
        MailAccount::Fields fields = testMailAccount(*servers.dovecot, user).fields();
        if (servers.postfix)
            fields.customSmtpPort = servers.postfix->smtpsPort();
        return MailAccount(fields);
    }
    // The newest messages of a user's folder, whole.
    QList<MailItem> items(const QString& folder, int count = 150, const TestMailUser& user = TestMailUsers::alice())
    {
        return runTask(service->fetchFolder(account(user), folder, count));
    }

    const std::shared_ptr<const CpanelMailService> service = std::make_shared<const CpanelMailService>();
    ScriptedUiPort ui;
    static inline TestMailServers servers;
};

}  // namespace mailscreens
