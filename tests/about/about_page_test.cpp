/*
 * Tests the About screen on two levels. The first tests drive MailAboutPageController alone, with
 * ports that answer from fields of the fixture and a scripted UI port that records notices. The
 * later ones open the real page by name in a window and look its widgets up by object name. The
 * fakes read their fields when they are called, so a test can change an answer while a controller
 * or page is alive. Setting a KitCompletion holds an answer back until the test completes it.
 */
#include "core/app_assets.h"
#include "core/build_info.h"
#include "core/errors.h"
#include "tests/support/kit_view_test.h"
#include "tests/support/coro.h"
#include "tests/support/focus_walk.h"
#include "tests/support/scripted_ui_port.h"
#include "ui/kit_completion.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"
#include "widgets/mail_about_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QStackedLayout>

#include <gtest/gtest.h>

namespace {

// Two different addresses, so that the recorded list shows which link was opened and in what
// order.
const QUrl kWebsite(QStringLiteral("https://maker.example/"));
const QUrl kPrivacy(QStringLiteral("https://maker.example/privacy"));

// The browser as the screen sees it: records every address and answers as told.
struct FakeBrowser {
    enum class Answer { opened, refused, throws };
    Answer answer = Answer::opened;
    // When set, a call waits on this after its address is recorded, so a test can act while the
    // browser is still busy.
    std::shared_ptr<KitCompletion> held;
    QList<QUrl> opened;

    // The launcher keeps a pointer to this object, so the object must outlive whatever holds the
    // launcher. Assigning a new FakeBrowser to the same variable leaves the pointer valid.
    BrowserLauncher launcher()
    {
        return [this](QUrl address) -> QCoro::Task<bool> {
            opened.append(address);
            // The local copy keeps the completion alive through the wait, even if the field is
            // reset meanwhile.
            if (const std::shared_ptr<KitCompletion> wait = held)
                co_await wait->wait();
            if (answer == Answer::throws)
                throw StateError(QStringLiteral("No URL handler"));
            co_return answer == Answer::opened;
        };
    }
};

// Supplies the controller's ports from plain fields. Each field starts with a working answer, and
// a test changes only the one it is about.
class AboutTest : public KitViewTest {
protected:

