/*
 * Tests the small widgets that several mail screens share: account badge, floating action bar,
 * first-account welcome, brand mark and loading indicator. The fixture puts theme, motion, assets
 * and installation settings into a known state before each test, since all of them are
 * process-wide. Tests then build a widget, alone or inside a shown window, let pending events run
 * where layout matters, and check its properties, its children found by object name, or its
 * rendered pixels. Object names, texts and colours are therefore part of what is pinned here.
 */
#include "core/app_assets.h"
#include "data/appearance/quillet_brand_art.h"
#include "core/installation_settings.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"
#include "widgets/mail_account_badge.h"
#include "widgets/mail_first_account_welcome.h"
#include "widgets/mail_floating_actions.h"
#include "widgets/mail_loading_indicator.h"
#include "widgets/quillet_brand_mark.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace {

class SharedViews : public testing::Test {
protected:
    void SetUp() override
    {
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
        // Also undoes the palette a previous test may have left behind: the brand identity test
        // ends with midnight applied.
        KitTheme::instance().apply(MailAppearance{});
        // The copy is taken before the change below, so TearDown can put back exactly what was
        // there.
        saved = InstallationSettings::current();
        InstallationSettings settings = saved;
        // The badge table has a row whose host equals this one except for its capitals, so the two
        // must be changed together.
        settings.defaultMailHost = QStringLiteral("mail.rudodizo.test");
        InstallationSettings::setCurrent(settings);
    }
    void TearDown() override { InstallationSettings::setCurrent(saved); }
    InstallationSettings saved;
};

TEST_F(SharedViews, AccountBadgeRules)
{
    // One row of the badge table. A host of nullopt means none was given, which is distinct from
    // the empty string in the last row. A colour of nullopt means the style carries no colour of
    // its own.
    struct Case {
        const char* email;
        std::optional<QString> host;
        const char* glyph;
        std::optional<quint32> color;
        const char* label;
    };
    const Case cases[] = {
        {"  Ann.Lee@GMAIL.com ", std::nullopt, "G", 0xFF4285F4, "Google account"},
        {"ann@googlemail.com", std::nullopt, "G", 0xFF4285F4, "Google account"},
        {"ann@company.test", QStringLiteral("IMAP.GMAIL.COM"), "G", 0xFF4285F4, "Google account"},
        {"ann@yahoo.com", std::nullopt, "Y!", 0xFF6001D2, "Yahoo account"},
        {"ann@notyahoo.com", std::nullopt, "Y!", 0xFF6001D2, "Yahoo account"},
        {"ann@ymail.com", std::nullopt, "Y!", 0xFF6001D2, "Yahoo account"},
        {"ann@yahoo.co.uk", std::nullopt, "@", std::nullopt, "Custom email provider account"},
        {"ann@example.org", QStringLiteral("imap.mail.yahoo.com"), "Y!", 0xFF6001D2, "Yahoo account"},
        {"ann@mail.com", std::nullopt, "@", 0xFF0877B9, "mail.com account"},
        {"ann@email.com", QStringLiteral("outlook.office365.com"), "@", 0xFF0877B9, "mail.com account"},
        {"ann@contoso.test", QStringLiteral("outlook.office365.com"), "M", 0xFF0877D1, "Microsoft account"},
        {"ann@contoso.test", QStringLiteral("smtp.OFFICE365.com"), "M", 0xFF0877D1, "Microsoft account"},
        {"ann@gmail.com", QStringLiteral("outlook.office365.com"), "G", 0xFF4285F4, "Google account"},
        {"ann@rudodizo.test", QStringLiteral("Mail.Rudodizo.Test"), "V", 0xFFDF6A25, "RudoDizo account"},
        {"no-at-sign", std::nullopt, "@", std::nullopt, "Custom email provider account"},
        {"ann@example.com", QStringLiteral(""), "@", std::nullopt, "Custom email provider account"},
    };
    for (const Case& c : cases) {
        // Names the address in a failure message. The two contoso.test rows share one address, so
        // there the host has to be looked up in the table.
        SCOPED_TRACE(c.email);
        const MailAccountBadgeStyle style = mailAccountBadgeStyle(QString::fromLatin1(c.email), c.host);
        EXPECT_EQ(style.glyph, QString::fromLatin1(c.glyph));
        EXPECT_EQ(style.color, c.color);
        EXPECT_EQ(style.accessibleName(), QString::fromLatin1(c.label));
        // The widget is checked beside the style function, so the two cannot drift apart in the
        // name read to assistive tools.
        EXPECT_EQ(MailAccountBadge(QString::fromLatin1(c.email), c.host).accessibleName(), QString::fromLatin1(c.label));
    }
}

