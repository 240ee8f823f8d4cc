// The add-account page at the window sizes people use, light and dark: the
// e-mail step, the form for "other" with more options open, an error, the
// overlay and edit mode. Every control must fit the width it gets; with
// QP_SCREENS_DIR set (scripts/screens.sh, under Xvfb) each picture is saved
// there for a person to look at.

#include "tests/add_account/add_account_test_support.h"

#include "core/app_assets.h"
#include "data/accounts/secure_storage_failure.h"
#include "tests/support/focus_walk.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/account_connection_progress.h"
#include "widgets/add_account_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>

#include <span>

using namespace addaccounttest;

namespace {

// A window size in pixels; `name` goes into the failure trace and the picture's file name, so it
// must be distinct within its array.
struct Size {
    const char* name;
    int width;
    int height;
};
const Size kSizes[] = {{"1280x720", 1280, 720}, {"960x640", 960, 640}, {"narrow", 420, 760}};
// Used in place of kSizes when shoot is given a control to focus.
const Size kFocusSizes[] = {{"1280x720", 1280, 720}, {"800x640", 800, 640}};

// Each test hands `shoot` a step that brings the page into one state; shoot repeats it on a new
// window and page per size and theme, then measures the controls and may save a picture. The
// fixture's scripted answers live for the whole test, so they are shared by all those rounds.
class AddAccountScreens : public AddAccountFixture {
protected:
    void SetUp() override
    {
        AddAccountFixture::SetUp();
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
    }
    void TearDown() override
    {
        // The theme is shared by the whole process and shoot ends on its dark round, so without
        // this reset later tests would start dark.
        KitTheme::instance().apply(MailAppearance{});
        AddAccountFixture::TearDown();
    }

    // Renders the page `prepare` sets up at every size in both themes; with
    // `focus`, the control of that key holds the focus Tab gave it.
    void shoot(const QString& name, std::optional<MailAccount> account,
               const std::function<void(AddAccountPageController&)>& prepare, const QString& focus = {})
    {
        // Without `focus` this makes 2 themes x 3 sizes = 6 rounds, with it 2 x 2 = 4. `prepare`
        // runs once in each, so answers that a round uses up have to be queued inside `prepare`,
        // not before shoot.
        for (const bool dark : {false, true}) {
            KitTheme::instance().apply(dark ? MailAppearance::fromPreset(MailThemePreset::midnight) : MailAppearance{});
            // The two arrays differ in length and so in type; spans give both branches of the
            // conditional one type.
            for (const Size& size : focus.isEmpty() ? std::span<const Size>(kSizes) : std::span<const Size>(kFocusSizes)) {
                SCOPED_TRACE(name.toStdString() + " " + size.name + (dark ? " dark" : " light"));
                QWidget window;
                window.resize(size.width, size.height);
                auto* layers = new KitWindowLayers(&window);
                layers->resize(size.width, size.height);
                layers->pages()->setRoot(new KitPage);
                window.show();
                // services() copies the fixture's `keep` as it is now, so a test that wants its
                // own must set it before calling shoot.
                auto* page = new AddAccountPage(account, &ui, services());
                QCoro::Task<std::any> pushed = layers->pages()->push(page);
                prepare(*page->controller());
                for (int i = 0; i < 3; ++i)
                    QApplication::processEvents();
                if (!focus.isEmpty()) {
                    // A widget reports hasFocus only while its window is the active one, so the
                    // window is activated before the control is given focus.
                    QApplication::setActiveWindow(&window);
                    auto* control = page->findChild<QWidget*>(focus);
                    // A failed ASSERT leaves shoot at once and skips its remaining sizes and
                    // themes, but the calling test goes on, for example with its next key.
                    ASSERT_TRUE(control) << focus.toStdString();
                    // The reason travels with the focus event and lets widgets tell keyboard focus
                    // from a click.
                    control->setFocus(Qt::TabFocusReason);
                    // Where Tab would have scrolled it.
                    for (QWidget* at = control->parentWidget(); at; at = at->parentWidget())
                        if (auto* scroll = qobject_cast<QScrollArea*>(at))
                            scroll->ensureWidgetVisible(control);
                    QApplication::processEvents();
                    ASSERT_TRUE(control->hasFocus());
                }
                // Runs in every round that gets this far, whether or not pictures are saved, so
                // the test checks the layout without QP_SCREENS_DIR too.
                checkFits(page);
                const QString dir = qEnvironmentVariable("QP_SCREENS_DIR");
                if (!dir.isEmpty()) {
                    // Pictures only: lets the spinner turn to a readable arc.
                    QEventLoop settle;
                    // Quits the local loop after 350 ms; until then exec() keeps timers and
                    // repaints going.
                    QTimer::singleShot(350, &settle, &QEventLoop::quit);
                    settle.exec();
                    QDir().mkpath(dir);
                    // For example, the e-mail step in the 420 x 760 window with the dark theme is
                    // saved as add-account-email-step-narrow-dark.png.
                    const QString file = QStringLiteral("%1/add-account-%2-%3-%4.png")
                                             .arg(dir, name, QString::fromLatin1(size.name),
                                                  dark ? QStringLiteral("dark") : QStringLiteral("light"));
                    EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
                }
                // Reached through the page, so it comes before the pop takes the page off the
                // stack. In the overlay test the sign-in is still unanswered here.
                page->controller()->dispose();
                layers->pages()->pop();
                QApplication::processEvents();
            }
        }
    }

