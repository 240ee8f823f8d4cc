/*
 * Tests how the update banner looks and behaves around a real window. Each test makes an offer,
 * opens a MailAutomaticUpdateGate over a window with one page, waits for its check to end, and
 * then reads the banner's geometry, texts and buttons. The ports, the count of checks and the
 * stored reminders come from the base fixture, so the count runs on when one test opens several
 * gates. A gate opened suspended makes no check until the suspension ends.
 */
#include "tests/about/update_gate_fixture.h"

#include "core/app_assets.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/mail_automatic_update_gate.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

namespace {

class UpdateBannerViewTest : public UpdateGateTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, around what this class adds. Motion
        // is scaled to 0 because the tests read positions right after processing events.
        UpdateGateTest::SetUp();
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
    }
    void TearDown() override
    {
        // The gate goes while the base fixture that supplied its ports is still set up. The theme
        // is shared by the process, so the default look is put back for the next test.
        gate.reset();
        KitTheme::instance().apply(MailAppearance{});
        UpdateGateTest::TearDown();
    }

    // The gate around a window's layers with one page, shown at `size`.
    void open(QSize size, bool suspended = false)
    {
        auto* layers = new KitWindowLayers;
        auto* page = new KitPage;
        KitTheme::setFlag(page, "kitPage", true);
        layers->pages()->setRoot(page);
        gate = std::make_unique<MailAutomaticUpdateGate>(layers, ports(), suspended);
        gate->resize(size);
        gate->show();
        QApplication::processEvents();
    }
    MailAutomaticUpdateGateController& controller() const { return *gate->controller(); }
    template <class T = QWidget>
    T* find(const QString& name) const
    {
        return gate->findChild<T*>(name);
    }
    // The first check, started by the first frame, has ended.
    void firstCheck()
    {
        // Expects a count of exactly 1, so this helper suits only the first gate of a test; a test
        // with several gates compares with the count it took before.
        ASSERT_TRUE(testutil::waitUntil([&] { return checks() == 1 && !controller().state().checking; }));
        QApplication::processEvents();
    }
    static bool inside(const QWidget* outer, const QWidget* inner)
    {
        // Moves the inner widget's rectangle into the outer one's coordinates, so it works for
        // nested children too.
        const QRect rect(inner->mapTo(outer, QPoint(0, 0)), inner->size());
        return outer->rect().contains(rect);
    }

    // Each part of the card shows whole inside it.
    void expectEverythingFits(const KitCard* banner) const
    {
        for (const char* name : {"automatic-update-title", "automatic-update-line", "automatic-update-later",
                                 "automatic-update-now"}) {
            SCOPED_TRACE(name);
            QWidget* widget = find(QString::fromLatin1(name));
            EXPECT_TRUE(widget->isVisible());
            EXPECT_TRUE(inside(banner, widget));
            // A widget can lie inside the card and still be squeezed. The width is therefore
            // compared with the smallest one it asks for, and a label's height with what its text
            // needs at that width.
            EXPECT_GE(widget->width(), widget->minimumSizeHint().width());
            if (auto* label = qobject_cast<QLabel*>(widget))
                EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        }
    }

    std::unique_ptr<MailAutomaticUpdateGate> gate;
};

}  // namespace

TEST_F(UpdateBannerViewTest, TheFirstFrameChecksAndTheBannerFloatsAtTheTopCentre)
{
    offer();
    open(QSize(1280, 720));
    KitCard* banner = gate->banner();
    // The page has been shown but no check has finished, so there is nothing to announce yet.
    EXPECT_FALSE(banner->isVisible());
    firstCheck();
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->objectName(), QStringLiteral("automatic-update-floating-banner"));
    EXPECT_EQ(banner->width(), MailAutomaticUpdateGate::maxBannerWidth);
    EXPECT_EQ(banner->geometry().center().x(), gate->rect().center().x());
    EXPECT_LT(banner->y(), 20);
    // The page keeps the full area: the banner lies over it and does not push it down.
    EXPECT_EQ(gate->child()->geometry(), gate->rect());
    EXPECT_EQ(find<QLabel>(QStringLiteral("automatic-update-title"))->text(),
              QStringLiteral("Quillet Pro update available"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("automatic-update-line"))->text(),
              QStringLiteral("Version v0.5.19 is available via Quillet Pro updates."));

    find<QPushButton>(QStringLiteral("automatic-update-later"))->click();
    QApplication::processEvents();
    EXPECT_FALSE(banner->isVisible());
    // Putting the banner off stores the source and the version joined by a colon, so the reminder
    // belongs to this one release.
    EXPECT_EQ(memory->values.value(MailUpdateReminderStore::releaseKey),
              QStringLiteral("Quillet Pro updates:v0.5.19"));
}

