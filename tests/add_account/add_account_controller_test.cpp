// The add-account screen's behaviour without a window: the e-mail step, edit
// mode, discovery, the form's checks and verification, and the provider
// sign-in road with every wait answered by the test.

#include "tests/add_account/add_account_test_support.h"

#include "data/accounts/google_desktop_oauth.h"
#include "data/accounts/microsoft_graph_client.h"
#include "data/accounts/secure_storage_failure.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/mail/service/microsoft_oauth_failure.h"
#include "tests/support/local_https_server.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/test_ca.h"

using namespace std::chrono_literals;
using namespace addaccounttest;
using Kind = ScriptedUiPort::Kind;
using Op = FaultySecureStore::Operation;

namespace {

// Drives an AddAccountPageController through its own methods and checks the state, form and
// overlay it exposes, while test doubles play discovery, sign-in, verification, storage and the
// browser. The doubles record what the page asks for in lists such as discovered, signIn.calls and
// verified, and hold the page until an answer is given. A test therefore either queues its answers
// and runs the task to its end, or starts the task, looks at the page in mid-wait and then answers
// by index. Queued answers must be in place before the call that uses them. The lists grow over
// all pages of one test, so table loops compare with an earlier size or read the last entry.
const QString kHostsAndPorts = QStringLiteral(
    "Enter valid IMAP/SMTP hostnames and ports (1\u201365535). Use hostnames only, without https:// or :port.");
const QString kEnterAddressAndPassword = QStringLiteral("Enter a valid email address and password.");

// The IMAP port is left at the type's default, which the tests below see as 993. The flag picks
// the SMTP port together with its encryption, so the two agree: discoveredConfig(true) gives 587
// with STARTTLS, discoveredConfig() gives 465 without it. Callers that need a provider with
// sign-in only set oauthOnly on the result.
DiscoveredMailConfig discoveredConfig(bool startTls = false)
{
    DiscoveredMailConfig found;
    found.imapHost = QStringLiteral("imap.hosting.test");
    found.smtpHost = QStringLiteral("smtp.hosting.test");
    found.smtpPort = startTls ? 587 : 465;
    found.smtpStartTls = startTls;
    return found;
}

// The password is fixed as "pw", and the edit-mode test reads exactly that back from the form.
// Rows that need another password or the type's default ports build their MailAccount directly.
MailAccount customAccount(const QString& email, const QString& imapHost, int imapPort, const QString& smtpHost,
                          int smtpPort, bool startTls)
{
    return MailAccount({.email = email,
                        .password = QStringLiteral("pw"),
                        .imapHost = imapHost,
                        .smtpHost = smtpHost,
                        .useCustomServer = true,
                        .customImapPort = imapPort,
                        .customSmtpPort = smtpPort,
                        .smtpStartTls = startTls});
}

// Holds the steps that several tests repeat. The doubles and result lists used here (signIn,
// verified, results, ui and others) come from the test support header, not from this class.
class AddAccountControllerTest : public AddAccountFixture {
protected:
    // Continue on the e-mail step with `address`; the task, which may wait.
    QCoro::Task<void> continueWith(AddAccountPageController& page, const QString& address)
    {
        // The address has to be set first, because _continueFromEmail takes no argument and works
        // on what the page holds. The task is handed back without being awaited, so a caller can
        // inspect the page while discovery or sign-in is still open.
        page.setEmail(address);
        return page._continueFromEmail();
    }
    // The overlay's messages as the page showed them, in order.
    QStringList watchMessages(AddAccountPageController& page)
    {
        // The list is shared between the fixture and the connected lambda, so it stays alive for
        // whichever of the two lasts longer.
        auto messages = std::make_shared<QStringList>();
        // The lambda holds the page by reference. That is sound because the connection ends with
        // the page, so the signal cannot arrive after the page is destroyed.
        QObject::connect(&page, &AddAccountPageController::changed, [&page, messages] {
            // The changed signal does not say what changed, so the same message can be seen many
            // times over. Only a message that differs from the last one is added: A, A, B, A is
            // kept as A, B, A. Messages are ignored while the overlay is not busy.
            if (page.overlayBusy() && (messages->isEmpty() || messages->back() != page.overlayMessage()))
                messages->append(page.overlayMessage());
        });
        // A second call replaces the list, so messages() reports only the page that was watched
        // last.
        _messages = messages;
        return {};
    }
    // Gives an empty list when watchMessages was never called, instead of dereferencing a null
    // pointer.
    QStringList messages() const { return _messages ? *_messages : QStringList(); }

    // The form of a preset with what the user typed into it.
    struct FormInput {
        // The texts are plain literals to keep the table rows short. formWith reads them as
        // Latin-1, so they must stay within ASCII to mean what they show.
        const char* provider;
        bool override;
        const char* email;
        const char* password;
        const char* imapHost;
        // Ports are text because the form takes them as typed, which lets a row try "abc" or an
        // empty field.
        const char* imapPort;
        const char* smtpPort;
    };
    // The order of the calls matters. Choosing a preset overwrites the servers and empties the
    // password, so everything typed has to come after _choosePreset, or the row's values would be
    // lost before the test submits.
    std::unique_ptr<AddAccountPageController> formWith(const FormInput& in)
    {
        auto page = make();
        page->chooseAdvancedSetup();
        page->_choosePreset(QString::fromLatin1(in.provider));
        // This follows the preset because the preset sets the flag itself. Turning it off is
        // refused for "other", so rows with that provider pass true.
        page->setManualOverride(in.override);
        page->setEmail(QString::fromLatin1(in.email));
        page->setPassword(QString::fromLatin1(in.password));
        page->setImapHost(QString::fromLatin1(in.imapHost));
        // The SMTP host is the same valid name for every row. When a row is refused for its
        // servers, the cause is therefore the IMAP host or one of the ports the row gave.
        page->setSmtpHost(QStringLiteral("smtp.example.org"));
        page->setImapPort(QString::fromLatin1(in.imapPort));
        page->setSmtpPort(QString::fromLatin1(in.smtpPort));
        return page;
    }

    // Null until watchMessages is called.
    std::shared_ptr<QStringList> _messages;
};

}  // namespace

// --- the e-mail step