    // No shown control reaches past the page's right edge or is squeezed
    // narrower than its text needs.
    static void checkFits(AddAccountPage* page)
    {
        const int right = page->width();
        for (QWidget* widget : page->findChildren<QWidget*>()) {
            if (!widget->isVisible() || qobject_cast<QScrollArea*>(widget))
                continue;
            // Only buttons, line edits and labels are measured; panels and other containers pass
            // unchecked, though the controls inside them are still found, because findChildren
            // searches the whole tree.
            if (!qobject_cast<QAbstractButton*>(widget) && !qobject_cast<QLineEdit*>(widget) && !qobject_cast<QLabel*>(widget))
                continue;
            // A widget's own position is relative to its parent, so its corner is mapped to the
            // page first. QRect::right() is left + width - 1: a control at x 20 and 380 wide gives
            // 399, which fits a page 420 wide.
            const QRect box(widget->mapTo(page, QPoint(0, 0)), widget->size());
            EXPECT_LE(box.right(), right) << widget->objectName().toStdString();
            // A field's own icon buttons are sized by the field.
            if (auto* button = qobject_cast<QAbstractButton*>(widget);
                button && !button->text().isEmpty() && !qobject_cast<QLineEdit*>(button->parentWidget()))
                EXPECT_GE(button->width(), button->minimumSizeHint().width()) << widget->objectName().toStdString();
        }
    }
};

}  // namespace

TEST_F(AddAccountScreens, EmailStep)
{
    // The address is filled in but nothing continues from it, so the page stays on its first step.
    shoot(QStringLiteral("email-step"), std::nullopt,
          [](AddAccountPageController& page) { page.setEmail(QStringLiteral("ann.lee@gmail.com")); });
}

TEST_F(AddAccountScreens, OtherWithMoreOptions)
{
    shoot(QStringLiteral("other"), std::nullopt, [](AddAccountPageController& page) {
        page.setEmail(QStringLiteral("ann.lee@lee-family-studio.example"));
        page.chooseAdvancedSetup();
        page.setImapHost(QStringLiteral("server42.hosting.example"));
        page.setSmtpHost(QStringLiteral("server42.hosting.example"));
    });
}

// The controls that Tab reached, marked as the kit marks keyboard focus.
TEST_F(AddAccountScreens, KeyboardFocus)
{
    const auto email = [](AddAccountPageController& page) { page.setEmail(QStringLiteral("ann.lee@gmail.com")); };
    const auto other = [](AddAccountPageController& page) {
        page.setEmail(QStringLiteral("ann.lee@lee-family-studio.example"));
        page.chooseAdvancedSetup();
    };
    // Each key has to belong to the step that the chosen lambda opens: a hidden control can still
    // be found by name, but it does not take the focus, and shoot's hasFocus check then fails.
    for (const QString& key : {QStringLiteral("connect-email-continue"), QStringLiteral("add-account-back")})
        shoot(QStringLiteral("focus-") + key, std::nullopt, email, key);
    for (const QString& key : {QStringLiteral("connect-verify"), QStringLiteral("connect-email-change"),
                               QStringLiteral("connect-password-visibility")})
        shoot(QStringLiteral("focus-") + key, std::nullopt, other, key);
}

TEST_F(AddAccountScreens, ErrorBox)
{
    shoot(QStringLiteral("error"), std::nullopt, [this](AddAccountPageController& page) {
        page.setEmail(QStringLiteral("ann@example.org"));
        page.chooseAdvancedSetup();
        page.setPassword(QStringLiteral("wrong"));
        page.setImapHost(QStringLiteral("mail.example.org"));
        page.setSmtpHost(QStringLiteral("mail.example.org"));
        // Queued before the submit, so the verify call takes the failure at once and runTask can
        // finish. Being inside the lambda, it gives each of the six rounds its own failure.
        verifyAnswers.failNext(std::make_exception_ptr(StateError(QStringLiteral("IMAP login failed"))));
        runTask(page._submit());
    });
}

