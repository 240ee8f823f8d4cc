#pragma once

// What the add-account tests share: answers a test gives when it chooses (the
// browser sign-in, discovery, the mailbox check), the installation's sign-in
// settings, and a fixture holding the page's services.

#include "core/async.h"
#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/json.h"
#include "core/virtual_time.h"
#include "data/accounts/oauth_mail_auth.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/scripted_ui_port.h"
#include "widgets/add_account_page_controller.h"

#include <QCoreApplication>
#include <QList>
#include <QStringList>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>

namespace addaccounttest {

// Calls that wait until the test answers them (or answers given ahead, which
// the next calls take at once). A call whose cancellation token fires first
// fails as the real flow would.
template <class T>
class Answers {
public:
    struct Slot {
        CancellationSource answered;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };

    void answerNext(T value) { _ahead.push_back(make(std::move(value), nullptr)); }
    void failNext(std::exception_ptr error) { _ahead.push_back(make(std::nullopt, std::move(error))); }
    void answer(qsizetype call, T value) { settle(call, std::move(value), nullptr); }
    void fail(qsizetype call, std::exception_ptr error) { settle(call, std::nullopt, std::move(error)); }
    qsizetype count() const { return _slots.size(); }
    bool isWaiting(qsizetype call) const { return call >= 0 && call < _slots.size() && !_slots[call]->done; }

    // `cancelled` makes the failure of a cancelled call.
    QCoro::Task<T> call(CancellationToken cancel = {}, std::function<std::exception_ptr()> cancelled = {})
    {
        std::shared_ptr<Slot> slot;
        if (!_ahead.empty()) {
            slot = _ahead.front();
            _ahead.pop_front();
        } else {
            slot = std::make_shared<Slot>();
        }
        _slots.append(slot);
        return wait(slot, std::move(cancel), std::move(cancelled));
    }

private:
    static std::shared_ptr<Slot> make(std::optional<T> value, std::exception_ptr error)
    {
        auto slot = std::make_shared<Slot>();
        slot->value = std::move(value);
        slot->error = std::move(error);
        slot->done = true;
        return slot;
    }
    void settle(qsizetype call, std::optional<T> value, std::exception_ptr error)
    {
        ASSERT_LT(call, _slots.size());
        const std::shared_ptr<Slot>& slot = _slots[call];
        ASSERT_FALSE(slot->done);
        slot->value = std::move(value);
        slot->error = std::move(error);
        slot->done = true;
        slot->answered.cancel();
    }
    static QCoro::Task<T> wait(std::shared_ptr<Slot> slot, CancellationToken cancel,
                               std::function<std::exception_ptr()> cancelled)
    {
        if (!slot->done) {
            const auto first = co_await firstOf(slot->answered.token(), cancel);
            if (first.index() == 1) {
                slot->done = true;
                std::rethrow_exception(cancelled ? cancelled() : std::make_exception_ptr(StateError("cancelled")));
            }
        }
        if (slot->error)
            std::rethrow_exception(slot->error);
        co_return *slot->value;
    }

    std::deque<std::shared_ptr<Slot>> _ahead;
    QList<std::shared_ptr<Slot>> _slots;
};

// The browser sign-in of every provider, answered by the test.
struct FakeSignIn {
    struct Call {
        QString providerId;
        QString hint;
        std::optional<YahooOAuthCancellation> cancellation;
    };
    QList<Call> calls;
    Answers<OAuthSession> answers;

