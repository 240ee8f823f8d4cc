// The full-screen reader opened from the home screen, in the window's own
// layers: where the home screen's notices sit while it is open and after.

#include "tests/home/home_views_fixture.h"

#include "main/mail_home_pages.h"
#include "main/mail_home_views.h"
#include "tests/support/focus_walk.h"
#include "ui/snack_bar_host.h"
#include "widgets/compose_page.h"
#include "widgets/mail_detail_page.h"
#include "widgets/mail_floating_actions.h"
#include "widgets/mail_settings_page.h"

namespace {

class HomeReaderTest : public HomeViewsTest {
protected:
    MailReadingServices reading() override
    {
        return MailReadingServices{.ui = kitUi.get(), .dataDir = QStringLiteral(QP_BUILT_DATA_DIR)};
    }
    // Opens `item` in the full reader; the reader, once it is on top.
    MailDetailPage* read(const MailItem& item)
    {
        spawn(home->_open(item));
        settle();
        return qobject_cast<MailDetailPage*>(layers->pages()->top());
    }
    // The rectangle of `widget` in the window's layers.
    QRect inLayers(const QWidget* widget) const { return QRect(widget->mapTo(layers, QPoint(0, 0)), widget->size()); }
};

// The home screen's list re-renders behind the reader (a refresh, a mark as
// read) and names its own place for notices; the reader's still wins while it
// is shown, and the list's is used again once it is closed.
TEST_F(HomeReaderTest, NoticesSitAboveTheReadersBarWhateverTheListBehindDoes)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Quarterly report"), 3), mail(QStringLiteral("Lunch?"), 1)};
    open(QSize(1280, 720));
    registerMailDetailPage(*kitUi, reading());
    for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(800, 640)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        resize(size);
        MailDetailPage* reader = read(state().messages.last());
        ASSERT_NE(reader, nullptr);
        runTask(home->_refresh());
        settle();
        kitUi->notice(QStringLiteral("Marked as read."));
        QApplication::processEvents();
        KitSnackBarHost* bars = layers->snackBars();
        ASSERT_TRUE(bars->isVisible());
        EXPECT_EQ(bars->anchor(), reader->snackBarArea());
        EXPECT_LT(bars->geometry().bottom(), inLayers(reader->actions()).top());

        reader->finish();
        settle();
        ASSERT_NE(layers->pages()->top(), reader);
        if (page->body()->objectName() == u"home-desktop") {
            // Back in three panes: above the reading pane's own bar.
            const auto* bar = page->desktop()->findChild<MailFloatingActions*>();
            ASSERT_NE(bar, nullptr);
            EXPECT_FALSE(bars->geometry().intersects(inLayers(bar)));
        } else {
            EXPECT_EQ(bars->anchor(), nullptr) << "the window's bottom";
        }
        bars->removeCurrent();
        settle();
    }
}

// "Message sent." waits on the reader for the user. Forward opens compose over
// the reader: the notice stays with the reader, so it covers none of
// compose's controls while the person writes, and it is back with the reader.
TEST_F(HomeReaderTest, ANoticeStaysWithTheReaderWhileComposeLiesOverIt)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Quarterly report"), 3)};
    open(QSize(800, 640));
    registerMailDetailPage(*kitUi, reading());
    registerComposePage(*kitUi, ComposeServices{.store = memory, .ui = kitUi.get(), .clock = &time, .timers = &time});
    KitSnackBarHost* bars = layers->snackBars();
    const auto coveredControls = [&](const QWidget* screen) {
        QStringList covered;
        if (!bars->isVisible())
            return covered;
        for (const QWidget* control : screen->findChildren<QWidget*>()) {
            if (control->focusPolicy() != Qt::NoFocus && control->isVisible()
                && inLayers(control).intersects(bars->geometry()))
                covered.append(control->objectName());
        }
        return covered;
    };
    for (const QSize size : {QSize(800, 640), QSize(1280, 720)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        resize(size);
        MailDetailPage* reader = read(state().messages.first());
        ASSERT_NE(reader, nullptr);
        home->_showSentShortcut();
        settle();
        ASSERT_TRUE(bars->isVisible());

        reader->controller()->forward();
        settle();
        auto* compose = qobject_cast<ComposePage*>(layers->pages()->top());
        ASSERT_NE(compose, nullptr);
        ASSERT_TRUE(compose->findChild<QWidget*>(QStringLiteral("compose-send"))->isVisible());
        EXPECT_EQ(coveredControls(compose), QStringList());
        time.advance(10s);
        settle();
        EXPECT_EQ(coveredControls(compose), QStringList()) << "10 s later";

        layers->pages()->pop(false);
        settle();
        ASSERT_EQ(layers->pages()->top(), reader);
        ASSERT_TRUE(bars->isVisible()) << "back with the reader";
        EXPECT_EQ(bars->currentText(), QStringLiteral("Message sent."));
        EXPECT_EQ(bars->anchor(), reader->snackBarArea());
        bars->removeCurrent();
        reader->finish();
        settle();
    }
}