// Verified, but the keyring that keeps the store's key is locked: the form as
// typed, with the storage's own sentence.
TEST_F(AddAccountScreens, SecureStorageUnavailable)
{
    // Set before shoot, because services() copies it for each page. The co_return after the throw
    // is never reached, but it makes the lambda a coroutine, so the exception travels in the
    // returned task instead of leaving the call itself.
    keep = [](MailAccount) -> QCoro::Task<void> {
        throw MailConnectionException(secureStorageSaveFailureText(SecureStorageProblem::keyringLocked));
        co_return;
    };
    shoot(QStringLiteral("storage-unavailable"), std::nullopt, [this](AddAccountPageController& page) {
        page.setEmail(QStringLiteral("ann.lee@lee-family-studio.example"));
        page.chooseAdvancedSetup();
        page.setPassword(QStringLiteral("typed secret"));
        page.setImapHost(QStringLiteral("server42.hosting.example"));
        page.setSmtpHost(QStringLiteral("server42.hosting.example"));
        // The mailbox check succeeds here, so the error expected below can only come from `keep`.
        verifyAnswers.answerNext(MailAccount({.email = QStringLiteral("ann.lee@lee-family-studio.example")}));
        runTask(page._submit());
        EXPECT_EQ(page.state().error, secureStorageSaveFailureText(SecureStorageProblem::keyringLocked));
    });
}

TEST_F(AddAccountScreens, Overlay)
{
    // The fixture's set-up leaves Yahoo without a client id; this adds one, while Google and
    // Microsoft keep their default of true.
    useSignInClients({.yahoo = true});
    shoot(QStringLiteral("overlay"), std::nullopt, [this](AddAccountPageController& page) {
        page.setEmail(QStringLiteral("amy@yahoo.com"));
        // Started without waiting for its end: the sign-in is never answered in this test, so
        // running the task to completion would hang on it.
        spawn(page._continueFromEmail());
        // Calls pile up over the rounds, so the last one is this round's: index 0 in the first, 2
        // in the third. Before any call the index is -1, which isWaiting answers with false, so
        // the wait simply goes on.
        ASSERT_TRUE(until([&] { return page.state().busy && signIn.answers.isWaiting(signIn.answers.count() - 1); }));
    });
}

TEST_F(AddAccountScreens, EditMode)
{
    const MailAccount account({.email = QStringLiteral("ann@example.org"), .password = QStringLiteral("pw"),
                               .imapHost = QStringLiteral("mail.example.org"),
                               .smtpHost = QStringLiteral("mail.example.org"), .useCustomServer = true,
                               .customSmtpPort = 587, .smtpStartTls = true});
    // The account given to the page is what puts it in edit mode, so there is nothing left to
    // prepare.
    shoot(QStringLiteral("edit"), account, [](AddAccountPageController&) {});
}

// Each step by keyboard alone: Tab goes round every control once and back
// with Shift+Tab, each stop shows the focus ring and has a name.
TEST_F(AddAccountScreens, EachStepGoesRoundByTab)
{
    const MailAccount editing({.email = QStringLiteral("ann@example.org"), .password = QStringLiteral("pw"),
                               .imapHost = QStringLiteral("mail.example.org"),
                               .smtpHost = QStringLiteral("mail.example.org"), .useCustomServer = true,
                               .customSmtpPort = 587, .smtpStartTls = true});
    // The e-mail step, the advanced form and edit mode. Only the last carries an account, and the
    // loop below uses that to recognise it.
    const struct {
        std::optional<MailAccount> account;  // the account whose servers are edited
        std::function<void(AddAccountPageController&)> step;
    } steps[] = {
        {std::nullopt, [](AddAccountPageController& page) { page.setEmail(QStringLiteral("ann.lee@gmail.com")); }},
        {std::nullopt,
         [](AddAccountPageController& page) {
             page.setEmail(QStringLiteral("ann.lee@lee-family-studio.example"));
             page.chooseAdvancedSetup();
         }},
        {editing, [](AddAccountPageController&) {}},
    };
    // Two sizes, two themes and three steps make 12 rounds, each with its own window and page, so
    // no focus or typed text carries over.
    for (const QSize size : {QSize(1400, 900), QSize(700, 900)}) {
        for (const bool dark : {false, true}) {
            KitTheme::instance().apply(dark ? MailAppearance::fromPreset(MailThemePreset::midnight) : MailAppearance{});
            for (const auto& step : steps) {
                SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << (dark ? " dark" : " light"));
                QWidget window;
                window.resize(size);
                auto* layers = new KitWindowLayers(&window);
                layers->resize(size);
                layers->pages()->setRoot(new KitPage);
                window.show();
                auto* page = new AddAccountPage(step.account, &ui, services());
                QCoro::Task<std::any> pushed = layers->pages()->push(page);
                step.step(*page->controller());
                focuswalk::settle();
                QApplication::setActiveWindow(&window);
                // Puts the focus on the page itself, so that the single Tab that follows starts
                // the walk from the same place in each round.
                page->setFocus();
                focuswalk::tab();
                focuswalk::walkRound(page);
                if (step.account) {
                    // The walk leaves the focus wherever it ended, so the edit picture first moves
                    // it to a fixed control, again with the Tab reason.
                    page->findChild<QWidget*>(QStringLiteral("quick-provider-google"))->setFocus(Qt::TabFocusReason);
                    focuswalk::settle();
                    focuswalk::picture(page, QStringLiteral("add-account-edit-focus"), dark);
                }
                page->controller()->dispose();
                layers->pages()->pop();
                QApplication::processEvents();
            }
        }
    }
}