TEST_F(UpdateBannerViewTest, EverythingFitsInANarrowWindow)
{
    offer();
    open(QSize(420, 800));
    firstCheck();
    KitCard* banner = gate->banner();
    ASSERT_TRUE(banner->isVisible());
    // The card leaves 24 pixels of the window's width free: 420 gives 396.
    EXPECT_EQ(banner->width(), 420 - 24);
    expectEverythingFits(banner);
    // The buttons sit under the texts, not squeezed beside them.
    const auto* line = find(QStringLiteral("automatic-update-line"));
    const auto* later = find(QStringLiteral("automatic-update-later"));
    // Both points are mapped into the card: the top of the button must not be above the bottom of
    // the text line.
    EXPECT_GE(later->mapTo(banner, QPoint(0, 0)).y(), line->mapTo(banner, QPoint(0, line->height())).y());
}

// The card is laid out when it shows, for the window it shows in: sized
// before it first showed, resized while it was hidden, or while it shows.
TEST_F(UpdateBannerViewTest, TheCardFitsTheWindowItShowsIn)
{
    // The flag picks the way to the second size: resized under suspension, before the card has
    // ever shown, or after it is showing.
    const struct {
        const char* name;
        QSize opened;
        QSize shown;
        bool resizedWhileHidden;
    } cases[] = {
        {"wide", {1280, 720}, {1280, 720}, false},
        {"wide, narrowed while hidden", {1280, 720}, {420, 800}, true},
        {"narrow, widened while hidden", {420, 800}, {1280, 720}, true},
        {"wide, narrowed while shown", {1280, 720}, {420, 800}, false},
        {"narrow, widened while shown", {420, 800}, {1024, 700}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer();
        // Checks add up over the cases, so each one waits for one more than it started with.
        const qsizetype before = checks();
        // Opening suspended holds the check back, so the resize below surely comes before the card
        // first shows.
        open(c.opened, c.resizedWhileHidden);
        if (c.resizedWhileHidden) {
            gate->resize(c.shown);
            QApplication::processEvents();
            gate->setSuspended(false);
        }
        ASSERT_TRUE(testutil::waitUntil([&] { return checks() == before + 1 && !controller().state().checking; }));
        QApplication::processEvents();
        // Changes nothing for a gate already resized while hidden; for the others this is the
        // resize with the card on screen.
        gate->resize(c.shown);
        QApplication::processEvents();
        KitCard* banner = gate->banner();
        ASSERT_TRUE(banner->isVisible());
        EXPECT_EQ(banner->width(), std::min(MailAutomaticUpdateGate::maxBannerWidth, c.shown.width() - 24));
        EXPECT_EQ(banner->geometry().center().x(), gate->rect().center().x());
        expectEverythingFits(banner);
        const auto* line = find(QStringLiteral("automatic-update-line"));
        const auto* later = find(QStringLiteral("automatic-update-later"));
        const bool under = later->mapTo(banner, QPoint(0, 0)).y() >= line->mapTo(banner, QPoint(0, line->height())).y();
        // At a window width of 420 the card is 396 wide, below 480, so the buttons must be under
        // the texts; on a card of 480 or more they must not be.
        EXPECT_EQ(under, banner->width() < 480) << "the buttons go under the texts only on a narrow card";
        // Closed before the next case opens its own gate, so an old one cannot add to the count.
        gate.reset();
    }
}

TEST_F(UpdateBannerViewTest, WhileTheUpdateOpensBothButtonsWaitAndTheSpinnerShows)
{
    offer();
    open(QSize(960, 640));
    firstCheck();
    // Held only after the first check, so that the click below stays in its opening state until
    // the test completes it.
    browserHeld = std::make_shared<KitCompletion>();
    auto* now = find<KitButton>(QStringLiteral("automatic-update-now"));
    auto* later = find<KitButton>(QStringLiteral("automatic-update-later"));
    now->click();
    QApplication::processEvents();
    EXPECT_FALSE(now->isEnabled());
    EXPECT_FALSE(later->isEnabled());
    EXPECT_TRUE(now->isBusy());
    browserHeld->complete();
    // Opening ends asynchronously; the address and the hidden banner are checked only after that.
    ASSERT_TRUE(testutil::waitUntil([&] { return !controller().state().opening; }));
    EXPECT_EQ(opened, QList<QUrl>{productPage()});
    EXPECT_FALSE(gate->banner()->isVisible());
}

TEST_F(UpdateBannerViewTest, ASuspendedGateChecksOnTheFrameAfterItEnds)
{
    offer();
    open(QSize(960, 640), true);
    // Gives a check that should not happen a further chance to show itself before the count is
    // read.
    QApplication::processEvents();
    EXPECT_EQ(checks(), 0);
    gate->setSuspended(false);
    // The total is still 1 here: the check was put off by the suspension, neither lost nor made
    // twice.
    firstCheck();
    EXPECT_TRUE(gate->banner()->isVisible());
}