// A window of the given width holding the bar.
std::unique_ptr<QWidget> windowWith(QWidget* content, int width)
{
    // Adding the content to the layout makes it a child of the window, so the returned pointer
    // owns both. Callers pass a widget made with `new`, never delete it themselves, and must keep
    // the window for as long as they use the content.
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(content);
    window->resize(width, 300);
    window->show();
    // Showing the window and running its events applies the layout, so callers read real sizes and
    // not those from before the first layout.
    QApplication::processEvents();
    return window;
}

TEST_F(SharedViews, FloatingActionsHideTheirLabelsBelow365Pixels)
{
    // 364 and 365 sit on either side of the switch, and 1280 checks the wide case. These are
    // widths of the window, not of the bar, which sits inside the layout's margins.
    for (const auto& [width, labels] : {std::pair{364, false}, std::pair{365, true}, std::pair{1280, true}}) {
        // Each pass needs a fresh bar, because the window that owns it is destroyed at the end of
        // the pass.
        auto* bar = new MailFloatingActions([] {}, [] {}, [] {}, [](QString) {}, {});
        auto window = windowWith(bar, width);
        EXPECT_EQ(bar->labelsShown(), labels) << width;
        EXPECT_EQ(bar->findChild<QToolButton*>(QStringLiteral("message-floating-reply"))->toolButtonStyle(),
                  labels ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
        // Matters most at 1280, where the window offers plenty of room and the bar still has to
        // keep to its maximum.
        EXPECT_LE(bar->width(), MailFloatingActions::maxWidth);
    }
    // Resizing the window changes it while the bar is shown.
    auto* bar = new MailFloatingActions([] {}, [] {}, [] {}, [](QString) {}, {});
    // Starts above the limit and then shrinks the same window, so the change has to come from the
    // bar reacting to a resize and not from its construction.
    auto window = windowWith(bar, 800);
    window->resize(300, 300);
    QApplication::processEvents();
    EXPECT_FALSE(bar->labelsShown());
}

TEST_F(SharedViews, FloatingActionsDimAnAbsentActionAndRunTheOthers)
{
    // Every callback appends to this list, so the one comparison further down checks which actions
    // ran, how often and in what order. The third action, delete, is null and must leave its
    // button disabled.
    QStringList ran;
    auto* bar = new MailFloatingActions([&ran] { ran.append(QStringLiteral("reply")); },
                                        [&ran] { ran.append(QStringLiteral("forward")); }, nullptr,
                                        [&ran](QString value) { ran.append(QStringLiteral("more:") + value); },
                                        {{QStringLiteral("Add star"), QStringLiteral("star")},
                                         {QStringLiteral("Print"), QStringLiteral("print")}});
    auto window = windowWith(bar, 800);
    auto* remove = bar->findChild<QToolButton*>(QStringLiteral("message-floating-delete"));
    EXPECT_FALSE(remove->isEnabled());
    // Qt ignores click() on a disabled button, so this must add nothing to `ran`.
    remove->click();
    bar->findChild<QToolButton*>(QStringLiteral("message-floating-reply"))->click();
    bar->findChild<QToolButton*>(QStringLiteral("message-floating-forward"))->click();
    auto* more = bar->findChild<QToolButton*>(QStringLiteral("message-floating-more"));
    EXPECT_EQ(more->toolTip(), QStringLiteral("More email actions"));
    // An ASSERT, because the lines below index the second entry.
    ASSERT_EQ(bar->moreMenu()->actions().size(), 2);
    EXPECT_EQ(bar->moreMenu()->actions()[1]->text(), QStringLiteral("Print"));
    // Each menu entry pairs a label with a value. Triggering the one labelled "Print" hands
    // "print" to the callback, which records "more:print".
    bar->moreMenu()->actions()[1]->trigger();
    EXPECT_EQ(ran, (QStringList{QStringLiteral("reply"), QStringLiteral("forward"), QStringLiteral("more:print")}));
    EXPECT_EQ(bar->objectName(), QStringLiteral("message-floating-actions"));
    EXPECT_EQ(remove->accessibleName(), QStringLiteral("Delete"));
    EXPECT_EQ(more->accessibleName(), QStringLiteral("More"));

    // Tab marks a cell with the kit's focus ring, along its top edge.
    QApplication::setActiveWindow(window.get());
    auto* forward = bar->findChild<QToolButton*>(QStringLiteral("message-floating-forward"));
    // Focus starts on the reply button, so that a single Tab has to land on forward, the next
    // cell. Keyboard focus needs an active window, which is why the window is activated first.
    bar->findChild<QToolButton*>(QStringLiteral("message-floating-reply"))->setFocus();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    // The key goes straight to the focused widget, so no real keyboard input from the window
    // system is involved.
    QApplication::sendEvent(QApplication::focusWidget(), &tab);
    QApplication::processEvents();
    // Without focus there is no ring to look for, so the test stops here instead of failing on a
    // pixel.
    ASSERT_TRUE(forward->hasFocus());
    // Samples the middle of the cell's top edge, one pixel down. The point is mapped to window
    // coordinates because the grab covers the whole window.
    EXPECT_EQ(window->grab().toImage().pixelColor(forward->mapTo(window.get(), QPoint(forward->width() / 2, 1))),
              KitTheme::qcolor(KitTheme::instance().scheme().onSurface));
}

TEST_F(SharedViews, WelcomeShowsTheIdentityHeadlineAndAddButton)
{
    int added = 0;
    auto* welcome = new MailFirstAccountWelcome([&added] { ++added; });
    auto window = windowWith(welcome, 1280);
    auto* logo = welcome->findChild<QWidget*>(QStringLiteral("welcome-logo"));
    // ASSERT rather than EXPECT, as the pointer is used on the next line; the same goes for
    // `identity`.
    ASSERT_TRUE(logo);
    auto* identity = logo->findChild<QuilletBrandIdentity*>();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->mark()->markSize(), 170);
    EXPECT_EQ(identity->accessibleName(), QStringLiteral("Quillet Pro"));
    EXPECT_EQ(welcome->findChild<KitLabel*>(QStringLiteral("welcome-headline"))->text(),
              QStringLiteral("Your email,\ntogether."));
    EXPECT_EQ(welcome->findChild<KitLabel*>(QStringLiteral("welcome-explanation"))->text(),
              QStringLiteral("Add an account to bring your inboxes together."));
    EXPECT_EQ(welcome->findChild<KitLabel*>(QStringLiteral("welcome-credit"))->text(),
              QStringLiteral("Developed by RudoDizo"));
    EXPECT_EQ(welcome->addButton()->text(), QStringLiteral("Add email account"));
    // One click must count exactly once, which would also expose a callback connected twice.
    welcome->addButton()->click();
    EXPECT_EQ(added, 1);
}

