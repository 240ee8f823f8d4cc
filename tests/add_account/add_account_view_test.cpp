// The add-account page offscreen, found by object names: what the form shows
// for each provider and mode, and the progress overlay over it.

#include "tests/add_account/add_account_test_support.h"
#include "tests/support/wheel_notch.h"

#include "core/app_assets.h"
#include "ui/kit_motion.h"
#include "ui/kit_switch.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/account_connection_progress.h"
#include "widgets/add_account_page.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>

using namespace addaccounttest;

namespace {

// visibleKeys() walks this list from front to back, and the table below compares its result as an
// ordered list. Each row must therefore name its widgets in this order, and a key added here has
// to be added to every row where that widget is visible.
const QStringList kFormKeys = {
    "connect-provider-cards", "connect-email-summary", "provider-mfa-sign-in", "yahoo-oauth-card",
    "yahoo-oauth-sign-in", "yahoo-oauth-configuration-hint", "gmail-sign-in-guidance", "connect-password",
    "provider-password-guidance", "provider-app-password-help", "provider-oauth-configuration-hint",
    "provider-oauth-unavailable", "connect-more-section", "connect-google-app-password-alternative",
    "google-app-password-guidance", "connect-find-settings", "connect-advanced-toggle", "connect-manual-servers",
    "connect-automatic-settings", "connect-error-box", "connect-server-summary", "connect-verify",
};

// Sends the events straight to the widget without hit testing, so even a covered widget would
// receive them; the caller has to choose the one a real pointer would reach. The button state of a
// mouse event is the state after it, hence LeftButton for the press and NoButton for the release.
void click(QWidget* widget, QPoint at)
{
    const QPointF local(at);
    QMouseEvent press(QEvent::MouseButtonPress, local, widget->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, widget->mapToGlobal(local), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// Delivers a press and a release directly to the widget, whether or not it has focus. Event
// filters still see them, and a key press the widget does not accept travels on to its parents, so
// Escape sent to a line edit can reach the page. Line edits insert `text`, not the key code, so
// plain typing can pass code 0.
void key(QWidget* widget, int code, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &release);
}

// Puts a page stack in an offscreen window with a home page at the bottom. open() pushes an
// add-account page backed by the base fixture's scripted services and keeps the unfinished push in
// `pushed`; tests then drive widgets or the controller, and read the outcome from `pushed` or
// `results`.
class AddAccountViewTest : public AddAccountFixture {
protected:
    void SetUp() override
    {
        AddAccountFixture::SetUp();
        // Data directory, motion scale and theme are set before the first widget is created, so
        // the window and its pages are built under them.
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
        KitTheme::instance().apply(MailAppearance{});
        window = std::make_unique<QWidget>();
        window->resize(900, 760);
        // A child of the window, so window.reset() frees it together with the pages. No layout
        // ties the two together here, which is why both are given a size.
        layers = new KitWindowLayers(window.get());
        layers->resize(900, 760);
        auto* home = new KitPage;
        home->setObjectName(QStringLiteral("home"));
        // The root page gives an opened add-account page something to return to when it is popped.
        layers->pages()->setRoot(home);
        window->show();
        QApplication::processEvents();
    }
    void TearDown() override
    {
        // The window goes first because its page holds a pointer to `ui` and uses the base
        // fixture's services, which must still exist while the page is destroyed.
        window.reset();
        QApplication::processEvents();
        AddAccountFixture::TearDown();
    }

    // Opens the page on the stack; the push completes when it closes.
    AddAccountPage* open(std::optional<MailAccount> account = std::nullopt)
    {
        // Each call asks services() again, so useSignInClients() has to be called before open() to
        // affect the page.
        auto* page = new AddAccountPage(std::move(account), &ui, services());
        QObject::connect(page->controller(), &AddAccountPageController::completed,
                         [this](const MailAccount& account) { results.append(account); });
        // The task is stored, not awaited, because it finishes only when the page closes. Opening
        // another page replaces it, so a test that wants the result has to take it first.
        pushed = std::make_unique<QCoro::Task<std::any>>(layers->pages()->push(page));
        QApplication::processEvents();
        return page;
    }
    template <class T = QWidget>
    T* find(QWidget* page, const QString& key)
    {
        // Searches the whole tree below the page by object name. The result is null when no such
        // widget exists or it is not a T, so a caller that dereferences it relies on the widget
        // being there.
        return page->findChild<T*>(key);
    }
    QStringList visibleKeys(QWidget* page)
    {
        QStringList shown;
        for (const QString& key : kFormKeys) {
            QWidget* widget = find(page, key);
            // isVisibleTo() asks whether the widget would show if the page did, so the answer
            // depends on hidden flags between the two and not on the window. A widget that was
            // never built counts as hidden, just like one that is hidden.
            if (widget && widget->isVisibleTo(page))
                shown.append(key);
        }
        return shown;
    }

    std::unique_ptr<QWidget> window;
    KitWindowLayers* layers = nullptr;
    // Finishes with the account when the page closes after a verification, and with an empty
    // std::any when the person goes back.
    std::unique_ptr<QCoro::Task<std::any>> pushed;
};

}  // namespace

TEST_F(AddAccountViewTest, WhatTheFormShowsForEachProviderAndMode)
{
    // In the edit rows `provider` is null and the three flags after it are not applied: the form's
    // state then follows from `account` alone. The flags are still filled in to describe what the
    // row shows.
    struct Case {
        const char* name;
        std::optional<MailAccount> account;  // edit mode
        SignInClients clients;
        const char* provider;
        bool moreOptions;
        bool override;
        bool appPassword;
        QStringList shown;
        // Compared even when the password field is hidden. "Gmail with sign-in", for instance,
        // expects "App password" although connect-password is not among its visible widgets.
        const char* passwordLabel;
        bool advancedEnabled;
    };
    // No server fields here, so editing this account shows the server summary; the next one names
    // its own hosts and opens the manual server fields instead.
    const MailAccount plain({.email = QStringLiteral("ann@example.com"), .password = QStringLiteral("pw")});
    const MailAccount custom({.email = QStringLiteral("ann@example.org"), .password = QStringLiteral("pw"),
                              .imapHost = QStringLiteral("mail.example.org"), .smtpHost = QStringLiteral("mail.example.org"),
                              .useCustomServer = true});
    // An empty SignInClients means Google and Microsoft sign-in are available and Yahoo's is not.
    // Rows that need something else flip one field: `.google = false` swaps Gmail's sign-in button
    // for the configuration hint, and `.yahoo = true` swaps Yahoo's hint for the button.
    const Case cases[] = {
        {"Gmail with sign-in", {}, {}, "gmail", false, false, false,
         {"connect-email-summary", "provider-mfa-sign-in", "gmail-sign-in-guidance"}, "App password", true},
        {"Gmail app password", {}, {}, "gmail", true, false, true,
         {"connect-email-summary", "provider-mfa-sign-in", "gmail-sign-in-guidance", "connect-password",
          "connect-more-section", "connect-google-app-password-alternative", "google-app-password-guidance",
          "connect-advanced-toggle", "connect-automatic-settings", "connect-server-summary", "connect-verify"},
         "App password", true},
        {"Gmail without sign-in", {}, {.google = false}, "gmail", false, false, false,
         {"connect-email-summary", "gmail-sign-in-guidance", "provider-oauth-configuration-hint"}, "App password", true},
        {"Outlook with sign-in", {}, {}, "outlook", false, false, false,
         {"connect-email-summary", "provider-mfa-sign-in"}, "Email password", true},
        {"Outlook without sign-in", {}, {.microsoft = false}, "outlook", false, false, false,
         {"connect-email-summary", "provider-oauth-unavailable"}, "Email password", true},
        {"Yahoo without sign-in", {}, {}, "yahoo", false, false, false,
         {"connect-email-summary", "yahoo-oauth-card", "yahoo-oauth-configuration-hint", "connect-verify"},
         "Yahoo app password", true},
        {"Yahoo with sign-in", {}, {.yahoo = true}, "yahoo", false, false, false,
         {"connect-email-summary", "yahoo-oauth-card", "yahoo-oauth-sign-in", "connect-verify"}, "Yahoo app password",
         true},
        {"Yahoo app password", {}, {}, "yahoo", true, true, false,
         {"connect-email-summary", "connect-password", "provider-password-guidance", "provider-app-password-help",
          "connect-more-section", "connect-advanced-toggle", "connect-manual-servers", "connect-verify"},
         "Yahoo app password", true},
        {"mail.com", {}, {}, "mailcom", false, false, false,
         {"connect-email-summary", "connect-password", "provider-password-guidance", "provider-app-password-help",
          "connect-server-summary", "connect-verify"},
         "mail.com password or app-specific password", true},
        {"other", {}, {}, "other", true, true, false,
         {"connect-email-summary", "connect-password", "connect-more-section", "connect-find-settings",
          "connect-advanced-toggle", "connect-manual-servers", "connect-verify"},
         "Email password", false},
        {"zoho, more options open", {}, {}, "zoho", true, false, false,
         {"connect-email-summary", "connect-password", "connect-more-section", "connect-advanced-toggle",
          "connect-automatic-settings", "connect-server-summary", "connect-verify"},
         "App password", true},
        {"edit, default server", plain, {}, nullptr, false, false, false,
         {"connect-provider-cards", "connect-password", "connect-server-summary", "connect-verify"}, "Email password",
         true},
        {"edit, custom server", custom, {}, nullptr, true, true, false,
         {"connect-provider-cards", "connect-password", "connect-more-section", "connect-find-settings",
          "connect-advanced-toggle", "connect-manual-servers", "connect-verify"},
         "Email password", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useSignInClients(c.clients);
        AddAccountPage* page = open(c.account);
        AddAccountPageController* controller = page->controller();
        if (c.provider) {
            // Leaves the email step for the full form. The override and app-password switches are
            // set after the preset so that they apply to the provider just chosen.
            controller->chooseAdvancedSetup();
            controller->_choosePreset(QString::fromLatin1(c.provider), c.moreOptions);
            controller->setManualOverride(c.override);
            controller->setUseGoogleAppPassword(c.appPassword);
        }
        EXPECT_EQ(visibleKeys(page), c.shown);
        EXPECT_EQ(find<QWidget>(page, QStringLiteral("connect-password-field"))->findChild<QLabel*>()->text(),
                  QString::fromLatin1(c.passwordLabel));
        // The toggle is disabled in the "other" and the custom-server rows, where the manual
        // fields are shown and there are no automatic settings to go back to. The Yahoo
        // app-password row has the override on as well but keeps it enabled, since that provider
        // has a preset.
        EXPECT_EQ(find(page, QStringLiteral("connect-advanced-toggle"))->isEnabled(), c.advancedEnabled);
        EXPECT_EQ(find<QPushButton>(page, QStringLiteral("connect-verify"))->text(),
                  c.account ? QStringLiteral("Verify and save server settings") : QStringLiteral("Verify and connect"));
        EXPECT_EQ(find<KitLabel>(page, QStringLiteral("add-account-title"))->text(),
                  c.account ? QStringLiteral("Edit mail server settings") : QStringLiteral("Connect account"));
        if (c.account)
            EXPECT_TRUE(find<QLineEdit>(page, QStringLiteral("connect-email"))->isReadOnly());
        // Closes this row's page and lets the stack settle, so that the next row again opens over
        // the home page.
        layers->pages()->pop();
        QApplication::processEvents();
    }

    // The provider menu leaves out Microsoft while its sign-in is missing,
    // unless it is the provider shown.
    useSignInClients({.microsoft = false});
    AddAccountPage* page = open();
    page->controller()->chooseAdvancedSetup();
    auto* menu = find<QComboBox>(page, QStringLiteral("connect-provider-selector"));
    // Eight entries without Outlook. Choosing the Outlook preset through the controller, as done
    // below, brings in the ninth, because the menu must be able to show the current provider.
    EXPECT_EQ(menu->count(), 8);
    EXPECT_EQ(menu->findData(QStringLiteral("outlook")), -1);
    EXPECT_EQ(menu->itemText(menu->findData(QStringLiteral("gmail"))),
              QStringLiteral("Gmail / Google Workspace \u00b7 OAuth / Advanced app password"));
    page->controller()->_choosePreset(QStringLiteral("outlook"), true);
    EXPECT_EQ(menu->count(), 9);
    EXPECT_EQ(menu->currentData().toString(), QStringLiteral("outlook"));
    // Emits the signal Qt sends when a person picks an entry. Changing the index from code would
    // not emit it, and the controller's provider is expected to follow this signal.
    menu->activated(menu->findData(QStringLiteral("zoho")));
    EXPECT_EQ(page->controller()->state().providerId, QStringLiteral("zoho"));
}

// A wheel notch over the provider menu while scrolling the form changes no
// provider, so nothing typed is wiped; the form scrolls instead.
TEST_F(AddAccountViewTest, TheWheelOverTheProviderMenuKeepsTheProviderAndWhatWasTyped)
{
    // Lower than the usual 760, so that the form is taller than its viewport and there is
    // something to scroll.
    window->resize(900, 420);
    layers->resize(900, 420);
    AddAccountPage* page = open();
    page->controller()->chooseAdvancedSetup();
    // The password and the host are the values a change of provider would wipe, which makes them
    // the evidence at the end.
    page->controller()->setPassword(QStringLiteral("typed secret"));
    page->controller()->setImapHost(QStringLiteral("imap.typed.example"));
    QApplication::processEvents();
    auto* menu = find<QComboBox>(page, QStringLiteral("connect-provider-selector"));
    ASSERT_TRUE(menu);
    // Finds the nearest scroll area around the menu and brings the menu into view with 80 pixels
    // to spare above and below, so the wheel events have a visible target.
    for (QWidget* at = menu->parentWidget(); at; at = at->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(at)) {
            scroll->ensureWidgetVisible(menu, 0, 80);
            break;
        }
    }
    QApplication::processEvents();
    const int shown = menu->currentIndex();
    int picked = 0;
    // Qt's combo box normally steps its index on a wheel event and emits activated(). Counting the
    // signal catches a pick that was made and then undone, which comparing the index alone would
    // miss.
    QObject::connect(menu, &QComboBox::activated, [&picked](int) { ++picked; });
    // One notch is 120 units, negative towards the user. Both directions are tried because at the
    // first or last entry a notch one way could not change the index anyway.
    for (const int delta : {-120, 120, -120}) {
        ASSERT_TRUE(testutil::wheelNotch(menu, delta));
        QApplication::processEvents();
    }
    EXPECT_EQ(picked, 0);
    EXPECT_EQ(menu->currentIndex(), shown);
    EXPECT_EQ(page->controller()->state().providerId, QStringLiteral("other"));
    EXPECT_EQ(page->controller()->state().password, QStringLiteral("typed secret"));
    EXPECT_EQ(page->controller()->state().imapHost, QStringLiteral("imap.typed.example"));
}

TEST_F(AddAccountViewTest, TheEmailStepForwardsTypingAndContinue)
{
    AddAccountPage* page = open();
    auto* email = find<QLineEdit>(page, QStringLiteral("connect-email"));
    ASSERT_TRUE(email);
    EXPECT_TRUE(email->isVisibleTo(page));
    // Hidden until the address points to Google; the same button is checked again after the Gmail
    // address has been typed.
    EXPECT_FALSE(find(page, QStringLiteral("email-first-google"))->isVisibleTo(page));
    email->setFocus();
    // Typed one character at a time through key events, so the field reports each edit as a
    // person's and the controller's state has to keep up.
    for (const QChar ch : QStringLiteral("ann@gmail.com"))
        key(email, 0, QString(ch));
    EXPECT_EQ(page->controller()->state().email, QStringLiteral("ann@gmail.com"));
    EXPECT_TRUE(find(page, QStringLiteral("email-first-google"))->isVisibleTo(page));

    page->controller()->setEmail(QStringLiteral("nobody"));
    find<QPushButton>(page, QStringLiteral("connect-email-continue"))->click();
    // The click only starts the check; the error arrives through the event loop, so it is waited
    // for.
    ASSERT_TRUE(until([&] { return page->controller()->state().error.has_value(); }));
    auto* error = find<QLabel>(page, QStringLiteral("connect-email-error"));
    EXPECT_TRUE(error->isVisibleTo(page));
    EXPECT_EQ(error->text(), QStringLiteral("Enter a valid email address."));

    // An unknown domain: the button and the overlay say discovery runs.
    email->setText(QStringLiteral("ann@example.org"));
    // QLineEdit::setText() does not emit textEdited(), the signal for a person's typing, so the
    // controller is given the address explicitly.
    page->controller()->setEmail(email->text());
    find<QPushButton>(page, QStringLiteral("connect-email-continue"))->click();
    // The lookup has been requested but not answered. It stays open until answer(0, ...) below,
    // which gives the checks in between a steady busy state to look at.
    ASSERT_TRUE(until([&] { return discovered.size() == 1; }));
    auto* continueButton = find<QPushButton>(page, QStringLiteral("connect-email-continue"));
    EXPECT_EQ(continueButton->text(), QStringLiteral("Checking email provider\u2026"));
    EXPECT_FALSE(continueButton->isEnabled());
    EXPECT_TRUE(page->progress()->isBusy());
    EXPECT_EQ(page->progress()->message(), QStringLiteral("Checking secure mail settings\u2026"));
    // An empty answer means no settings were found. The page must then stop being busy, explain
    // itself in the error box and open the manual server fields.
    discoveryAnswers.answer(0, std::nullopt);
    ASSERT_TRUE(until([&] { return !page->progress()->isBusy(); }));
    EXPECT_TRUE(find(page, QStringLiteral("connect-error-box"))->isVisibleTo(page));
    EXPECT_TRUE(find(page, QStringLiteral("connect-manual-servers"))->isVisibleTo(page));
}

TEST_F(AddAccountViewTest, TheOverlayHoldsThePageWhileBusy)
{
    AddAccountPage* page = open();
    AddAccountPageController* controller = page->controller();
    controller->chooseAdvancedSetup();
    // Fills in everything verification needs, so that the click below reaches the verify callback
    // and is not stopped by a check of the form.
    controller->setEmail(QStringLiteral("ann@example.org"));
    controller->setPassword(QStringLiteral("pw"));
    controller->setImapHost(QStringLiteral("mail.example.org"));
    controller->setSmtpHost(QStringLiteral("mail.example.org"));
    AccountConnectionProgress* progress = page->progress();
    EXPECT_FALSE(progress->isBusy());
    EXPECT_FALSE(progress->barrier()->isVisible());

    auto* verify = find<QPushButton>(page, QStringLiteral("connect-verify"));
    verify->click();
    // The fixture has recorded the call but has no answer for it yet, so the page stays busy until
    // verifyAnswers.fail() further down.
    ASSERT_TRUE(until([&] { return verified.size() == 1; }));
    EXPECT_TRUE(progress->isBusy());
    EXPECT_TRUE(progress->barrier()->isVisible());
    // The barrier fills the overlay and the overlay fills the page. A gap in either would leave
    // part of the form open to clicks.
    EXPECT_EQ(progress->barrier()->geometry(), progress->rect());
    EXPECT_EQ(progress->rect(), page->rect());
    EXPECT_EQ(find<QLabel>(page, QStringLiteral("account-connection-title"))->text(),
              QStringLiteral("Connecting your account"));
    EXPECT_EQ(find<QLabel>(page, QStringLiteral("account-connection-message"))->text(),
              QStringLiteral("Checking your secure mail connection\u2026"));
    EXPECT_TRUE(find(page, QStringLiteral("account-connection-hint"))->isVisible());
    // Password verification offers no cancel action, so the hint stands alone; the Yahoo sign-in
    // test covers the case with a button.
    EXPECT_FALSE(find(page, QStringLiteral("account-connection-cancel"))->isVisible());
    EXPECT_FALSE(verify->isEnabled());
    for (const char* key : {"connect-more-options", "connect-provider-selector", "connect-email-change"})
        EXPECT_FALSE(find(page, QString::fromLatin1(key))->isEnabled()) << key;

    // Clicks land on the barrier, keys meant for the page are swallowed, and
    // back, Escape and the window's close are refused.
    auto* password = find<QLineEdit>(page, QStringLiteral("connect-password"));
    const QString typed = password->text();
    // Sent to the field itself, as if it still had focus. The barrier stops only the mouse, so the
    // overlay has to filter keys separately, and the unchanged text shows that it did.
    key(password, Qt::Key_A, QStringLiteral("a"));
    EXPECT_EQ(password->text(), typed);
    auto* back = find<QWidget>(page, QStringLiteral("add-account-back"));
    // Translates the middle of the back button into overlay coordinates. childAt() then tells what
    // a real pointer would hit there, and the same point is valid for the barrier because the two
    // rectangles are equal.
    const QPoint overBack = back->mapTo(progress, back->rect().center());
    EXPECT_EQ(progress->childAt(overBack), progress->barrier());
    click(progress->barrier(), overBack);
    key(password, Qt::Key_Escape);
    EXPECT_FALSE(layers->pages()->back());
    // A close event starts out accepted, so finding it not accepted proves that something refused
    // it. Sending the event directly makes that flag readable afterwards.
    QCloseEvent close;
    QApplication::sendEvent(window.get(), &close);
    EXPECT_FALSE(close.isAccepted());
    QApplication::processEvents();
    // Checked after the event loop has run, so a close that was merely postponed by the Escape,
    // back or close attempt would show up too.
    EXPECT_EQ(layers->pages()->top(), page);
    EXPECT_TRUE(window->isVisible());

    // A failure ends it; then back works and closes the page without a result.
    verifyAnswers.fail(0, std::make_exception_ptr(MailConnectionException(QStringLiteral("Not today."))));
    ASSERT_TRUE(until([&] { return !progress->isBusy(); }));
    EXPECT_FALSE(progress->barrier()->isVisible());
    EXPECT_EQ(find<QLabel>(page, QStringLiteral("connect-error-text"))->text(), QStringLiteral("Not today."));
    QCloseEvent later;
    QApplication::sendEvent(window.get(), &later);
    EXPECT_TRUE(later.isAccepted());
    window->show();
    key(password, Qt::Key_Escape);
    ASSERT_TRUE(until([&] { return pushed->isReady(); }));
    // The task is moved out of `pushed`, so it can be taken only once, and isReady() is awaited
    // first. An empty std::any is how the stack reports a page that closed without an account.
    EXPECT_FALSE(runTask(std::move(*pushed)).has_value());
    EXPECT_TRUE(results.isEmpty());
}

TEST_F(AddAccountViewTest, TheOverlayReplacesItsMessageAndFollowsItsCancelAction)
{
    QWidget host;
    host.resize(640, 480);
    auto* child = new QPushButton(QStringLiteral("under"));
    // Declared after `host` and therefore destroyed before it. In the opposite order the host
    // would delete its child, which lives on the stack.
    AccountConnectionProgress progress(child, &host);
    progress.resize(640, 480);
    host.show();
    QApplication::processEvents();

    QStringList said;
    QObject::connect(&progress, &AccountConnectionProgress::announced,
                     [&said](const QString& message) { said.append(message); });

    // The message is set before the overlay is busy and still has to be announced exactly once, as
    // the list compared at the end requires.
    progress.setMessage(QStringLiteral("Waiting for Yahoo sign-in\u2026"));
    progress.setBusy(true);
    // Kept so that the later comparison can prove the card is the same widget with new content and
    // was not rebuilt.
    QFrame* card = progress.card();
    EXPECT_TRUE(card->isVisible());
    int cancels = 0;
    // Set while the overlay is already showing: the button must appear at once, without another
    // setBusy().
    progress.setOnCancel([&cancels] { ++cancels; });
    auto* cancel = progress.findChild<QPushButton*>(QStringLiteral("account-connection-cancel"));
    ASSERT_TRUE(cancel->isVisible());
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel sign-in"));
    cancel->click();
    // The click only runs the handler. The overlay does not end its busy state by itself; that is
    // left to its owner, and the card is still visible further down.
    EXPECT_EQ(cancels, 1);

    // The page takes the action away: the card stays, without the button.
    progress.setOnCancel({});
    // An empty handler has just removed the button, so this state matches a cancellation that was
    // asked for but has not finished yet.
    progress.setMessage(QStringLiteral("Cancelling Yahoo sign-in\u2026"));
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(progress.card(), card);
    EXPECT_EQ(progress.message(), QStringLiteral("Cancelling Yahoo sign-in\u2026"));
    EXPECT_TRUE(progress.findChild<QLabel*>(QStringLiteral("account-connection-hint"))->isVisible());

    // Nothing of the child is reachable while covered; all of it after.
    const QPoint corner(8, 8);
    // The corner lies away from the card, so the barrier is what answers there. After
    // setBusy(false) the same point must give the covered button again.
    EXPECT_EQ(progress.childAt(corner), progress.barrier());
    progress.setBusy(false);
    EXPECT_FALSE(progress.barrier()->isVisible());
    EXPECT_EQ(progress.childAt(corner), child);

    // Exactly the two messages in order: switching busy on and off and changing the cancel handler
    // announce nothing of their own.
    EXPECT_EQ(said, (QStringList{QStringLiteral("Waiting for Yahoo sign-in\u2026"),
                                 QStringLiteral("Cancelling Yahoo sign-in\u2026")}));
}

TEST_F(AddAccountViewTest, YahooSignInOffersCancelOnTheOverlay)
{
    useSignInClients({.yahoo = true});
    AddAccountPage* page = open();
    // The address's domain is enough to lead Continue straight to Yahoo sign-in, with no provider
    // chosen by hand.
    page->controller()->setEmail(QStringLiteral("amy@yahoo.com"));
    find<QPushButton>(page, QStringLiteral("connect-email-continue"))->click();
    // The sign-in has been called and is left unanswered, so only the cancel button can end the
    // wait.
    ASSERT_TRUE(until([&] { return signIn.calls.size() == 1; }));
    auto* cancel = find<QPushButton>(page, QStringLiteral("account-connection-cancel"));
    ASSERT_TRUE(cancel->isVisible());
    cancel->click();
    ASSERT_TRUE(until([&] { return !page->progress()->isBusy(); }));
    EXPECT_EQ(find<QLabel>(page, QStringLiteral("connect-error-text"))->text(),
              QStringLiteral("Yahoo sign-in was cancelled."));
    // Looks at the token given to the sign-in call itself: cancelling must reach the running
    // sign-in and not merely hide the overlay.
    EXPECT_TRUE(signIn.calls[0].cancellation->isCancelled());
}

TEST_F(AddAccountViewTest, AVerifiedAccountClosesThePageWithIt)
{
    AddAccountPage* page = open(MailAccount({.email = QStringLiteral("ann@example.com"), .password = QStringLiteral("pw")}));
    // Differs from the opened account only in displayName. If the page closed with the account
    // from its form, the comparison at the end would fail, so this proves that the verified
    // account is the one returned.
    const MailAccount returned({.email = QStringLiteral("ann@example.com"), .password = QStringLiteral("pw"),
                                .displayName = QStringLiteral("checked")});
    // Queued before the click, so the verification is answered as soon as it is asked for.
    verifyAnswers.answerNext(returned);
    find<QPushButton>(page, QStringLiteral("connect-verify"))->click();
    ASSERT_TRUE(until([&] { return pushed->isReady(); }));
    const std::any result = runTask(std::move(*pushed));
    // The pointer form of any_cast gives null for an empty or differently typed result, so the
    // test fails here cleanly; the value form below would throw.
    ASSERT_TRUE(std::any_cast<MailAccount>(&result));
    EXPECT_EQ(std::any_cast<MailAccount>(result), returned);
}

// The password's show/hide control is a Tab stop named for what it does, and
// works from the keyboard as from the mouse.
TEST_F(AddAccountViewTest, ThePasswordsVisibilityIsReachedAndWorkedByKeyboard)
{
    AddAccountPage* page = open(MailAccount({.email = QStringLiteral("ann@example.com"), .password = QStringLiteral("pw")}));
    auto* password = find<QLineEdit>(page, QStringLiteral("connect-password"));
    ASSERT_TRUE(password && password->isVisibleTo(page));
    ASSERT_EQ(password->echoMode(), QLineEdit::Password);
    // Tab moves on from the widget that has focus, so the field needs it first, and the event loop
    // runs once to let the focus change settle.
    password->setFocus();
    QApplication::processEvents();
    key(password, Qt::Key_Tab);
    // Asks Qt where focus went instead of looking the control up by name, so the test fails if
    // another widget comes first in the Tab order.
    QWidget* toggle = QApplication::focusWidget();
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->objectName(), QStringLiteral("connect-password-visibility"));
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Show password"));

    // Qt buttons act when Space is released, so it matters that key() sends the release as well as
    // the press.
    key(toggle, Qt::Key_Space, QStringLiteral(" "));
    ASSERT_TRUE(until([&] { return password->echoMode() == QLineEdit::Normal; }));
    EXPECT_FALSE(page->controller()->state().obscurePassword);
    // The name describes what the next press will do, so it has to change together with the echo
    // mode for a screen reader to stay right.
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Hide password"));
    EXPECT_EQ(password->text(), QStringLiteral("pw"));
}