TEST_F(AddAccountControllerTest, ContinueChoosesThePresetAndStartsAnAvailableSignIn)
{
    struct Case {
        const char* address;
        SignInClients clients;
        const char* provider;
        bool signsIn;
    };
    const Case cases[] = {
        {"  Ann.Lee@GMAIL.com ", {}, "gmail", true},
        {"ann.lee@gmail.com", {.google = false}, "gmail", false},
        {"bob@hotmail.com", {}, "outlook", true},
        {"bob@live.com", {.microsoft = false}, "outlook", false},
        {"amy@yahoo.com", {}, "yahoo", false},
        {"amy@yahoo.com", {.yahoo = true}, "yahoo", true},
        {"zed@icloud.com", {}, "icloud", false},
        {"ann@rudodizo.test", {}, "rudodizo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        useSignInClients(c.clients);
        // Calls of earlier rows are still in the list, so each row counts from here.
        const qsizetype before = signIn.calls.size();
        auto page = make();
        // A failure is queued only where a sign-in is expected. It ends the road straight after
        // the provider was called, so the test needs no session and no verification answer.
        // Without it the task would wait for an answer that never comes.
        if (c.signsIn)
            signIn.answers.failNext(std::make_exception_ptr(StateError(QStringLiteral("stop here"))));
        runTask(continueWith(*page, QString::fromLatin1(c.address)));
        const auto& s = page->state();
        EXPECT_TRUE(s.emailStepDone);
        EXPECT_FALSE(page->showsEmailStep());
        EXPECT_EQ(s.providerId, QString::fromLatin1(c.provider));
        EXPECT_FALSE(s.showMoreOptions);
        EXPECT_FALSE(s.manualOverride);
        // The lookup result is dereferenced without a check, so every provider id in the table
        // must name an existing preset.
        EXPECT_EQ(s.imapHost, mailProviderPresetById(s.providerId)->imapHost);
        EXPECT_EQ(signIn.calls.size(), before + (c.signsIn ? 1 : 0));
        if (c.signsIn)
            EXPECT_EQ(signIn.calls.back().hint, QString::fromLatin1(c.address).trimmed());
        // Without its sign-in, Gmail's form offers no sign-in button.
        if (QString::fromLatin1(c.provider) == QStringLiteral("gmail") && !c.signsIn)
            EXPECT_FALSE(page->form().signInButton.has_value());
    }
    // Every address in the table belongs to a known preset, so none of them may cause a settings
    // lookup.
    EXPECT_TRUE(discovered.isEmpty());
}

// A refused address leaves the page as it was apart from the error text, and the next edit takes
// that text away without another Continue.
TEST_F(AddAccountControllerTest, AnInvalidAddressStaysOnTheEmailStepUntilEdited)
{
    auto page = make();
    runTask(continueWith(*page, QStringLiteral("ann@@example.com")));
    EXPECT_TRUE(page->showsEmailStep());
    EXPECT_EQ(page->state().error, QStringLiteral("Enter a valid email address."));
    // This is still the preset a new page starts with, since a refused address chooses none.
    EXPECT_EQ(page->state().providerId, QStringLiteral("rudodizo"));
    page->setEmail(QStringLiteral("ann@example.com"));
    EXPECT_FALSE(page->state().error.has_value());
    // The Google button needs a valid Gmail address and Google sign-in.
    EXPECT_FALSE(page->offersEmailStepGoogle());
    // The googlemail.com domain counts as Gmail, and the leading blank does not stand in the way.
    page->setEmail(QStringLiteral(" ann@googlemail.com"));
    EXPECT_TRUE(page->offersEmailStepGoogle());
    // The page already exists when the clients change, so the button's availability is worked out
    // when it is asked for and not fixed when the page is built.
    useSignInClients({.google = false});
    EXPECT_FALSE(page->offersEmailStepGoogle());
}

// All three outcomes leave the e-mail step and end on the form of "other" with the manual fields
// on. They differ in the error shown and in whether the servers are filled in.
TEST_F(AddAccountControllerTest, ContinueForAnUnknownDomainAppliesWhatDiscoveryFinds)
{
    struct Case {
        const char* name;
        std::optional<DiscoveredMailConfig> found;
        std::optional<QString> error;
    };
    // The configuration has complete hosts and ports, so the refusal in its row can only come from
    // the oauthOnly flag.
    DiscoveredMailConfig oauthOnly = discoveredConfig();
    oauthOnly.oauthOnly = true;
    const Case cases[] = {
        {"found", discoveredConfig(true), std::nullopt},
        {"nothing", std::nullopt,
         QStringLiteral("We could not find verified mail settings for this domain. Enter the server details from your "
                        "email host under Advanced setup.")},
        {"sign-in only", oauthOnly,
         QStringLiteral("This provider requires secure OAuth sign-in. Choose it from provider options if available.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = make();
        // A QCoro task runs as soon as it is created, up to its first real wait. The lookup has
        // therefore been requested when this line returns, and the task is suspended on its
        // answer.
        QCoro::Task<void> continuing = continueWith(*page, QStringLiteral(" Ann@Example.org "));
        // While discovery runs the e-mail step shows the overlay.
        ASSERT_EQ(discovered.back(), QStringLiteral("Ann@Example.org"));
        EXPECT_TRUE(page->state().findingSettings);
        EXPECT_TRUE(page->showsEmailStep());
        EXPECT_TRUE(page->overlayBusy());
        EXPECT_EQ(page->overlayMessage(), QStringLiteral("Checking secure mail settings\u2026"));
        // That runTask comes back at all shows the second Continue ended by itself, since the
        // lookup has not been answered yet.
        runTask(page->_continueFromEmail());  // a second Continue does nothing meanwhile
        EXPECT_EQ(discoveryAnswers.count(), discovered.size());

        // Answers are addressed by their position over the whole test. The last position is this
        // row's request; the lower ones were answered by earlier rows.
        discoveryAnswers.answer(discoveryAnswers.count() - 1, c.found);
        runTask(std::move(continuing));
        const auto& s = page->state();
        EXPECT_FALSE(s.findingSettings);
        EXPECT_FALSE(page->overlayBusy());
        EXPECT_TRUE(s.emailStepDone);
        EXPECT_EQ(s.providerId, QStringLiteral("other"));
        EXPECT_TRUE(s.manualOverride);
        EXPECT_EQ(s.error, c.error);
        if (!c.error) {
            EXPECT_EQ(s.imapHost, QStringLiteral("imap.hosting.test"));
            EXPECT_EQ(s.smtpHost, QStringLiteral("smtp.hosting.test"));
            // The configuration never set an IMAP port, so 993 is its default carried into the
            // form as text. The 587 below comes from discoveredConfig(true).
            EXPECT_EQ(s.imapPort, QStringLiteral("993"));
            EXPECT_EQ(s.smtpPort, QStringLiteral("587"));
            EXPECT_TRUE(s.smtpStartTls);
            EXPECT_TRUE(page->form().manualFields);  // the hosts are on screen before anything connects
        }
    }
    // Even found servers are only filled in. Nothing contacts them until the user submits the
    // form.
    EXPECT_TRUE(verified.isEmpty());

    // A page gone before discovery answers changes nothing more.
    auto page = make();
    QCoro::Task<void> continuing = continueWith(*page, QStringLiteral("ann@example.org"));
    // Disposing ends the page's work but leaves the object alive, so its state can still be read
    // below. The resumed task must not write to it: findingSettings stays true and the e-mail step
    // stays undone although an answer arrived.
    page->dispose();
    discoveryAnswers.answer(discoveryAnswers.count() - 1, discoveredConfig());
    runTask(std::move(continuing));
    EXPECT_TRUE(page->state().findingSettings);
    EXPECT_FALSE(page->state().emailStepDone);
}

// The real lookup, on the page's virtual time, against a server that drips
// its answer under every step's limit: when the whole limit passes the page
// goes on to the form as when nothing was found.
TEST_F(AddAccountControllerTest, ContinueGoesOnToTheFormWhenTheLookupRunsOutOfTime)
{
    LocalHttpsServer isp;
    // The drip is timed by the same virtual clock as the page, so advancing the clock both sends
    // more bytes and uses up the lookup's limit.
    isp.respondWith(LocalHttpsReply::dripping(kMaxAutoconfigBytes, 5s, time));
    // Starting from the current settings changes only the lookup address and the trusted
    // certificates and keeps everything else as it was.
    InstallationSettings settings = InstallationSettings::current();
    settings.settingsDiscoveryBaseUrl = isp.url(QStringLiteral("/v1.1/")).toString();
    // The local server's certificate comes from the test's own authority. Without this entry the
    // TLS handshake would fail and the lookup would end early, for a reason this test is not
    // about.
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
    AddAccountServices real = services();
    // With no replacement given, the controller uses its built-in lookup. The other services
    // remain the test's doubles.
    real.discover = nullptr;
    AddAccountPageController page(std::nullopt, &ui, real);

    QCoro::Task<void> continuing = continueWith(page, QStringLiteral("ann@example.org"));
    // The request travels over a real socket, so the test waits for its arrival before it moves
    // the virtual clock. Otherwise the limit could pass before the server had begun to answer.
    ASSERT_TRUE(until([&] { return !isp.deliveries().isEmpty(); }));
    // Stops one second short of the limit, where the lookup must still be running. The second step
    // below lands exactly on the limit.
    time.advance(kSettingsDiscoveryWholeLimit - 1s);
    EXPECT_TRUE(page.state().findingSettings);
    EXPECT_TRUE(page.overlayBusy());
    // Bytes were still arriving, so it is the limit on the whole lookup that ends it and not a
    // silent server.
    EXPECT_GE(isp.deliveries().first().bodyBytesSent, 3);
    time.advance(1s);
    // Checked before runTask, because runTask would also wait for a late task and so hide a delay.
    ASSERT_TRUE(continuing.isReady());  // at once, with no real waiting
    runTask(std::move(continuing));
    const auto& s = page.state();
    EXPECT_FALSE(s.findingSettings);
    EXPECT_FALSE(page.overlayBusy());
    EXPECT_TRUE(s.emailStepDone);
    EXPECT_EQ(s.providerId, QStringLiteral("other"));
    EXPECT_TRUE(s.manualOverride);
    EXPECT_EQ(s.error, QStringLiteral("We could not find verified mail settings for this domain. Enter the server "
                                      "details from your email host under Advanced setup."));
    EXPECT_TRUE(page.form().manualFields);
}

// Choosing advanced setup is a way past the e-mail step that neither validates the address nor
// looks anything up. It leaves the server fields empty for the user to fill in.
TEST_F(AddAccountControllerTest, AdvancedSetupOpensTheFormOnOtherWithoutChecking)
{
    auto page = make();
    page->chooseAdvancedSetup();
    const auto& s = page->state();
    EXPECT_FALSE(page->showsEmailStep());
    EXPECT_EQ(s.providerId, QStringLiteral("other"));
    EXPECT_TRUE(s.manualOverride);
    EXPECT_TRUE(s.showMoreOptions);
    EXPECT_TRUE(s.imapHost.isEmpty());
    // The address is looked at only on verify.
    runTask(page->_submit());
    // The hosts are empty as well, yet only the address and password are complained about. That
    // check comes before the one on the servers.
    EXPECT_EQ(ui.snackBarTexts(), QStringList{kEnterAddressAndPassword});
    EXPECT_TRUE(verified.isEmpty());
    // "Change" goes back with what was typed.
    page->setImapHost(QStringLiteral("imap.kept.test"));
    // Going back changes the step only. The provider and the typed host are kept, so returning to
    // the form loses nothing.
    page->changeEmail();
    EXPECT_TRUE(page->showsEmailStep());
    EXPECT_EQ(page->state().imapHost, QStringLiteral("imap.kept.test"));
    EXPECT_EQ(page->state().providerId, QStringLiteral("other"));
}

// The same lookup as on the e-mail step, but started from the form, where the user may already
// have typed servers. Finding settings is therefore not enough to replace them: a dialog has to be
// approved first. One page serves all rows, so each row also shows that the error of the row
// before it is gone.
TEST_F(AddAccountControllerTest, FindVerifiedSettingsAsksBeforeUsingThem)
{
    auto page = make();
    page->chooseAdvancedSetup();
    // No address has been entered, so the request is refused before any lookup starts.
    runTask(page->_findMailSettings());
    EXPECT_EQ(page->state().error, QStringLiteral("Enter a valid email address first."));
    EXPECT_TRUE(discovered.isEmpty());

    page->setEmail(QStringLiteral("ann@example.org"));
    page->setManualOverride(false);  // refused for "other"
    EXPECT_TRUE(page->state().manualOverride);

    struct Case {
        const char* name;
        std::optional<DiscoveredMailConfig> found;
        std::optional<bool> approve;  // the dialog's answer, when it opens
        std::optional<QString> error;
        bool applied;
    };
    DiscoveredMailConfig oauthOnly = discoveredConfig();
    oauthOnly.oauthOnly = true;
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt,
         QStringLiteral("No verified secure settings found. Enter the IMAP/SMTP settings provided by your hosting "
                        "company in Advanced setup."),
         false},
        {"sign-in only", oauthOnly, std::nullopt,
         QStringLiteral("This provider requires OAuth2. Automatic password login is not supported yet."), false},
        {"declined", discoveredConfig(), false, std::nullopt, false},
        {"approved", discoveredConfig(), true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Typed again for each row as a marker: if it is still there afterwards, nothing was
        // applied.
        page->setImapHost(QStringLiteral("typed.example.org"));
        // An answer for the dialog is queued only in rows where it should open. The count taken
        // here shows that the rows with an error never open it.
        const qsizetype dialogs = ui.count(Kind::confirm);
        if (c.approve)
            ui.answerConfirm(*c.approve);
        // Queued beforehand because the call below is run to its end in one go, with no pause in
        // which to answer.
        discoveryAnswers.answerNext(c.found);
        runTask(page->_findMailSettings());
        EXPECT_FALSE(page->state().findingSettings);
        EXPECT_EQ(page->state().error, c.error);
        EXPECT_EQ(ui.count(Kind::confirm), dialogs + (c.approve ? 1 : 0));
        EXPECT_EQ(page->state().imapHost, c.applied ? QStringLiteral("imap.hosting.test") : QStringLiteral("typed.example.org"));
        EXPECT_TRUE(page->state().manualOverride);
    }
    const UiConfirmRequest asked = ui.callsOf(Kind::confirm).back().confirm;
    EXPECT_EQ(asked.title, QStringLiteral("Confirm discovered mail servers"));
    // The dialog names host, port and encryption of both servers. For discoveredConfig() that
    // means port 993 for IMAP and 465 with TLS for SMTP, so the user approves the values that will
    // be put into the form.
    EXPECT_EQ(asked.text, QStringLiteral("From Thunderbird ISPDB:\n\nIMAP: imap.hosting.test:993\nSMTP: smtp.hosting.test:465 "
                                         "(TLS)\n\nOnly after you approve will Quillet Pro attempt a login to these exact "
                                         "hosts using encrypted connections."));
    EXPECT_EQ(asked.confirmLabel, QStringLiteral("Use settings"));
    EXPECT_EQ(asked.cancelLabel, QStringLiteral("Cancel"));
    // Approval fills in the form and no more; verification still needs a submit.
    EXPECT_TRUE(verified.isEmpty());
}

// --- edit mode and presets

TEST_F(AddAccountControllerTest, EditModeShowsTheStoredServersAndTheirPreset)
{
    struct Case {
        const char* name;
        MailAccount account;
        const char* provider;
        // Also the expected value of showMoreOptions: an account whose servers have to be shown as
        // manual fields opens the options along with them.
        bool override;
        const char* imapHost;
        const char* imapPort;
        const char* smtpPort;
        bool startTls;
    };
    // A stored account is shown as a preset only when its hosts and both ports agree with it.
    // Blanks around a host do not count, so " imap.gmail.com " is still Gmail. IMAP port 1993 or
    // SMTP port 587 on Gmail's hosts turns the account into "other", because showing the preset
    // would hide the port the user chose.
    const Case cases[] = {
        {"default server", MailAccount({.email = QStringLiteral("ann@example.com"), .password = QStringLiteral("pw")}),
         "rudodizo", false, "mail.rudodizo.test", "993", "465", false},
        {"the Gmail preset", customAccount(QStringLiteral("ann@gmail.com"), QStringLiteral(" imap.gmail.com "), 993,
                                           QStringLiteral("smtp.gmail.com"), 465, false),
         "gmail", false, "imap.gmail.com", "993", "465", false},
        {"the Outlook preset", customAccount(QStringLiteral("bob@outlook.com"), QStringLiteral("outlook.office365.com"),
                                             993, QStringLiteral("smtp-mail.outlook.com"), 587, true),
         "outlook", false, "outlook.office365.com", "993", "587", true},
        {"preset hosts on another IMAP port", customAccount(QStringLiteral("ann@gmail.com"), QStringLiteral("imap.gmail.com"),
                                                            1993, QStringLiteral("smtp.gmail.com"), 465, false),
         "other", true, "imap.gmail.com", "1993", "465", false},
        {"another SMTP port", customAccount(QStringLiteral("ann@gmail.com"), QStringLiteral("imap.gmail.com"), 993,
                                            QStringLiteral("smtp.gmail.com"), 587, false),
         "other", true, "imap.gmail.com", "993", "587", false},
        {"hosts of no preset", customAccount(QStringLiteral("ann@example.org"), QStringLiteral("mail.example.org"), 993,
                                             QStringLiteral("mail.example.org"), 587, true),
         "other", true, "mail.example.org", "993", "587", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = make(c.account);
        const auto& s = page->state();
        EXPECT_TRUE(page->isEditMode());
        EXPECT_FALSE(page->showsEmailStep());
        EXPECT_EQ(s.email, c.account.email());
        EXPECT_EQ(s.password, QStringLiteral("pw"));
        EXPECT_EQ(s.providerId, QString::fromLatin1(c.provider));
        EXPECT_EQ(s.manualOverride, c.override);
        EXPECT_EQ(s.showMoreOptions, c.override);
        EXPECT_EQ(s.imapHost, QString::fromLatin1(c.imapHost));
        // An account on the default server has no custom hosts of its own to compare with, so the
        // preset's host is expected for it.
        EXPECT_EQ(s.smtpHost, c.account.useCustomServer() ? c.account.smtpHost() : QStringLiteral("mail.rudodizo.test"));
        EXPECT_EQ(s.imapPort, QString::fromLatin1(c.imapPort));
        EXPECT_EQ(s.smtpPort, QString::fromLatin1(c.smtpPort));
        EXPECT_EQ(s.smtpStartTls, c.startTls);
        EXPECT_EQ(page->form().title, QStringLiteral("Edit mail server settings"));
    }

    // Saving the account on its other port keeps that port.
    auto page = make(customAccount(QStringLiteral("ann@gmail.com"), QStringLiteral("imap.gmail.com"), 1993,
                                   QStringLiteral("smtp.gmail.com"), 465, false));
    // The returned account does not matter here. The test looks at what was sent to verification,
    // and the answer only lets the task finish.
    verifyAnswers.answerNext(MailAccount());
    runTask(page->_submit());
    ASSERT_EQ(verified.size(), 1);
    EXPECT_EQ(verified.front().customImapPort(), 1993);
    EXPECT_TRUE(verified.front().useCustomServer());
}

// Choosing a provider replaces what was typed for the previous one. The password goes too, so a
// secret entered for one provider is not carried over to another.
TEST_F(AddAccountControllerTest, ChoosingAPresetResetsTheServersAndThePassword)
{
    auto page = make();
    page->chooseAdvancedSetup();
    // The password and the odd port are typed only so that their disappearance can be seen below.
    page->setPassword(QStringLiteral("secret"));
    page->setImapPort(QStringLiteral("1993"));
    page->chooseProviderFromMenu(QStringLiteral("icloud"));
    const auto& s = page->state();
    EXPECT_EQ(s.providerId, QStringLiteral("icloud"));
    EXPECT_TRUE(s.password.isEmpty());
    EXPECT_TRUE(s.showMoreOptions);  // chosen from the menu
    EXPECT_FALSE(s.manualOverride);
    EXPECT_EQ(s.imapHost, QStringLiteral("imap.mail.me.com"));
    EXPECT_EQ(s.smtpHost, QStringLiteral("smtp.mail.me.com"));
    EXPECT_EQ(s.imapPort, QStringLiteral("993"));
    EXPECT_EQ(s.smtpPort, QStringLiteral("587"));
    EXPECT_TRUE(s.smtpStartTls);
    // The servers a password goes to are on screen before it is verified.
    EXPECT_EQ(page->form().serverSummary,
              QStringLiteral("Verifies with imap.mail.me.com (IMAP, port 993, TLS) and smtp.mail.me.com (SMTP, port 587, "
                             "STARTTLS)."));
    // The summary and the editable fields take each other's place: once the servers can be edited,
    // the fields themselves show where the password will go.
    page->setManualOverride(true);
    EXPECT_FALSE(page->form().serverSummary.has_value());
    EXPECT_TRUE(page->form().manualFields);
    // Here the options open for Yahoo and "other" but not for Zoho. When Yahoo is chosen by
    // Continue on the e-mail step they are expected closed, so the result depends on the road as
    // well as on the preset. Zoho must stay last, since the check after the loop expects it to be
    // the current provider.
    for (const auto& [id, open] : {std::pair{"yahoo", true}, {"other", true}, {"zoho", false}}) {
        page->_choosePreset(QString::fromLatin1(id));
        EXPECT_EQ(page->state().showMoreOptions, open) << id;
        EXPECT_EQ(page->state().manualOverride, QString::fromLatin1(id) == QStringLiteral("other")) << id;
    }
    // An unknown id is ignored and the provider chosen last remains.
    page->_choosePreset(QStringLiteral("no-such-preset"));
    EXPECT_EQ(page->state().providerId, QStringLiteral("zoho"));
}

// --- the form's checks and verification

TEST_F(AddAccountControllerTest, SubmitRefusesInputBeforeAnythingConnects)
{
    struct Case {
        const char* name;
        FormInput input;
        std::optional<QString> error;  // none: the snack bar
    };
    // Gmail and Yahoo have a password road, but it must be switched on first. The rows that expect
    // these two texts have a valid address and password, so the provider is the only ground for
    // refusal.
    const QString gmail = QStringLiteral(
        "Use Sign in with Google, or enable the Google app-password alternative under More sign-in options.");
    const QString yahoo = QStringLiteral(
        "Yahoo OAuth is not configured in this build. Configure its public client and approved mail scopes, or open "
        "More sign-in options and enable Advanced to use a Yahoo app password.");
    // The accepted ports run from 1 to 65535, so 0 and 65536 are the nearest values outside at
    // either end. Rows about servers use "other" with the override on, because the fields are read
    // only then. In each of them a single field is wrong: "mail.example.org:993", for example,
    // comes with a valid separate port, so the host text alone is refused.
    const Case cases[] = {
        {"gmail without an app password", {"gmail", false, "ann@gmail.com", "pw", "", "993", "465"}, gmail},
        {"outlook", {"outlook", false, "bob@outlook.com", "pw", "", "993", "587"},
         QStringLiteral("Microsoft sign-in is not configured in this build yet.")},
        {"yahoo without override", {"yahoo", false, "amy@yahoo.com", "pw", "", "993", "465"}, yahoo},
        {"invalid address", {"zoho", false, "ann@", "pw", "", "993", "465"}, std::nullopt},
        {"empty password", {"zoho", false, "ann@zoho.com", "", "", "993", "465"}, std::nullopt},
        {"port 0", {"other", true, "ann@example.org", "pw", "mail.example.org", "0", "465"}, kHostsAndPorts},
        {"port 65536", {"other", true, "ann@example.org", "pw", "mail.example.org", "993", "65536"}, kHostsAndPorts},
        {"port abc", {"other", true, "ann@example.org", "pw", "mail.example.org", "abc", "465"}, kHostsAndPorts},
        {"empty port", {"other", true, "ann@example.org", "pw", "mail.example.org", "993", ""}, kHostsAndPorts},
        {"host with a scheme", {"other", true, "ann@example.org", "pw", "https://mail.example.org", "993", "465"},
         kHostsAndPorts},
        {"host with a port", {"other", true, "ann@example.org", "pw", "mail.example.org:993", "993", "465"},
         kHostsAndPorts},
        {"no host", {"other", true, "ann@example.org", "pw", "", "993", "465"}, kHostsAndPorts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = formWith(c.input);
        const qsizetype bars = ui.count(Kind::snackBar);
        runTask(page->_submit());
        EXPECT_EQ(page->state().error, c.error);
        // An address or password problem goes to the snack bar and leaves the error empty. All
        // other refusals set the error and show no snack bar.
        EXPECT_EQ(ui.count(Kind::snackBar), bars + (c.error ? 0 : 1));
        if (!c.error)
            EXPECT_EQ(ui.snackBarTexts().back(), kEnterAddressAndPassword);
        EXPECT_FALSE(page->state().busy);
    }
    EXPECT_TRUE(verified.isEmpty());
}

// Compares the whole account handed to verification with the one the form should produce, then
// checks that the page passes on the account verification returns and not the one it sent.
TEST_F(AddAccountControllerTest, SubmitVerifiesTheAccountTheFormDescribes)
{
    struct Case {
        const char* name;
        FormInput input;
        MailAccount expected;
    };
    // Addresses and hosts lose their outer blanks, and 1 and 65535 are the outermost valid ports.
    // A password of three blanks counts as a password and is sent unchanged. With the override
    // off, a bad host or port in the hidden fields does no harm, since the preset's servers are
    // used. Blanks inside a password depend on the provider: Zoho keeps "ab cd", while AOL, which
    // takes app passwords, turns "abcd efgh" into "abcdefgh".
    const Case cases[] = {
        {"ports at both ends", {"other", true, " ann@example.org", "pw", " mail.example.org ", "1", "65535"},
         customAccount(QStringLiteral("ann@example.org"), QStringLiteral("mail.example.org"), 1,
                       QStringLiteral("smtp.example.org"), 65535, false)},
        {"blanks are a password", {"other", true, " ann@example.org", "   ", "mail.example.org", "993", "465"},
         MailAccount({.email = QStringLiteral("ann@example.org"), .password = QStringLiteral("   "),
                      .imapHost = QStringLiteral("mail.example.org"), .smtpHost = QStringLiteral("smtp.example.org"),
                      .useCustomServer = true})},
        {"override off ignores the fields", {"zoho", false, " ann@example.org", "ab cd", "not a host", "abc", ""},
         MailAccount({.email = QStringLiteral("ann@example.org"), .password = QStringLiteral("ab cd"),
                      .imapHost = QStringLiteral("imap.zoho.com"), .smtpHost = QStringLiteral("smtp.zoho.com"),
                      .useCustomServer = true})},
        {"app password blanks go", {"aol", false, " ann@example.org", "abcd efgh", "", "", ""},
         MailAccount({.email = QStringLiteral("ann@example.org"), .password = QStringLiteral("abcdefgh"),
                      .imapHost = QStringLiteral("imap.aol.com"), .smtpHost = QStringLiteral("smtp.aol.com"),
                      .useCustomServer = true})},
        {"the default server", {"rudodizo", false, " ann@example.org", "pw", "", "", ""},
         MailAccount({.email = QStringLiteral("ann@example.org"), .password = QStringLiteral("pw"),
                      .imapHost = QStringLiteral("mail.rudodizo.test"), .smtpHost = QStringLiteral("mail.rudodizo.test")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = formWith(c.input);
        const qsizetype before = verified.size();
        // Left unfinished on purpose. The page is now waiting for verification, which is the only
        // time the busy state, the overlay and the changed button label can be seen.
        QCoro::Task<void> submitting = page->_submit();
        ASSERT_EQ(verified.size(), before + 1);
        EXPECT_EQ(verified.back(), c.expected);
        EXPECT_TRUE(page->state().busy);
        EXPECT_TRUE(page->overlayBusy());
        EXPECT_EQ(page->overlayMessage(), QStringLiteral("Checking your secure mail connection\u2026"));
        EXPECT_EQ(page->form().verifyLabel, QStringLiteral("Testing secure connection\u2026"));
        // Verification with a password carries no token, and it checks sending as well as reading
        // mail.
        EXPECT_FALSE(verifyOptions.back().oauthAccessToken.has_value());
        EXPECT_TRUE(verifyOptions.back().verifySmtp);
        // What verify returned is the result.
        const MailAccount returned(MailAccount::Fields{.email = QStringLiteral("ann@example.org"), .displayName = QStringLiteral("verified")});
        // The answer has a display name that the form cannot supply, so finding it in the result
        // proves that the returned account is the one reported.
        verifyAnswers.answer(verifyAnswers.count() - 1, returned);
        runTask(std::move(submitting));
        ASSERT_FALSE(results.isEmpty());
        EXPECT_EQ(results.back(), returned);
        EXPECT_TRUE(page->state().completed);
    }
    EXPECT_TRUE(memory->values.isEmpty());  // a password account stores nothing
}

// After a refusal the user should be able to correct the password and try again, so everything
// typed stays. The second half checks that a late answer does not reach a page that has been
// disposed of or destroyed.
TEST_F(AddAccountControllerTest, AFailedVerificationKeepsTheFormAndRecordsIt)
{
    auto page = make();
    page->chooseAdvancedSetup();
    page->setEmail(QStringLiteral("ann@example.org"));
    page->setPassword(QStringLiteral("wrong"));
    page->setImapHost(QStringLiteral("mail.example.org"));
    page->setSmtpHost(QStringLiteral("mail.example.org"));
    const auto failure = std::make_exception_ptr(MailConnectionException(QStringLiteral("The sentence to show.")));
    verifyAnswers.failNext(failure);
    runTask(page->_submit());
    // The message of a MailConnectionException is shown to the user word for word.
    EXPECT_EQ(page->state().error, QStringLiteral("The sentence to show."));
    EXPECT_FALSE(page->state().busy);
    EXPECT_TRUE(results.isEmpty());
    EXPECT_EQ(page->state().password, QStringLiteral("wrong"));
    EXPECT_EQ(page->form().errorHelp, providerConnectionHelp(QStringLiteral("other")));
    EXPECT_EQ(page->form().errorTitle, QStringLiteral("Connection could not be verified"));
    // A failed connection leaves exactly one diagnostic event.
    EXPECT_EQ(events(), QStringList{"account_connect"});

    // A page gone while verify runs takes nothing back.
    QCoro::Task<void> submitting = page->_submit();
    page->dispose();
    verifyAnswers.fail(verifyAnswers.count() - 1, failure);
    runTask(std::move(submitting));
    // The new attempt cleared the first error when it began. The value is still empty because the
    // late failure was not written to the disposed page; otherwise the same sentence would be
    // back.
    EXPECT_EQ(page->state().error, std::nullopt);
    EXPECT_TRUE(page->state().busy);

    // Nor does one destroyed while it waits.
    auto destroyed = make();
    destroyed->chooseAdvancedSetup();
    destroyed->setEmail(QStringLiteral("ann@example.org"));
    destroyed->setPassword(QStringLiteral("pw"));
    destroyed->setImapHost(QStringLiteral("mail.example.org"));
    destroyed->setSmtpHost(QStringLiteral("mail.example.org"));
    submitting = destroyed->_submit();
    // The page is freed while its own task is suspended inside verification. When the answer
    // arrives, the task has to find out that the page is gone before it touches any member.
    destroyed.reset();
    verifyAnswers.answer(verifyAnswers.count() - 1, MailAccount());
    runTask(std::move(submitting));
    EXPECT_TRUE(results.isEmpty());
}

// The home screen keeps the verified account before the page closes: when it
// cannot (or the session store cannot), the form stays as typed and says that
// secure storage could not be used; the next try closes the page.
TEST_F(AddAccountControllerTest, AnAccountThatCannotBeKeptKeepsTheFormAsTyped)
{
    const QString refused = QStringLiteral("The sentence the keeper gives.");
    QList<MailAccount> keptAccounts;
    // Set to make the next keep fail. It works once, so the attempt after it succeeds without
    // being reset.
    std::exception_ptr keepFailure;
    AddAccountServices given = services();
    // The lambda refers to the locals above. They are declared before any page that uses it and
    // are therefore destroyed after those pages.
    given.keep = [&](MailAccount account) -> QCoro::Task<void> {
        // The exchange empties the variable before throwing. As this is a coroutine, the exception
        // is stored in the task and comes out where the page awaits it, not at the call.
        if (keepFailure)
            std::rethrow_exception(std::exchange(keepFailure, nullptr));
        keptAccounts.append(account);
        co_return;
    };
    // The pages here need the services with the keeper above, so they are built directly and their
    // completed signal is connected by hand to fill results.
    const auto page = [&] {
        auto controller = std::make_unique<AddAccountPageController>(std::nullopt, &ui, given);
        QObject::connect(controller.get(), &AddAccountPageController::completed,
                         [this](const MailAccount& account) { results.append(account); });
        return controller;
    };

    // The password road.
    auto form = page();
    form->chooseAdvancedSetup();
    form->setEmail(QStringLiteral("ann@example.org"));
    form->setPassword(QStringLiteral("typed secret"));
    form->setImapHost(QStringLiteral("mail.example.org"));
    form->setSmtpHost(QStringLiteral("smtp.example.org"));
    form->setSmtpPort(QStringLiteral("587"));
    // A copy taken before submitting, to compare the fields with after the failure.
    const AddAccountPageController::State typed = form->state();
    const MailAccount returned(MailAccount::Fields{.email = QStringLiteral("ann@example.org"),
                                                   .displayName = QStringLiteral("verified")});
    keepFailure = std::make_exception_ptr(MailConnectionException(refused));
    // Verification succeeds, so the only thing that can go wrong in this attempt is keeping the
    // account.
    verifyAnswers.answerNext(returned);
    runTask(form->_submit());
    EXPECT_EQ(form->state().error, refused);
    // The title differs from the one for a failed connection, because the mail servers accepted
    // the account and the trouble lies on this device.
    EXPECT_EQ(form->form().errorTitle, QStringLiteral("The account could not be saved"));
    EXPECT_TRUE(form->form().errorHelp.isEmpty()) << "no advice about the connection";
    EXPECT_FALSE(form->state().busy);
    EXPECT_FALSE(form->state().completed);
    EXPECT_FALSE(form->showsEmailStep());
    EXPECT_EQ(form->state().email, typed.email);
    EXPECT_EQ(form->state().password, typed.password);
    EXPECT_EQ(form->state().imapHost, typed.imapHost);
    EXPECT_EQ(form->state().smtpHost, typed.smtpHost);
    EXPECT_EQ(form->state().smtpPort, typed.smtpPort);
    EXPECT_EQ(form->state().providerId, typed.providerId);
    EXPECT_TRUE(results.isEmpty());
    EXPECT_TRUE(keptAccounts.isEmpty());
    EXPECT_TRUE(events().isEmpty()) << "nothing failed to connect";
    // Nothing is typed again for the second attempt; it works with what the form kept. The queued
    // verification answer was used up by the first attempt, so a new one is needed.
    verifyAnswers.answerNext(returned);
    runTask(form->_submit());
    EXPECT_EQ(keptAccounts, QList<MailAccount>{returned});
    EXPECT_EQ(results, QList<MailAccount>{returned});

    // The sign-in road: the session store, then the keeper.
    struct Case {
        const char* what;
        std::function<void()> fail;
        QString error;
    };
    // The two rows fail at consecutive steps. In the first the session cannot be written, and in
    // the second that write succeeds and the keeper refuses, so a session already stored has to be
    // removed again.
    const QList<Case> cases{
        {"the session cannot be stored",
         [&] {
             // Counting from the writes made so far hits the next write, however many came before
             // it.
             store->failOn(Op::write, store->count(Op::write) + 1,
                           std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::keyringLocked,
                                                                 QStringLiteral("locked"))));
         },
         secureStorageSaveFailureText(SecureStorageProblem::keyringLocked)},
        {"the account cannot be kept", [&] { keepFailure = std::make_exception_ptr(MailConnectionException(refused)); },
         refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The password road above left one result, which would hide whether this row added any.
        results.clear();
        auto signingIn = page();
        // The failure is armed after the page exists and before the road starts, so it meets the
        // first write or keep of this sign-in.
        c.fail();
        signIn.answers.answerNext(sessionFor(QStringLiteral("gmail"), QStringLiteral("ann@gmail.com")));
        verifyAnswers.answerNext(MailAccount({.email = QStringLiteral("ann@gmail.com"), .useOAuth2 = true}));
        runTask(continueWith(*signingIn, QStringLiteral("ann@gmail.com")));
        // Waits until the page has left its busy state, because the error and its title are meant
        // to be read after the whole road, including any clean-up it does, has ended.
        EXPECT_TRUE(until([&] { return !signingIn->state().busy; }));
        EXPECT_EQ(signingIn->state().error, c.error);
        EXPECT_EQ(signingIn->form().errorTitle, QStringLiteral("The account could not be saved"));
        EXPECT_TRUE(signingIn->form().errorHelp.isEmpty());
        EXPECT_EQ(signingIn->state().email, QStringLiteral("ann@gmail.com"));
        EXPECT_FALSE(signingIn->showsEmailStep());
        EXPECT_TRUE(results.isEmpty());
        // Nobody keeps the account, so no session stays behind for it.
        EXPECT_TRUE(until([&] { return !storedSession(QStringLiteral("ann@gmail.com")); }));
    }
}

// Small actions of the form that need no server: the STARTTLS switch, the suggested host name, the
// Google password switch and the help links.
TEST_F(AddAccountControllerTest, FormSwitchesAndHelpers)
{
    auto page = make();
    page->chooseAdvancedSetup();
    // STARTTLS moves only the two standard ports.
    for (const auto& [typed, on, expected] :
         {std::tuple{"465", true, "587"}, {"587", false, "465"}, {" 465 ", true, "587"}, {"2525", true, "2525"},
          {"2525", false, "2525"}}) {
        // The port is typed before the switch is set, because the switch is what may rewrite it.
        // The typed 465 becomes 587 when STARTTLS goes on and 587 becomes 465 when it goes off,
        // also with blanks around the number. A custom port such as 2525 stays whichever way the
        // switch goes.
        page->setSmtpPort(QString::fromLatin1(typed));
        page->setSmtpStartTls(on);
        EXPECT_EQ(page->state().smtpPort, QString::fromLatin1(expected)) << typed;
        EXPECT_EQ(page->state().smtpStartTls, on);
    }
    // Suggest mail hostname: nothing for an invalid address.
    page->_choosePreset(QStringLiteral("zoho"));
    // There is no domain to build a host name from, so the preset's servers stay in use and the
    // manual fields stay off.
    page->setEmail(QStringLiteral("ann"));
    page->suggestMailHostname();
    EXPECT_FALSE(page->state().manualOverride);
    page->setEmail(QStringLiteral("Ann@Example.ORG"));
    page->suggestMailHostname();
    EXPECT_TRUE(page->state().manualOverride);
    EXPECT_EQ(page->state().imapHost, QStringLiteral("mail.example.org"));
    EXPECT_EQ(page->state().smtpHost, QStringLiteral("mail.example.org"));

    // The Google app-password switch clears the password each way.
    page->_choosePreset(QStringLiteral("gmail"));
    page->setUseGoogleAppPassword(true);
    page->setPassword(QStringLiteral("abcd efgh"));
    page->setUseGoogleAppPassword(false);
    EXPECT_TRUE(page->state().password.isEmpty());

    // Help links: https with a host only; a failed open is told.
    for (const auto& [url, openable] : {std::pair{"https://help.example.com/imap", true}, {"", false},
                                         {"http://help.example.com/", false}, {"https:///path", false},
                                         {"javascript:alert(1)", false}, {"file:///etc/passwd", false}}) {
        EXPECT_EQ(AddAccountPageController::isOpenableHelpUrl(QString::fromLatin1(url)), openable) << url;
    }
    page->_choosePreset(QStringLiteral("gmail"));  // Gmail has no help page
    runTask(page->_openOfficialProviderHelp());
    EXPECT_TRUE(opened.isEmpty());
    page->_choosePreset(QStringLiteral("yahoo"));
    runTask(page->_openOfficialProviderHelp());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.back(), QUrl(QStringLiteral("https://developer.yahoo.com/sign-in-with-yahoo/")));
    // From here on the browser double reports that it could not open the page.
    browserOpens = false;
    runTask(page->_openOfficialProviderHelp());
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Could not open the official provider guide.")});
    runTask(page->openGoogleSignInHelp());  // its result is not reported
    EXPECT_EQ(opened.back(), QUrl(AddAccountPageController::googleSignInHelpUrl()));
    // The count is still the one from Yahoo's guide, so the failed Google help page added no
    // message, although the line above shows that it was tried.
    EXPECT_EQ(ui.count(Kind::snackBar), 1);
}

// --- provider sign-in

TEST_F(AddAccountControllerTest, GoogleSignInVerifiesTheMailboxThenStoresTheSession)
{
    auto page = make();
    watchMessages(*page);
    // The typed address has blanks and capitals so that the steps below can tell it from the one
    // in the session.
    QCoro::Task<void> continuing = continueWith(*page, QStringLiteral(" Ann@Gmail.com "));
    // The sign-in is not necessarily requested before continueWith returns, so the test lets the
    // event loop run until the call shows up.
    ASSERT_TRUE(until([&] { return signIn.calls.size() == 1; }));
    EXPECT_EQ(signIn.calls[0].providerId, QStringLiteral("gmail"));
    EXPECT_EQ(signIn.calls[0].hint, QStringLiteral("Ann@Gmail.com"));
    EXPECT_TRUE(page->state().busy);
    // Only Yahoo's sign-in has a cancel button on the overlay.
    EXPECT_FALSE(page->overlayOffersCancel());
    EXPECT_FALSE(continuing.isReady());  // Continue waits for the road

    signIn.answers.answer(0, sessionFor(QStringLiteral("gmail"), QStringLiteral("ann@gmail.com")));
    ASSERT_TRUE(until([&] { return verified.size() == 1; }));
    EXPECT_EQ(verified[0], MailAccount({.email = QStringLiteral("ann@gmail.com"),
                                        .imapHost = QStringLiteral("imap.gmail.com"),
                                        .smtpHost = QStringLiteral("smtp.gmail.com"),
                                        .useCustomServer = true,
                                        .customSmtpPort = 465,
                                        .useOAuth2 = true}));
    EXPECT_EQ(verifyOptions[0].oauthAccessToken, QStringLiteral("access-token-1"));
    EXPECT_TRUE(verifyOptions[0].verifySmtp);
    EXPECT_FALSE(verifyOptions[0].onMicrosoftImapPhase);
    // Storing comes after verification, so a mailbox that refuses access leaves no session behind.
    EXPECT_FALSE(storedSession(QStringLiteral("ann@gmail.com")));  // nothing before the mailbox answered

    // Starts from the account that was sent and adds a name, so that the result can be recognised
    // as verification's answer.
    MailAccount::Fields returned = verified[0].fields();
    returned.displayName = QStringLiteral("from verify");
    verifyAnswers.answer(0, MailAccount(returned));
    runTask(std::move(continuing));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0], MailAccount(returned));
    const std::optional<QString> stored = storedSession(QStringLiteral("ann@gmail.com"));
    ASSERT_TRUE(stored);
    // The stored text is parsed before it is compared, so the layout of the JSON does not matter.
    EXPECT_EQ(OAuthSession::fromJson(parseJson(*stored)), sessionFor(QStringLiteral("gmail"), QStringLiteral("ann@gmail.com")));
    EXPECT_EQ(messages(), (QStringList{QStringLiteral("Waiting for Google sign-in\u2026"),
                                       QStringLiteral("Sign-in received. Checking mailbox access\u2026"),
                                       QStringLiteral("Connecting your mailbox securely\u2026"),
                                       QStringLiteral("Preparing your inbox\u2026")}));
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
    EXPECT_TRUE(events().isEmpty());
}

// Google can be asked without an address. The session then names no account either, so the page
// has to find the owner of the token before it knows which mailbox to verify and under which key
// to store the session.
TEST_F(AddAccountControllerTest, GoogleWithoutAnAddressTakesTheAccountChosenInTheBrowser)
{
    auto page = make();
    page->chooseAdvancedSetup();
    page->chooseProviderFromMenu(QStringLiteral("gmail"));
    // When sign-in is available it is the only road on Gmail's form: there is no password block
    // and no verify button.
    ASSERT_EQ(page->form().signInButton, QStringLiteral("Sign in with Google"));
    EXPECT_FALSE(page->form().verifyButton);
    EXPECT_FALSE(page->form().passwordBlock);
    // The three answers are used in turn: the session without an address, the address belonging to
    // tok-2, and the verified account.
    signIn.answers.answerNext(sessionFor(QStringLiteral("gmail"), std::nullopt, QStringLiteral("tok-2")));
    identityAnswers.answerNext(QStringLiteral("zed@gmail.com"));
    verifyAnswers.answerNext(MailAccount({.email = QStringLiteral("zed@gmail.com")}));
    runTask(page->_connectWithProviderMfa());
    EXPECT_EQ(signIn.calls[0].hint, QString());
    EXPECT_EQ(identityTokens, QStringList{QStringLiteral("tok-2")});
    EXPECT_EQ(verified[0].email(), QStringLiteral("zed@gmail.com"));
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(storedSession(QStringLiteral("zed@gmail.com")));
}

TEST_F(AddAccountControllerTest, MicrosoftSignInReturnsAGraphAccountAndTellsAboutOutgoingMail)
{
    auto page = make();
    signIn.answers.answerNext(sessionFor(QStringLiteral("outlook"), QStringLiteral("bob@contoso.com")));
    verifyAnswers.answerNext(MailAccount({.email = QStringLiteral("bob@contoso.com"), .useOAuth2 = true,
                                          .oauthTransport = MailAccount::graphTransport()}));
    runTask(continueWith(*page, QStringLiteral("Bob@Outlook.com")));
    ASSERT_EQ(verified.size(), 1);
    EXPECT_EQ(verified[0].oauthTransport(), MailAccount::graphTransport());
    EXPECT_TRUE(verified[0].password().isEmpty());
    // The preset's SMTP settings are kept on the account even though its transport is Graph.
    EXPECT_EQ(verified[0].customSmtpPort(), 587);
    EXPECT_TRUE(verified[0].smtpStartTls());
    // Sending is not tested for Microsoft during set-up. That is the reason for the snack bar
    // below, which tells the user that it will be checked at the first sent message.
    EXPECT_FALSE(verifyOptions[0].verifySmtp);
    // Only Microsoft's road passes this callback; the Google test expects it to be absent. It lets
    // a later failure name the phase that was reached.
    EXPECT_TRUE(verifyOptions[0].onMicrosoftImapPhase);
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(storedSession(QStringLiteral("bob@contoso.com")));
    const auto bars = ui.callsOf(Kind::snackBar);
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars[0].snackBar.text,
              QStringLiteral("Microsoft inbox connected. Outgoing mail access will be checked when you first send."));
    EXPECT_EQ(bars[0].snackBar.duration, 7s);
}

// Both kinds of refusal happen before the provider is contacted. Google is left out of the address
// check because it may start without one.
TEST_F(AddAccountControllerTest, SignInNeedsAnAddressForMicrosoftAndYahooAndARegisteredClient)
{
    useSignInClients({.yahoo = true});
    for (const char* provider : {"outlook", "yahoo"}) {
        // An empty field and an incomplete address are refused with the same text.
        for (const char* typed : {"", "bob@"}) {
            auto page = make();
            page->chooseAdvancedSetup();
            page->_choosePreset(QString::fromLatin1(provider));
            page->setEmail(QString::fromLatin1(typed));
            runTask(page->_connectWithProviderMfa());
            const QString word = QString::fromLatin1(provider) == QStringLiteral("outlook") ? QStringLiteral("Microsoft")
                                                                                            : QStringLiteral("Yahoo");
            EXPECT_EQ(page->state().error,
                      QStringLiteral("Enter your ") + word + QStringLiteral(" mailbox address, then continue securely."));
            EXPECT_FALSE(page->state().busy);
        }
    }
    useSignInClients({.google = false});
    auto page = make();
    page->chooseAdvancedSetup();
    page->_choosePreset(QStringLiteral("gmail"));
    // Collected over every change, because a busy state that came and went during the call could
    // not be seen at the end.
    bool wasBusy = false;
    QObject::connect(page.get(), &AddAccountPageController::changed, [&] { wasBusy |= page->state().busy; });
    runTask(page->_connectWithProviderMfa());
    EXPECT_EQ(page->state().error,
              QStringLiteral("This release does not have a registered OAuth client for this provider and platform. Your "
                             "administrator must configure the official public client ID and redirect URI."));
    EXPECT_FALSE(wasBusy);
    // Covers the whole test: neither the missing addresses nor the missing client led to a sign-in
    // call.
    EXPECT_TRUE(signIn.calls.isEmpty());
}

// The text depends on the provider, on the type of the exception and on whether a session had been
// received when it was thrown. After each failure the page has to be idle again, with nothing
// stored, no result and one event in the diagnostics.
TEST_F(AddAccountControllerTest, EachSignInFailureHasItsOwnExplanation)
{
    useSignInClients({.yahoo = true});
    struct Case {
        const char* name;
        const char* provider;
        const char* typed;
        std::exception_ptr signInFailure;  // none: the sign-in succeeds with `signedIn`
        const char* signedIn;
        // Used in rows where the sign-in succeeded and the mailbox then refused. If both failures
        // are null, the page itself has to object to the account it was given.
        std::exception_ptr verifyFailure;
        QString text;
        const char* event;
    };
    // The general Google text, shown for failures that carry no explanation of their own, such as
    // a failed host lookup.
    const QString googleBefore = QStringLiteral(
        "Could not complete Google Desktop sign-in or mailbox verification. Check that this build includes the "
        "registered Desktop OAuth client credentials, consent and test-user access, and loopback callback. If sign-in "
        "completed, verify Gmail mail-scope approval and IMAP access.");
    // Kept in a variable because the row needs it twice: once to be thrown and once to work out
    // the expected text from the same exception.
    const auto graphRefusal = std::make_exception_ptr(MicrosoftGraphException(QStringLiteral("forbidden"), 403));
    // A wrong Google account can be noticed by the sign-in flow or by the page, and each has its
    // own sentence. A StateError thrown during sign-in is shown as it is. One thrown during
    // verification, such as "IMAP login rejected", is replaced by a text saying that sign-in
    // worked and mailbox access did not. A Google refusal without a stage is explained as one of
    // the "authorization" stage.
    const Case cases[] = {
        {"Google account other than typed (refused by the flow)", "gmail", "ann@gmail.com",
         std::make_exception_ptr(StateError(QStringLiteral("Choose the Google account matching the email entered."))),
         nullptr, nullptr, QStringLiteral("Choose the Google account matching the email entered."), "account_connect"},
        {"Google account other than typed (seen by the page)", "gmail", "ann@gmail.com", nullptr, "zed@gmail.com",
         nullptr, QStringLiteral("The Google account selected does not match the email entered."), "account_connect"},
        {"Google refusal", "gmail", "ann@gmail.com",
         std::make_exception_ptr(GoogleDesktopOAuthException(QStringLiteral("access_denied"))), nullptr, nullptr,
         googleDesktopOAuthStageExplanation(QStringLiteral("authorization"), QStringLiteral("access_denied")),
         "account_connect"},
        {"Google token exchange", "gmail", "ann@gmail.com",
         std::make_exception_ptr(GoogleDesktopOAuthException(QStringLiteral("invalid_grant"), QStringLiteral("token_exchange"))),
         nullptr, nullptr,
         googleDesktopOAuthStageExplanation(QStringLiteral("token_exchange"), QStringLiteral("invalid_grant")),
         "account_connect"},
        {"Google other failure", "gmail", "ann@gmail.com",
         std::make_exception_ptr(SocketException(QStringLiteral("Failed host lookup"))), nullptr, nullptr, googleBefore,
         "account_connect"},
        {"Gmail refuses the mailbox", "gmail", "ann@gmail.com", nullptr, "ann@gmail.com",
         std::make_exception_ptr(StateError(QStringLiteral("IMAP login rejected"))),
         QStringLiteral("Google sign-in succeeded, but Gmail rejected mailbox access during IMAP/SMTP verification. "
                        "Check Gmail IMAP access and whether the Google OAuth app is allowed to use the "
                        "https://mail.google.com/ scope."),
         "account_connect"},
        {"Yahoo account other than typed", "yahoo", "amy@yahoo.com",
         std::make_exception_ptr(StateError(QStringLiteral("Choose the Yahoo account matching the email entered."))),
         nullptr, nullptr, QStringLiteral("Choose the Yahoo account matching the email entered."), "account_connect"},
        {"Yahoo refusal", "yahoo", "amy@yahoo.com",
         std::make_exception_ptr(YahooDesktopOAuthException(QStringLiteral("access_denied"))), nullptr, nullptr,
         QStringLiteral("Yahoo sign-in could not be completed. Check the public app client, registered redirect, and "
                        "Yahoo approval for mail-r/mail-w. Safe diagnostic: access_denied."),
         "account_connect"},
        {"Yahoo browser never returned", "yahoo", "amy@yahoo.com",
         std::make_exception_ptr(TimeoutException(QStringLiteral("The browser did not return to the sign-in"), 180s)),
         nullptr, nullptr,
         QStringLiteral("Yahoo sign-in timed out before the browser returned to Quillet Pro. Reopen sign-in and approve "
                        "the mail access in the browser. If it happens again, check the registered redirect and allow "
                        "the browser to return to Quillet Pro."),
         "account_connect"},
        {"Yahoo mailbox refused", "yahoo", "amy@yahoo.com", nullptr, "amy@yahoo.com",
         std::make_exception_ptr(StateError(QStringLiteral("IMAP login rejected"))),
         QStringLiteral("Yahoo sign-in could not be completed. Check the public app client, registered redirect, and "
                        "Yahoo approval for mail-r/mail-w. Safe diagnostic: mailbox_verification_failed."),
         "account_connect"},
        {"Graph refuses the mailbox", "outlook", "bob@outlook.com", nullptr, "bob@outlook.com", graphRefusal,
         microsoftOAuthFailure(graphRefusal, std::nullopt, true, false), "account_connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The diagnostics outlast the page, so they are emptied for each row; the check at the end
        // expects exactly one event.
        runTask(MailDiagnostics::clear());
        auto page = make();
        page->chooseAdvancedSetup();
        page->_choosePreset(QString::fromLatin1(c.provider));
        page->setEmail(QString::fromLatin1(c.typed));
        if (c.signInFailure)
            signIn.answers.failNext(c.signInFailure);
        else
            signIn.answers.answerNext(sessionFor(QString::fromLatin1(c.provider), QString::fromLatin1(c.signedIn)));
        // Nothing is queued for the row where the page sees a different account. It has to refuse
        // before verification, or the task would wait without an answer.
        if (c.verifyFailure)
            verifyAnswers.failNext(c.verifyFailure);
        runTask(page->_connectWithProviderMfa());
        EXPECT_EQ(page->state().error, c.text);
        EXPECT_FALSE(page->state().busy);
        EXPECT_FALSE(page->state().yahooSignInActive);
        EXPECT_TRUE(results.isEmpty());
        EXPECT_TRUE(memory->values.isEmpty());  // no token is kept after a failure
        EXPECT_EQ(events(), QStringList{QString::fromLatin1(c.event)});
    }
}

// Verification of a Microsoft mailbox reports how far it has come. The last phase reported before
// a failure decides both the text and the name of the diagnostic event.
TEST_F(AddAccountControllerTest, MicrosoftFailuresNameTheLastMailboxPhase)
{
    auto page = make();
    page->setEmail(QStringLiteral("bob@outlook.com"));
    page->_choosePreset(QStringLiteral("outlook"));
    signIn.answers.answerNext(sessionFor(QStringLiteral("outlook"), QStringLiteral("bob@outlook.com")));
    // The road is left waiting in verification so that the test can report phases through the
    // callback the page passed in.
    QCoro::Task<void> road = page->_connectWithProviderMfa();
    ASSERT_TRUE(until([&] { return verified.size() == 1; }));
    // Two phases are reported and the second replaces the first, so a failure now counts as one of
    // listing folders.
    verifyOptions[0].onMicrosoftImapPhase(MicrosoftImapPhase::connecting);
    verifyOptions[0].onMicrosoftImapPhase(MicrosoftImapPhase::listingFolders);
    const auto failure = std::make_exception_ptr(SocketException(QStringLiteral("Connection reset")));
    verifyAnswers.fail(0, failure);
    runTask(std::move(road));
    EXPECT_EQ(page->state().error, microsoftOAuthFailure(failure, MicrosoftImapPhase::listingFolders, true, false));
    EXPECT_EQ(events(), QStringList{"ms_imap_list_folders"});
}

// The limit is the same for all three providers, but each explains it in its own words. No answer
// is ever given to the sign-in, so only the clock can end it.
TEST_F(AddAccountControllerTest, TheTimeLimitCancelsEveryProvidersSignIn)
{
    useSignInClients({.yahoo = true});
    struct Case {
        const char* provider;
        const char* typed;
        QString text;
    };
    // Gmail's row leaves the address empty, which is allowed for Google. The other two need one to
    // get as far as the sign-in.
    const Case cases[] = {
        {"gmail", "",
         QStringLiteral("Could not complete Google Desktop sign-in or mailbox verification. Check that this build "
                        "includes the registered Desktop OAuth client credentials, consent and test-user access, and "
                        "loopback callback. If sign-in completed, verify Gmail mail-scope approval and IMAP access.")},
        {"outlook", "bob@outlook.com",
         QStringLiteral("Microsoft sign-in did not return to Quillet Pro. Reopen sign-in and choose Continue in the "
                        "browser. If it happens again, check the app redirect registration and allow the browser to "
                        "return to Quillet Pro.")},
        {"yahoo", "amy@yahoo.com",
         QStringLiteral("Yahoo sign-in timed out before the browser returned to Quillet Pro. Reopen sign-in and approve "
                        "the mail access in the browser. If it happens again, check the registered redirect and allow "
                        "the browser to return to Quillet Pro.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        auto page = make();
        page->chooseAdvancedSetup();
        page->_choosePreset(QString::fromLatin1(c.provider));
        page->setEmail(QString::fromLatin1(c.typed));
        QCoro::Task<void> road = page->_connectWithProviderMfa();
        // Waits until the sign-in is really pending, so that the clock is not moved before the
        // page has started waiting for it.
        ASSERT_TRUE(until([&] { return !signIn.calls.isEmpty() && signIn.answers.isWaiting(signIn.answers.count() - 1); }));
        // A copy of the call, which keeps the cancellation object at hand after the road has
        // ended.
        const FakeSignIn::Call call = signIn.calls.back();
        ASSERT_TRUE(call.cancellation);
        // The limit is exactly 180 seconds: after 179 nothing has happened, and one more second
        // cancels the sign-in.
        time.advance(179s);
        EXPECT_FALSE(road.isReady());
        EXPECT_FALSE(call.cancellation->isCancelled());
        time.advance(1s);
        runTask(std::move(road));
        EXPECT_TRUE(call.cancellation->isCancelled());  // the flow's receiver closes
        EXPECT_EQ(page->state().error, c.text);
        EXPECT_FALSE(page->state().busy);
    }
}

// The same button press means something different at each stage, so every block starts a fresh
// page and stops its road at another point. The blocks share the fixture, and only the third one
// is allowed to produce a result.
TEST_F(AddAccountControllerTest, CancellingYahooAtEachPoint)
{
    useSignInClients({.yahoo = true});
    const QString cancelledText = QStringLiteral("Yahoo sign-in was cancelled.");
    // Gives a page with Yahoo chosen and an address entered, ready for the sign-in. The address
    // comes through the choice of a preset unchanged, so the order of the two calls is free.
    const auto yahooPage = [this] {
        auto page = make();
        page->setEmail(QStringLiteral("amy@yahoo.com"));
        page->_choosePreset(QStringLiteral("yahoo"));
        return page;
    };

    // While the browser is out: the button goes at once, the overlay stays
    // until the flow has ended, and no event is recorded.
    {
        auto page = yahooPage();
        QCoro::Task<void> road = page->_connectWithProviderMfa();
        // Cancelling is offered as soon as the road begins, before the sign-in has been called.
        EXPECT_TRUE(page->overlayOffersCancel());
        EXPECT_EQ(page->overlayMessage(), QStringLiteral("Waiting for Yahoo sign-in\u2026"));
        ASSERT_TRUE(until([&] { return signIn.calls.size() == 1; }));
        page->_cancelYahooOAuth();
        EXPECT_FALSE(page->overlayOffersCancel());
        EXPECT_EQ(page->overlayMessage(), QStringLiteral("Cancelling Yahoo sign-in\u2026"));
        runTask(std::move(road));
        EXPECT_EQ(page->state().error, cancelledText);
        EXPECT_FALSE(page->state().busy);
        EXPECT_TRUE(events().isEmpty());
    }
    // Before the browser opened: the flow starts already cancelled.
    {
        auto page = yahooPage();
        QCoro::Task<void> road = page->_connectWithProviderMfa();
        // There is no wait between the start and this press, so the flow has not been reached yet.
        // It is still called afterwards, and the token it receives is already cancelled.
        page->_cancelYahooOAuth();
        page->_cancelYahooOAuth();  // a second press does nothing
        runTask(std::move(road));
        EXPECT_EQ(page->state().error, cancelledText);
        EXPECT_TRUE(signIn.calls.back().cancellation->isCancelled());
    }
    // After the browser returned there is nothing left to cancel.
    {
        auto page = yahooPage();
        QCoro::Task<void> road = page->_connectWithProviderMfa();
        ASSERT_TRUE(until([&] { return signIn.answers.isWaiting(signIn.answers.count() - 1); }));
        signIn.answers.answer(signIn.answers.count() - 1, sessionFor(QStringLiteral("yahoo"), QStringLiteral("amy@yahoo.com")));
        // Neither of the cancelled roads above got as far as verification, so the first entry in
        // the list belongs to this block. That is also why its answer goes to index 0.
        ASSERT_TRUE(until([&] { return !verified.isEmpty(); }));
        EXPECT_FALSE(page->overlayOffersCancel());
        // The press is ignored: the message stays on connecting and the account is completed as
        // usual.
        page->_cancelYahooOAuth();
        EXPECT_EQ(page->overlayMessage(), QStringLiteral("Connecting your mailbox securely\u2026"));
        verifyAnswers.answer(0, verified[0]);
        runTask(std::move(road));
        EXPECT_EQ(results.size(), 1);
        EXPECT_TRUE(storedSession(QStringLiteral("amy@yahoo.com")));
    }
    // Leaving the page cancels a waiting sign-in of any provider and shows nothing.
    for (const char* provider : {"yahoo", "gmail"}) {
        auto page = make();
        page->setEmail(QStringLiteral("amy@yahoo.com"));
        page->_choosePreset(QString::fromLatin1(provider));
        QCoro::Task<void> road = page->_connectWithProviderMfa();
        ASSERT_TRUE(until([&] { return signIn.answers.isWaiting(signIn.answers.count() - 1); }));
        // Copied before the page is destroyed, so the token can be examined afterwards.
        const FakeSignIn::Call call = signIn.calls.back();
        // The task is still suspended in the sign-in when its page is freed. It must end without
        // using the page.
        page.reset();
        EXPECT_TRUE(call.cancellation->isCancelled()) << provider;
        runTask(std::move(road));
    }
    // The one result is that of the third block; the pages that were left have added none.
    EXPECT_EQ(results.size(), 1);
}

// The page goes away while its session is being written, when it is too late to stop the write.
// Afterwards the store has to look as it did before the sign-in: empty if there was no session, or
// holding the earlier one if there was.
TEST_F(AddAccountControllerTest, ASessionSavedForAPageThatIsGoneDoesNotStay)
{
    const QString id = QStringLiteral("ann@gmail.com");
    for (const bool hadSession : {false, true}) {
        SCOPED_TRACE(hadSession ? "a session was stored before" : "no session before");
        memory->values.clear();
        const OAuthSession earlier = sessionFor(QStringLiteral("gmail"), id, QStringLiteral("earlier-token"));
        // Put straight into the memory behind the store, so that preparing the test does not count
        // as a write of its own.
        if (hadSession)
            memory->values.insert(OAuthMailAuth::storageKey(id), jsonText(earlier.toJson()));
        store->clearRules();
        // Stops the write halfway, which gives the test a definite moment between its start and
        // its end in which to dispose of the page.
        auto hold = store->holdWhen([](const FaultySecureStore::Call& call) { return call.operation == Op::write; });

        auto page = make();
        page->setEmail(id);
        page->_choosePreset(QStringLiteral("gmail"));
        signIn.answers.answerNext(sessionFor(QStringLiteral("gmail"), id, QStringLiteral("new-token")));
        verifyAnswers.answerNext(MailAccount({.email = id}));
        QCoro::Task<void> road = page->_connectWithProviderMfa();
        ASSERT_TRUE(until([&] { return hold->reached() == 1; }));
        page->dispose();
        // The rule goes before the held write is released. Otherwise a write that puts the earlier
        // session back would be held as well, and the clean-up could not finish.
        store->clearRules();
        hold->release();
        runTask(std::move(road));
        // The clean-up may go on in a spawned task after the road has ended, so the store is read
        // only when no such task is left.
        ASSERT_TRUE(until([&] { return runningSpawnedTasks() == 0; }));
        EXPECT_TRUE(results.isEmpty());
        const std::optional<QString> stored = storedSession(id);
        if (hadSession) {
            ASSERT_TRUE(stored);
            // The stored token must be the earlier one. Deleting the new session would not be
            // enough here, since the account that was already set up still needs its own.
            EXPECT_EQ(OAuthSession::fromJson(parseJson(*stored)), earlier);
        } else {
            EXPECT_FALSE(stored);
        }
    }
}

// The mailbox was verified but the session cannot be kept, so the account would be unusable later.
// The page reports the storage problem instead of a connection problem and completes nothing.
TEST_F(AddAccountControllerTest, AMicrosoftSessionThatCannotBeSavedIsReportedAndNothingReturns)
{
    store->failWhen([](const FaultySecureStore::Call& call) { return call.operation == Op::write; });
    auto page = make();
    signIn.answers.answerNext(sessionFor(QStringLiteral("outlook"), QStringLiteral("bob@contoso.com")));
    verifyAnswers.answerNext(MailAccount({.email = QStringLiteral("bob@contoso.com")}));
    runTask(continueWith(*page, QStringLiteral("bob@outlook.com")));
    // The last argument is true here and false in the failures of sign-in and verification above.
    // It selects the text about saving on this device.
    EXPECT_EQ(page->state().error,
              microsoftOAuthFailure(FaultySecureStore::defaultError(), std::nullopt, true, true));
    EXPECT_TRUE(page->state().error->contains(QStringLiteral("could not be saved on this device")));
    EXPECT_TRUE(results.isEmpty());
    // The message about the connected inbox belongs to success only, so it must not appear next to
    // the error.
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
    EXPECT_FALSE(page->state().busy);
}

// A provider card in edit mode signs in for the account being edited, even when the card belongs
// to another provider than the one its servers match.
TEST_F(AddAccountControllerTest, EditModeCardsSignInForTheEditedAccount)
{
    auto page = make(customAccount(QStringLiteral("ann@yahoo.com"), QStringLiteral("imap.mail.yahoo.com"), 993,
                                   QStringLiteral("smtp.mail.yahoo.com"), 465, false));
    EXPECT_EQ(page->state().providerId, QStringLiteral("yahoo"));
    signIn.answers.answerNext(sessionFor(QStringLiteral("gmail"), QStringLiteral("ann@yahoo.com")));
    verifyAnswers.answerNext(MailAccount({.email = QStringLiteral("ann@yahoo.com")}));
    // The call returns nothing that could be awaited, so the test waits for the result to appear.
    page->_quickConnect(QStringLiteral("gmail"));
    ASSERT_TRUE(until([&] { return results.size() == 1; }));
    EXPECT_EQ(page->state().email, QStringLiteral("ann@yahoo.com"));
    ASSERT_EQ(signIn.calls.size(), 1);
    // The edited address is passed along as the hint, so the provider is asked for that very
    // account.
    EXPECT_EQ(signIn.calls[0].hint, QStringLiteral("ann@yahoo.com"));

    // The default server's card chooses the preset and signs nothing in.
    auto second = make(customAccount(QStringLiteral("ann@example.org"), QStringLiteral("mail.example.org"), 993,
                                     QStringLiteral("mail.example.org"), 465, false));
    // This account was shown as "other" because its hosts match no preset. The card replaces them
    // with the default server's and turns the manual fields off.
    second->_quickConnect(QStringLiteral("rudodizo"));
    EXPECT_EQ(second->state().providerId, QStringLiteral("rudodizo"));
    EXPECT_FALSE(second->state().manualOverride);
    EXPECT_EQ(second->state().imapHost, QStringLiteral("mail.rudodizo.test"));
    // The one call is from the first page.
    EXPECT_EQ(signIn.calls.size(), 1);
}