    AddAccountServices::SignIn function()
    {
        return [this](QString providerId, QString hint, std::optional<YahooOAuthCancellation> cancellation) {
            calls.append({providerId, hint, cancellation});
            const CancellationToken token = cancellation ? cancellation->token() : CancellationToken();
            // Cancelled as the flows end: Yahoo with its code, the others with a state error.
            return answers.call(token, [providerId] {
                return providerId == QStringLiteral("yahoo")
                           ? std::make_exception_ptr(YahooDesktopOAuthException(QStringLiteral("cancelled")))
                           : std::make_exception_ptr(StateError(QStringLiteral("Sign-in was cancelled.")));
            });
        };
    }
};

inline OAuthSession sessionFor(const QString& providerId, const std::optional<QString>& address,
                               const QString& token = QStringLiteral("access-token-1"))
{
    OAuthSession session;
    session.providerId = providerId;
    session.accessToken = token;
    session.refreshToken = QStringLiteral("refresh-token-1");
    session.accountEmail = address;
    session.tokenResource = providerId == QStringLiteral("outlook") ? OAuthSession::graphResource()
                                                                     : OAuthSession::legacyResource();
    return session;
}

// Which provider sign-ins this installation has registered clients for.
struct SignInClients {
    bool google = true;
    bool microsoft = true;
    bool yahoo = false;
};

inline void useSignInClients(SignInClients clients, InstallationSettings settings = InstallationSettings::defaults())
{
    settings.defaultMailHost = QStringLiteral("mail.rudodizo.test");
    settings.googleClientId = clients.google ? QStringLiteral("1234-abcd.apps.googleusercontent.com") : QString();
    settings.microsoftClientId = clients.microsoft ? QStringLiteral("11111111-2222-3333-4444-555555555555") : QString();
    settings.yahooClientId = clients.yahoo ? QStringLiteral("dj0yJmk9yahoo-client") : QString();
    InstallationSettings::setCurrent(settings);
}

// The page's services with every outside peer answered by the test, and the
// page's other surroundings (the interaction port, the session store, the
// diagnostics log, virtual time).
class AddAccountFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = InstallationSettings::current();
        useSignInClients({});
        MailDiagnostics::setStore(diagnostics);
    }
    void TearDown() override
    {
        runTask(MailDiagnostics::exportLocal());  // lets queued writes end
        InstallationSettings::setCurrent(saved);
    }

    AddAccountServices services()
    {
        AddAccountServices s;
        s.verify = [this](MailAccount account, MailVerifyOptions options) {
            verified.append(account);
            verifyOptions.append(options);
            return verifyAnswers.call();
        };
        s.discover = [this](QString address) {
            discovered.append(address);
            return discoveryAnswers.call();
        };
        s.signIn = signIn.function();
        s.googleAccountEmail = [this](QString token) {
            identityTokens.append(token);
            return identityAnswers.call();
        };
        s.sessionStore = store;
        s.openUrl = [this](QUrl url) -> QCoro::Task<bool> {
            opened.append(url);
            co_return browserOpens;
        };
        s.timers = &time;
        s.keep = keep;
        return s;
    }

    std::unique_ptr<AddAccountPageController> make(std::optional<MailAccount> account = std::nullopt)
    {
        auto controller = std::make_unique<AddAccountPageController>(std::move(account), &ui, services());
        QObject::connect(controller.get(), &AddAccountPageController::completed,
                         [this](const MailAccount& account) { results.append(account); });
        return controller;
    }

    // Lets posted events and zero-delay timers run until `condition` holds.
    static bool until(const std::function<bool()>& condition) { return testutil::waitUntil(condition); }

    QStringList events()
    {
        runTask(MailDiagnostics::exportLocal());
        QStringList names;
        const std::optional<QString> stored = runTask(diagnostics->read(MailDiagnostics::eventsKey));
        if (stored) {
            for (const Json& event : parseJson(*stored))
                names.append(qstr(event["event"].get<std::string>()));
        }
        return names;
    }
    std::optional<QString> storedSession(const QString& id)
    {
        return runTask(memory->read(OAuthMailAuth::storageKey(id)));
    }

    InstallationSettings saved;
    ScriptedUiPort ui;
    VirtualTime time;
    std::shared_ptr<MemorySecureStore> memory = std::make_shared<MemorySecureStore>();
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(memory);
    std::shared_ptr<MemorySecureStore> diagnostics = std::make_shared<MemorySecureStore>();

    FakeSignIn signIn;
    Answers<MailAccount> verifyAnswers;
    Answers<std::optional<DiscoveredMailConfig>> discoveryAnswers;
    Answers<QString> identityAnswers;
    QList<MailAccount> verified;
    QList<MailVerifyOptions> verifyOptions;
    QStringList discovered;
    QStringList identityTokens;
    QList<QUrl> opened;
    bool browserOpens = true;
    AddAccountKeep keep;  // none: the page hands back what it verified, as without a caller's keep
    QList<MailAccount> results;
};

// A person on the page in a window: types the address on the e-mail step,
// opens "Advanced IMAP / SMTP setup", fills the fields named by their keys and
// presses verify; the account the page closed with, if any.
std::optional<MailAccount> addThroughThePage(UiPort& ui, AddAccountServices services,
                                             QList<std::pair<const char*, QString>> fields, const QString& address);

}  // namespace addaccounttest