TEST_F(SharedViews, BrandIdentityStacksTheMarkTwoPixelsAboveTheWordmark)
{
    QuilletBrandIdentity identity(104);
    // The widget stands alone without a layout around it, so it takes its preferred size by hand
    // before positions are measured.
    identity.resize(identity.sizeHint());
    identity.show();
    QApplication::processEvents();
    // tileRect() is relative to the mark, while the wordmark's geometry is relative to the parent,
    // so the tile is shifted by the mark's position before the two are compared.
    const QRectF tile = identity.mark()->tileRect().translated(identity.mark()->pos());
    EXPECT_EQ(tile.width(), 104);
    EXPECT_EQ(identity.wordmark()->objectName(), QStringLiteral("quillet-brand-wordmark"));
    // QRectF::bottom() is top plus height, without the one pixel offset of QRect. A tile from 6 to
    // 110 therefore expects the wordmark at 112.
    EXPECT_EQ(identity.wordmark()->geometry().top(), int(tile.bottom()) + 2);
    EXPECT_EQ(identity.mark()->objectName(), QStringLiteral("quillet-brand-symbol"));

    // "QUILLET" in the dark ink on a light scheme, near-white on a dark one.
    for (const auto& [palette, ink] : {std::pair{MailPalette::pearl, QColor(0x0C, 0x19, 0x35)},
                                       std::pair{MailPalette::midnight, QColor(0xF3, 0xF8, 0xFF)}}) {
        KitTheme::instance().apply(MailAppearance{.palette = palette});
        const QImage image = identity.wordmark()->grab().toImage();
        bool found = false;
        // Searches the left third of the wordmark, for instance columns 0 to 29 of 90, and stops
        // at the first exact match. One hit is enough, because smoothed letter edges blend into
        // other shades.
        for (int y = 0; y < image.height() && !found; ++y)
            for (int x = 0; x < image.width() / 3 && !found; ++x)
                found = QColor(image.pixel(x, y)) == ink;
        EXPECT_TRUE(found) << ink.name().toStdString();
    }
}