// "Message sent." raised while the reader is open stays, once the reader has
// closed, with the home screen: Settings and its Appearance page, opened from
// there, show nothing of it (it lies over none of their controls and none of
// its buttons is a stop of their Tab chains), and it is back on the home
// screen, until dismissed, when they close.
TEST_F(HomeReaderTest, ANoticeOfTheHomeScreenStaysOffTheSettingsPages)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Quarterly report"), 3)};
    open(QSize(1280, 720));
    registerMailDetailPage(*kitUi, reading());
    registerMailSettingsPage(*kitUi, MailSettingsServices{.store = store, .supportFolder = supportFolder.path(),
                                                          .clock = &time, .clipboard = clipboard});
    KitSnackBarHost* bars = layers->snackBars();
    QWidget* action = bars->findChild<QWidget*>(QStringLiteral("kit-snack-bar-action"));
    QWidget* dismiss = bars->findChild<QWidget*>(QStringLiteral("kit-snack-bar-close"));
    // What of the notice a person meets on `screen`: its rectangle over a control, its buttons in the chain.
    const auto met = [&](QWidget* screen) {
        QStringList found;
        const QRect shown = bars->isVisible() ? inLayers(bars) : QRect();
        for (const QWidget* control : screen->findChildren<QWidget*>()) {
            if (control->focusPolicy() != Qt::NoFocus && control->isVisible() && inLayers(control).intersects(shown))
                found.append(QStringLiteral("over ") + control->objectName());
        }
        const QList<QWidget*> stops = focuswalk::tabStops(window);
        for (QWidget* button : {action, dismiss})
            if (stops.contains(button))
                found.append(QStringLiteral("Tab reaches ") + button->objectName());
        return found;
    };
    focuswalk::atEachSizeAndLook({QSize(1280, 720), QSize(960, 640), QSize(800, 640)}, [&](QSize size,
                                                                                         const MailAppearance& look) {
        resize(size);
        MailDetailPage* reader = read(state().messages.first());
        ASSERT_NE(reader, nullptr);
        home->_showSentShortcut();  // the reply sent from the reader
        settle();
        ASSERT_TRUE(bars->isVisible());
        reader->finish();
        settle();
        ASSERT_TRUE(bars->isVisible()) << "over the home screen";
        EXPECT_EQ(bars->currentText(), QStringLiteral("Message sent."));

        spawn(home->_openSettings());
        settle();
        auto* hub = layers->pages()->top();
        ASSERT_TRUE(qobject_cast<MailSettingsPage*>(hub));
        EXPECT_EQ(met(hub), QStringList());
        auto* card = hub->findChild<QWidget*>(QStringLiteral("settings-section-appearance"));
        ASSERT_TRUE(card);
        card->setFocus(Qt::TabFocusReason);
        focuswalk::press(Qt::Key_Return);
        settle();
        auto* appearance = qobject_cast<MailSettingsSectionPage*>(layers->pages()->top());
        ASSERT_TRUE(appearance);
        time.advance(5min);
        settle();
        EXPECT_EQ(met(appearance), QStringList()) << "5 minutes later";
        focuswalk::picture(appearance, QStringLiteral("home-notice-over-appearance"), look.isDark());

        layers->pages()->pop();
        settle();
        EXPECT_EQ(met(hub), QStringList());
        layers->pages()->pop();
        settle();
        ASSERT_EQ(layers->pages()->depth(), 1);
        ASSERT_TRUE(bars->isVisible()) << "back with the home screen";
        EXPECT_EQ(bars->currentText(), QStringLiteral("Message sent."));
        focuswalk::picture(page, QStringLiteral("home-notice-back-home"), look.isDark());
        bars->removeCurrent();
        settle();
    });
}

}  // namespace