    MailAboutPorts ports()
    {
        return MailAboutPorts{
            .readProductVersion = [this]() -> QCoro::Task<QString> {
                if (const std::shared_ptr<KitCompletion> wait = versionHeld)
                    co_await wait->wait();
                // An empty productVersion stands for a program whose version cannot be read.
                if (!productVersion)
                    throw StateError(QStringLiteral("No version resource"));
                // Copied out for the same reason as the logo below: a second read must find the
                // field unchanged.
                const QString version = *productVersion;
                co_return version;
            },
            .openUrl = browser.launcher(),
            .website = kWebsite,
            .privacyPolicy = kPrivacy,
            .logo = [this](bool dark) -> QCoro::Task<QByteArray> {
                // Recorded before the failure is thrown, so a load that fails is counted as well.
                logoAsked.append(dark);
                if (!logoWorks)
                    throw FormatException(QStringLiteral("Invalid brand PNG"));
                // A copy: QCoro moves from the returned lvalue.
                const QByteArray bytes = dark ? darkLogo : lightLogo;
                co_return bytes;
            },
        };
    }
    // Two small PNGs told apart by their width.
    static QByteArray png(int width)
    {
        // The widths differ, 40 for light and 60 for dark, so the encoded bytes differ and
        // comparing byte arrays tells the logos apart.
        QImage image(width, 10, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    std::optional<QString> productVersion = QStringLiteral("0.5.18+51");
    std::shared_ptr<KitCompletion> versionHeld;
    FakeBrowser browser;
    bool logoWorks = true;
    QByteArray lightLogo = png(40);
    QByteArray darkLogo = png(60);
    QList<bool> logoAsked;
    ScriptedUiPort ui;
};

}  // namespace

// The text before the first plus becomes the version and everything after it the build number. A
// failed read must end the loading state too, with an error text in place of the version.
TEST_F(AboutTest, TheVersionIsTheProductVersionUpToItsFirstPlus)
{
    struct Case {
        const char* name;
        std::optional<QString> product;
        std::optional<MailInstalledVersion> shown;
        std::optional<QString> error;
    };
    // With two plus signs only the first one splits: 2.0.0+7+x gives 2.0.0 and 7+x. Without a plus
    // the build number is empty, not absent.
    const Case cases[] = {
        {"with a build number", QStringLiteral("0.5.18+51"), MailInstalledVersion{QStringLiteral("0.5.18"), QStringLiteral("51")}, std::nullopt},
        {"without one", QStringLiteral("1.2.3"), MailInstalledVersion{QStringLiteral("1.2.3"), QString()}, std::nullopt},
        {"two plus signs", QStringLiteral("2.0.0+7+x"), MailInstalledVersion{QStringLiteral("2.0.0"), QStringLiteral("7+x")}, std::nullopt},
        {"unreadable", std::nullopt, std::nullopt, MailAboutPageController::versionErrorText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        productVersion = c.product;
        MailAboutPageController controller(ports(), &ui);
        // The read is run directly instead of through start(), so only the version is under test.
        runTask(controller._readInstalledVersion());
        EXPECT_FALSE(controller.state().loadingVersion);
        EXPECT_EQ(controller.state().packageInfo, c.shown);
        EXPECT_EQ(controller.state().versionError, c.error);
    }
    // Every case shares this port, so one check after the loop covers them all: an unreadable
    // version is shown in the state, never as a notice.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::snackBar), 0);
}

// Separates two kinds of failure with the same notice: an https address reaches the browser and
// may fail there, while any other scheme listed is stopped before the browser is asked.
TEST_F(AboutTest, LinksOpenOnlyOverHttpsAndAFailureIsANotice)
{
    struct Case {
        const char* name;
        QUrl address;
        FakeBrowser::Answer answer;
        bool handedOver;
        bool notice;
    };
    // The last three cases let the browser answer "opened", so their notice can only come from the
    // check of the address.
    const Case cases[] = {
        {"opened", kPrivacy, FakeBrowser::Answer::opened, true, false},
        {"refused by the browser", kPrivacy, FakeBrowser::Answer::refused, true, true},
        {"browser fails", kWebsite, FakeBrowser::Answer::throws, true, true},
        {"plain http", QUrl(QStringLiteral("http://maker.example/")), FakeBrowser::Answer::opened, false, true},
        {"a file", QUrl(QStringLiteral("file:///etc/passwd")), FakeBrowser::Answer::opened, false, true},
        {"javascript", QUrl(QStringLiteral("javascript:alert(1)")), FakeBrowser::Answer::opened, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh browser for each case empties the list of opened addresses; the new port below
        // does the same for notices.
        browser = FakeBrowser{.answer = c.answer};
        ScriptedUiPort port;
        MailAboutPageController controller(ports(), &port);
        runTask(controller._open(c.address));
        EXPECT_EQ(browser.opened, c.handedOver ? QList<QUrl>{c.address} : QList<QUrl>{});
        EXPECT_EQ(port.snackBarTexts(),
                  c.notice ? QStringList{MailAboutPageController::openFailedText} : QStringList{});
        // Guarded because first() needs a list that is not empty, and the case without a notice
        // has none.
        if (c.notice)
            EXPECT_EQ(port.callsOf(ScriptedUiPort::Kind::snackBar).first().snackBar.duration.count(), 4000);
    }
}

// Closes the screen while a version read and a link are both waiting, then lets both answers
// arrive. The browser is set to refuse, which would bring a notice if the controller were still
// there.
TEST_F(AboutTest, AnswersForAClosedScreenAreDropped)
{
    versionHeld = std::make_shared<KitCompletion>();
    browser.answer = FakeBrowser::Answer::refused;
    browser.held = std::make_shared<KitCompletion>();
    auto controller = std::make_unique<MailAboutPageController>(ports(), &ui);
    controller->start();
    spawn(controller->openPrivacyPolicy());
    // The address must have reached the browser before the controller goes; otherwise nothing
    // would be pending and the test would prove nothing.
    ASSERT_EQ(browser.opened.size(), 1);
    // Destroyed before either completion is completed; the order is the point of the test.
    controller.reset();
    versionHeld->complete();
    browser.held->complete();
    // Gives continuations that were queued rather than run at once their turn before the notices
    // are counted.
    QApplication::processEvents();
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::snackBar), 0);
}

// The logo is loaded for a theme when that theme is set, and loaded anew only when it changes.
TEST_F(AboutTest, TheLogoFollowsTheThemeAndFallsBackToTheMakersName)
{
    MailAboutPageController controller(ports(), &ui);
    controller.setDarkTheme(false);
    EXPECT_EQ(controller.state().logo, lightLogo);
    controller.setDarkTheme(false);
    controller.setDarkTheme(true);
    EXPECT_EQ(controller.state().logo, darkLogo);
    EXPECT_TRUE(controller.state().logoDark);
    // Three calls but two loads: the repeated false asks for nothing.
    EXPECT_EQ(logoAsked, (QList<bool>{false, true}));

    logoWorks = false;
    controller.setDarkTheme(false);
    // The light logo had loaded before, yet the failed reload leaves no logo at all, neither the
    // old light one nor the dark one.
    EXPECT_FALSE(controller.state().logo.has_value());
}

namespace {

// The page in a window of its own, opened by name as the home screen does.
class AboutPageTest : public AboutTest {
protected:
    // Builds a new window, registers the page with the given ports and opens it by name over a
    // plain root page. Registration has to come before openPage, which finds the page by that
    // name. A second call in the same test replaces the first window. The result is null if the
    // page did not appear, so callers assert it.
    MailAboutPage* open(MailAboutPorts with, QSize size = QSize(960, 640))
    {
        layers = std::make_unique<KitWindowLayers>();
        kit = std::make_unique<KitUiPort>(layers.get());
        auto* root = new KitPage;
        layers->pages()->setRoot(root);
        registerMailAboutPage(*kit, std::move(with));
        spawn(kit->openPage(UiViewRequest{mailAboutPageName, {}}));
        layers->resize(size);
        layers->show();
        QApplication::processEvents();
        return layers->findChild<MailAboutPage*>(QStringLiteral("about-page"));
    }
    template <class T = QWidget>
    T* find(const QString& name) const
    {
        return layers->findChild<T*>(name);
    }
    // A widget that does not exist counts as not visible, so a false result alone does not show
    // that the name is right. Visibility is taken relative to the window's layers.
    bool visible(const QString& name) const { return find(name) && find(name)->isVisibleTo(layers.get()); }