// The widget shows the mark as the brand art draws it, at each size and on
// every paint; only rounding of the shadow's and the edges' blending may differ.
TEST_F(SharedViews, BrandMarkPaintsTheBrandArtAtEachSize)
{
    // 36 returns after 104, so a mark drawn after one of another size is compared as well.
    for (const double size : {36.0, 104.0, 36.0, 170.0}) {
        SCOPED_TRACE(size);
        QuilletBrandMark mark(size);
        const QColor background(0x2A, 0x60, 0xC8);
        QImage expected(mark.size(), QImage::Format_ARGB32_Premultiplied);
        expected.fill(background);
        {
            // The block ends the painter before the image is read.
            QPainter painter(&expected);
            paintQuilletBrandMark(painter, mark.tileRect());
        }
        // The second pass renders the same widget again onto a fresh background, so a repaint has
        // to match as closely as the first paint.
        for (int paint = 0; paint < 2; ++paint) {
            QImage shown(mark.size(), QImage::Format_ARGB32_Premultiplied);
            shown.fill(background);
            // With DrawChildren as the only flag the widget's own window background is left out,
            // so the blue fill shows through wherever the mark is transparent, as it does in
            // `expected`.
            mark.render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);
            int worst = 0;
            for (int y = 0; y < shown.height(); ++y) {
                for (int x = 0; x < shown.width(); ++x) {
                    const QRgb a = shown.pixel(x, y);
                    const QRgb b = expected.pixel(x, y);
                    // Keeps the largest difference found in any single colour channel of any
                    // pixel. The colours (42, 96, 200) and (43, 98, 200) give 2 and still pass; a
                    // difference of 3 anywhere fails.
                    worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                      std::abs(qBlue(a) - qBlue(b))});
                }
            }
            EXPECT_LE(worst, 2) << "paint " << paint;
        }
    }
}

TEST_F(SharedViews, LoadingIndicatorCarriesItsKeyAndMessage)
{
    // The escape is a single ellipsis character, not three dots, and message() must return the
    // text unchanged.
    MailLoadingIndicator indicator(QStringLiteral("Loading inbox\u2026"));
    EXPECT_EQ(indicator.objectName(), QStringLiteral("mailbox-loading-indicator"));
    EXPECT_EQ(indicator.message(), QStringLiteral("Loading inbox\u2026"));
}

}  // namespace