    // Declared before kit, which holds a plain pointer to it, so that kit is destroyed first.
    std::unique_ptr<KitWindowLayers> layers;
    std::unique_ptr<KitUiPort> kit;
};

}  // namespace

// Holding the version back keeps the page in its loading state long enough to look at it; the
// three parts of the row must not show together.
TEST_F(AboutPageTest, TheVersionRowShowsProgressThenTheVersionOrUnavailable)
{
    versionHeld = std::make_shared<KitCompletion>();
    ASSERT_TRUE(open(ports()));
    EXPECT_TRUE(visible(QStringLiteral("about-version-progress")));
    EXPECT_FALSE(visible(QStringLiteral("about-installed-version")));
    EXPECT_FALSE(visible(QStringLiteral("about-version-error")));
    versionHeld->complete();
    QApplication::processEvents();
    EXPECT_FALSE(visible(QStringLiteral("about-version-progress")));
    // The fixture's 0.5.18+51 is shown without its build number and with a v in front.
    EXPECT_EQ(find<QLabel>(QStringLiteral("about-installed-version"))->text(), QStringLiteral("v0.5.18"));

    // A second page is opened with an unreadable version and nothing held, so it reaches the error
    // state straight away.
    productVersion.reset();
    versionHeld.reset();
    ASSERT_TRUE(open(ports()));
    EXPECT_EQ(find<QLabel>(QStringLiteral("about-installed-version"))->text(), QStringLiteral("Unavailable"));
    EXPECT_TRUE(visible(QStringLiteral("about-version-error")));
    EXPECT_EQ(find<QLabel>(QStringLiteral("about-version-error"))->text(), MailAboutPageController::versionErrorText);
}

TEST_F(AboutPageTest, ThePageOfTheProgramShowsTheBuiltVersionAndLogo)
{
    // Only the browser is given; the version and the logo come from the defaults of the ports, as
    // in the program.
    ASSERT_TRUE(open(MailAboutPorts{.openUrl = browser.launcher()}));
    ASSERT_TRUE(testutil::waitUntil([&] { return visible(QStringLiteral("about-installed-version")); }));
    const QString product = QString::fromUtf8(buildinfo::kProductVersion);
    // section with 0, 0 takes the part before the first plus, so 0.5.18+51 would be expected as
    // v0.5.18.
    EXPECT_EQ(find<QLabel>(QStringLiteral("about-installed-version"))->text(),
              QStringLiteral("v") + product.section(QLatin1Char('+'), 0, 0));
    EXPECT_TRUE(visible(QStringLiteral("about-logo-image")));
    EXPECT_FALSE(visible(QStringLiteral("about-logo-fallback")));
}

// Clicks the two controls in turn; the order of the recorded addresses shows that each one opens
// its own page.
TEST_F(AboutPageTest, TheLogoAndThePrivacyButtonOpenTheirPages)
{
    ASSERT_TRUE(open(ports()));
    auto* link = find<QAbstractButton>(QStringLiteral("about-logo-link"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->accessibleName(), QStringLiteral("Open RudoDizo website"));
    EXPECT_EQ(find(QStringLiteral("about-logo-container"))->height(), 100);
    link->click();
    find<QPushButton>(QStringLiteral("about-privacy-policy"))->click();
    QApplication::processEvents();
    EXPECT_EQ(browser.opened, (QList<QUrl>{kWebsite, kPrivacy}));
    EXPECT_FALSE(layers->snackBars()->hasCurrent());

    // The page already open sees the new answer, since the launcher reads the field at each call.
    browser.answer = FakeBrowser::Answer::refused;
    link->click();
    QApplication::processEvents();
    EXPECT_EQ(layers->snackBars()->currentText(), MailAboutPageController::openFailedText);
}

TEST_F(AboutPageTest, SwitchingTheThemeSwapsTheLogoAndAMissingOneShowsTheName)
{
    ASSERT_TRUE(open(ports()));
    MailAboutPage* page = find<MailAboutPage>(QStringLiteral("about-page"));
    EXPECT_EQ(page->controller()->state().logo, lightLogo);
    EXPECT_TRUE(visible(QStringLiteral("about-logo-image")));
    // The theme is one shared object, so the open page has to notice the change by itself; no call
    // to its controller is made here.
    KitTheme::instance().apply(MailAppearance::fromPreset(MailThemePreset::midnight));
    QApplication::processEvents();
    EXPECT_EQ(page->controller()->state().logo, darkLogo);

    // The logo fails only for the page opened after this line, which must then show a text label
    // in its place.
    logoWorks = false;
    ASSERT_TRUE(open(ports()));
    EXPECT_TRUE(visible(QStringLiteral("about-logo-fallback")));
    EXPECT_EQ(find<QLabel>(QStringLiteral("about-logo-fallback"))->text(), QStringLiteral("RUDODIZO"));
}

// By keyboard alone, as the program shows it: Tab goes round the logo's link
// and the privacy button in reading order, each named and ringed.
TEST_F(AboutPageTest, EveryControlGoesRoundByTab)
{
    // The body runs for each pairing of size and look and opens a new window every time, so no
    // focus is carried over from the round before.
    focuswalk::atEachSizeAndLook({QSize(1400, 900), QSize(700, 900)}, [&](QSize size, const MailAppearance& look) {
        MailAboutPage* page = open(MailAboutPorts{.openUrl = browser.launcher()}, size);
        ASSERT_TRUE(page);
        // Waits for the version so that the row has its final form before the focus round starts.
        ASSERT_TRUE(testutil::waitUntil([&] { return visible(QStringLiteral("about-installed-version")); }));
        focuswalk::enter(page);
        const QList<QWidget*> round = focuswalk::walkRound(page, {.readingOrder = true});
        // Both stops are looked up by object name; the name is printed on failure to tell which
        // one the round missed.
        for (const char* key : {"about-logo-link", "about-privacy-policy"})
            EXPECT_TRUE(round.contains(find(QString::fromLatin1(key)))) << key;
        // The Tab reason makes the focus arrive as it does from the keyboard, for the picture
        // taken below.
        find(QStringLiteral("about-privacy-policy"))->setFocus(Qt::TabFocusReason);
        focuswalk::settle();
        focuswalk::picture(page, QStringLiteral("about-focus"), look.isDark());
    });
}
