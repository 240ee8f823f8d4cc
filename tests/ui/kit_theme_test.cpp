/*
 * Checks the kit's theme, fonts and icons against the assets the build produced, by comparing what
 * is really drawn or matched with expected colours, sizes and families. The data folder, the
 * theme, the registered fonts and the icon cache are shared by the whole process, so a test that
 * depends on one of them sets or clears it first. The folder has to be set before fonts are
 * registered or icons drawn. Theme tests apply an appearance, let Qt deliver its events, and then
 * read widgets, palette or style sheet; icon tests compare pixels, in part with an uncached render
 * made here.
 */
#include "data/appearance/mail_appearance.h"
#include "tests/ui/kit_test_support.h"
#include "ui/kit_fonts.h"
#include "ui/kit_icons.h"
#include "ui/kit_widgets.h"

#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace {

// The theme instance outlives a test, so the default appearance is applied before and after each
// one. Without the second apply, a palette or text scale set here would carry over into whichever
// test runs next.
class KitThemeTest : public testing::Test {
protected:
    void SetUp() override
    {
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitTheme::instance().apply(MailAppearance{});
    }
    void TearDown() override { KitTheme::instance().apply(MailAppearance{}); }
};

// Measures a label that is already on screen, changes the appearance, and measures the same label
// again, so an update that reached only newly built widgets would fail.
TEST_F(KitThemeTest, ReappliesToOpenWidgetsWhenTheAppearanceChanges)
{
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* label = new KitLabel(QStringLiteral("Inbox"), MailTextRole::bodyMedium);
    layout->addWidget(label);
    page.show();
    QApplication::processEvents();
    // QFontInfo gives the size of the font actually matched, hence the wider tolerance of 0.05
    // below; the later check reads the size requested on the label and allows only 0.01.
    const double base = QFontInfo(label->font()).pointSizeF();
    EXPECT_NEAR(base, KitFonts::pointsForPixels(14 * KitTheme::platformTextScaler().factor), 0.05);
    const QColor before = label->palette().color(QPalette::WindowText);

    MailCustomStyle custom;
    custom.textScale = 1.3;
    custom.background = 0xFF111827;
    custom.surface = 0xFF223049;
    custom.text = 0xFFF0F0F0;
    int changes = 0;
    // The page is the connection's context, so the connection ends with it. TearDown() applies the
    // theme once more after this function's locals are gone, and the lambda must not write to the
    // dead counter then.
    QObject::connect(&KitTheme::instance(), &KitTheme::changed, &page, [&changes] { ++changes; });
    // The style's own scale and the scaler passed here multiply: 14 × 1.3 × 1.25 = 22.75 pixels,
    // the figure the label's point size is checked against below.
    KitTheme::instance().apply(MailAppearance{.custom = custom}, MailTextScaler{1.25});
    QApplication::processEvents();
    EXPECT_EQ(changes, 1);
    EXPECT_DOUBLE_EQ(KitTheme::instance().scaledSize(MailTextRole::bodyMedium), 14 * 1.3 * 1.25);
    EXPECT_NEAR(label->font().pointSizeF(), KitFonts::pointsForPixels(22.75), 0.01);
    EXPECT_NE(label->palette().color(QPalette::WindowText), before);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0xF0, 0xF0, 0xF0));
    EXPECT_TRUE(KitTheme::instance().dark());
}

TEST_F(KitThemeTest, StoredFontTextNeverReachesTheStyleSheet)
{
    MailCustomStyle custom;
    // The text closes the quoted family and its block and then opens a rule of its own, so pasting
    // it unescaped into the sheet would colour every widget red.
    custom.bodyFontFamily = QStringLiteral("x\"; } * { color: red; } QLabel { font-family: \"y");
    KitTheme::instance().apply(MailAppearance{.font = MailFont::lora, .custom = custom});
    const QString sheet = KitTheme::instance().styleSheet();
    EXPECT_FALSE(sheet.contains(QStringLiteral("color: red")));
    EXPECT_FALSE(sheet.contains(*custom.bodyFontFamily));
    // This also keeps the two checks above from passing on an empty sheet: the family of the
    // chosen font has to be there.
    EXPECT_TRUE(sheet.contains(QStringLiteral("font-family: \"Quilletlora\"")));
}

// Despite its name, orange() returns the accent, which is a blue by default. The sky value follows
// from it channel by channel: for red, 82 + 0.28 × (255 − 82) is about 130, or 0x82.
TEST_F(KitThemeTest, ColourGettersFollowTheActiveAppearance)
{
    EXPECT_EQ(ActiveAppearance::orange(), QColor(0x52, 0x63, 0xDC));
    EXPECT_EQ(ActiveAppearance::muted(), QColor(0x4A, 0x56, 0x67));
    EXPECT_EQ(ActiveAppearance::panel(), QColor(Qt::white));
    // White at 28 % over the accent.
    EXPECT_EQ(ActiveAppearance::sky(), QColor(0x82, 0x8F, 0xE6));
    MailCustomStyle custom;
    custom.accent = 0xFF216B50;
    KitTheme::instance().apply(MailAppearance{.palette = MailPalette::midnight});
    EXPECT_EQ(ActiveAppearance::muted(), QColor(0xB7, 0xC6, 0xD8));
    EXPECT_TRUE(ActiveAppearance::isDark());
    // A custom style takes over from the palette even if it sets nothing but the accent: midnight
    // alone counts as dark, midnight with this style as light.
    KitTheme::instance().apply(MailAppearance{.palette = MailPalette::midnight, .custom = custom});
    EXPECT_EQ(ActiveAppearance::orange(), QColor(0x21, 0x6B, 0x50));
    EXPECT_FALSE(ActiveAppearance::isDark());
}

// The largest contrast between `background` and any pixel of `area` in `image`.
double strongestContrast(const QImage& image, const QRect& area, QRgb background)
{
    // Two equal colours have a contrast of 1, the lowest there is, so an empty area gives 1 too.
    double strongest = 1;
    // QRect's bottom() and right() are the last row and column inside it, hence the <= in both
    // loops. The area must lie within the image. Alpha is forced to opaque so that only the
    // colours are compared.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            strongest = std::max(strongest, mailContrast(image.pixel(x, y) | 0xFF000000u, background | 0xFF000000u));
    return strongest;
}

// A check box on a card, as the subscriptions screen and the selection bar
// show it, stands out from the card on every palette, dark ones too (at least
// 3 : 1, the contrast asked of a control's outline), ticked or not, and its
// tick stands out from its fill.
TEST_F(KitThemeTest, CheckBoxesStandOutOnEveryPalette)
{
    for (const MailPaletteInfo& palette : mailPalettes()) {
        SCOPED_TRACE(palette.name);
        KitTheme::instance().apply(MailAppearance{.palette = palette.value});
        QWidget page;
        KitTheme::setFlag(&page, "kitPage", true);
        auto* outer = new QVBoxLayout(&page);
        auto* card = new KitCard;
        outer->addWidget(card);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(12, 12, 12, 12);
        auto* plain = new QCheckBox;
        auto* ticked = new QCheckBox;
        ticked->setChecked(true);
        row->addWidget(plain);
        row->addWidget(ticked);
        row->addStretch();
        page.resize(240, 80);
        page.show();
        QApplication::processEvents();
        // Widget coordinates serve as pixel positions in this image, which holds as long as the
        // grab has a device pixel ratio of 1.
        const QImage image = card->grab().toImage();
        // Four pixels in is within the card's 12-pixel left margin, and half the height keeps
        // clear of the corners, so this reads the bare card.
        const QRgb cardColour = image.pixel(4, image.height() / 2);
        const QRect plainBox = plain->geometry();
        const QRect tickedBox = ticked->geometry();
        EXPECT_GE(strongestContrast(image, plainBox, cardColour), 3.0) << "unticked";
        EXPECT_GE(strongestContrast(image, tickedBox, cardColour), 3.0) << "ticked";
        QStyleOptionButton option;
        // initFrom() copies the general widget state but not whether the box is ticked, so
        // State_On is added by hand.
        option.initFrom(ticked);
        option.state |= QStyle::State_On;
        const QRect indicator = ticked->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, ticked);
        // The indicator's rectangle is relative to the check box and the box's to the card, so the
        // two corners are added. The extra three pixels have to land on the fill, past the outline
        // and short of the tick; another border width or tick shape may need another offset.
        const QRgb fill = image.pixel(tickedBox.topLeft() + indicator.topLeft() + QPoint(3, 3));
        EXPECT_GE(mailContrast(fill | 0xFF000000u, cardColour | 0xFF000000u), 3.0) << "the ticked box's fill";
        EXPECT_GE(strongestContrast(image, tickedBox, fill), 3.0) << "the tick on its fill";
    }
}

// The expected faces must be installed on the machine that runs this. The hasFamily() check tells
// a missing font apart from a wrong mapping.
TEST(KitFonts, WindowsFacesResolveToInstalledSubstitutes)
{
    const std::pair<const char*, KitFontFace> cases[] = {
        {"Segoe UI", {QStringLiteral("Noto Sans"), 400}},
        {"Segoe UI Light", {QStringLiteral("DejaVu Sans"), 200}},
        {"Arial", {QStringLiteral("Liberation Sans"), 400}},
        {"Arial Narrow", {QStringLiteral("DejaVu Sans Condensed"), 400}},
        {"Georgia", {QStringLiteral("DejaVu Serif"), 400}},
        {"Consolas", {QStringLiteral("DejaVu Sans Mono"), 400}},
        {"No Such Face", {QStringLiteral("Noto Sans"), 400}},
    };
    for (const auto& [family, face] : cases) {
        SCOPED_TRACE(family);
        EXPECT_EQ(KitFonts::resolve(QString::fromLatin1(family)), face);
        EXPECT_TRUE(QFontDatabase::hasFamily(face.family));
    }
    // A heavier request than the light face keeps its own weight.
    EXPECT_EQ(KitFonts::resolve(QStringLiteral("Segoe UI Light"), 700).weight, 700);
    // The six system choices all land on an installed face.
    for (const MailFontInfo& font : mailFonts()) {
        if (isMailAssetFont(font.value))
            continue;
        const QFont drawn = KitFonts::font(mailFontFamilyForPlatform(font.value, MailPlatform::windows), 14);
        // QFontInfo names the family the font system really matched, while QFont::family() would
        // only repeat the request.
        EXPECT_TRUE(QFontDatabase::hasFamily(QFontInfo(drawn).family())) << font.name;
    }
}

TEST(KitFonts, EveryAssetFontRegistersUnderItsOwnFamily)
{
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    KitFonts::reset();
    QStringList expected;
    for (const MailFontInfo& font : mailFonts()) {
        if (isMailAssetFont(font.value))
            expected.append(mailFontFamily(font.value));
    }
    // List equality depends on order, so assetFamilies() has to return its names sorted as well as
    // complete. The count below must change whenever an asset font is added or removed.
    expected.sort();
    ASSERT_EQ(expected.size(), 30);
    EXPECT_EQ(KitFonts::assetFamilies(), expected);
    for (const QString& family : expected) {
        SCOPED_TRACE(family.toStdString());
        // A family that fails to register ends the test here, because the checks after it would
        // only describe a substitute.
        ASSERT_TRUE(KitFonts::registerAssetFamily(family));
        EXPECT_EQ(KitFonts::resolve(family), (KitFontFace{family, 400}));
        EXPECT_EQ(QFontInfo(KitFonts::font(family, 16)).family(), family);
        EXPECT_EQ(QFontInfo(KitFonts::font(family, 16, 700)).weight(), 700);
    }
}

TEST(KitFonts, AMissingAssetFolderFallsBackWithoutFailing)
{
    AppAssets::setDataDir(QStringLiteral("/nonexistent-data"));
    // Fonts registered by an earlier test would otherwise still be found, and the empty folder
    // would prove nothing.
    KitFonts::reset();
    EXPECT_FALSE(KitFonts::registerAssetFamily(QStringLiteral("Quilletlora")));
    EXPECT_EQ(KitFonts::resolve(QStringLiteral("Quilletlora")).family, QStringLiteral("Noto Sans"));
    // Both the folder and the font registrations outlive this test, so they are put back for the
    // tests that follow, the folder first.
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    KitFonts::reset();
}

TEST(KitIcons, EveryIconOfTheTableIsInTheDataFolderAndTakesItsColour)
{
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    KitIcons::clearCache();
    int index = 0;
    for (const KitIconInfo& info : KitIcons::table()) {
        SCOPED_TRACE(info.name);
        EXPECT_EQ(int(info.icon), index++) << "the table follows the enumeration";
        EXPECT_TRUE(QFile::exists(AppAssets::path(KitIcons::assetName(info.icon))));
        EXPECT_EQ(KitIcons::byName(QString::fromLatin1(info.name)), info.icon);
        const QImage image = KitIcons::pixmap(info.icon, QColor(0x12, 0x80, 0xF0), 24, 1).toImage();
        // The loops below read up to pixel 23 in both directions, so a wrong size has to stop the
        // test.
        ASSERT_EQ(image.size(), QSize(24, 24));
        int painted = 0;
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                const QRgb pixel = image.pixel(x, y);
                painted += qAlpha(pixel) > 0 ? 1 : 0;
                // Only fully opaque pixels can be compared exactly; on smoothed edges the stored
                // colour is scaled by alpha and comes back rounded.
                if (qAlpha(pixel) == 255)
                    EXPECT_EQ(pixel & 0xFFFFFF, 0x1280F0u);
            }
        }
        // A blank icon would pass the colour check without comparing anything, so some pixels must
        // be painted.
        EXPECT_GT(painted, 10);
    }
}

// The icon as drawn without any cache: its file parsed and rendered afresh.
QImage renderedAfresh(KitIcon icon, const QColor& color, int logicalSize, qreal ratio)
{
    QSvgRenderer renderer(AppAssets::path(KitIcons::assetName(icon)));
    // The image is sized in device pixels: 14 at a ratio of 1.5 gives 21. The lower bound of 1
    // avoids an empty pixmap.
    const int pixels = qMax(1, qRound(logicalSize * ratio));
    QPixmap result(pixels, pixels);
    result.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is read.
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        // SourceIn keeps the icon's shape and replaces its colours: the fill's alpha is multiplied
        // by what is already drawn. With a colour of alpha 97, a solid pixel ends at 97 and a
        // half-covered one near 48.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRect(0, 0, pixels, pixels), color);
    }
    return result.toImage();
}

TEST(KitIcons, CachedPixmapsEqualAFreshRenderForEveryColourSizeAndRatio)
{
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    KitIcons::clearCache();
    const KitIcon icons[] = {KitIcon::inbox, KitIcon::star, KitIcon::checkCircle, KitIcon::expandMore};
    const QColor colors[] = {QColor(0x12, 0x80, 0xF0), Qt::white, QColor(0x12, 0x80, 0xF0, 97), QColor(0xFF, 0xB3, 0x00)};
    const int sizes[] = {24, 20, 14};
    const qreal ratios[] = {1, 1.5, 2};
    // Twice over: the first pass fills the caches, the second reads them.
    for (int pass = 0; pass < 2; ++pass) {
        for (const KitIcon icon : icons) {
            for (const QColor& color : colors) {
                for (const int size : sizes) {
                    for (const qreal ratio : ratios) {
                        SCOPED_TRACE(testing::Message() << KitIcons::info(icon).name << " " << color.name(QColor::HexArgb).toStdString()
                                                        << " " << size << "px x" << ratio << " pass " << pass);
                        const QPixmap cached = KitIcons::pixmap(icon, color, size, ratio);
                        // The ratio needs its own check, because the fresh image has none set and
                        // the comparison below covers only size and pixels.
                        EXPECT_EQ(cached.devicePixelRatio(), ratio);
                        EXPECT_EQ(cached.toImage(), renderedAfresh(icon, color, size, ratio));
                    }
                }
            }
        }
    }

    // Past its bound the cache lets old entries go and still draws them right.
    for (int alpha = 0; alpha < 256; ++alpha) {
        for (const int size : {48, 64})
            KitIcons::pixmap(KitIcon::mail, QColor(0x20, 0x40, 0x60, alpha), size, 2);
    }
    // These two were requested before most of the flood, so they are the likeliest to have been
    // dropped and drawn again.
    EXPECT_EQ(KitIcons::pixmap(KitIcon::inbox, colors[0], 24, 1).toImage(), renderedAfresh(KitIcon::inbox, colors[0], 24, 1));
    EXPECT_EQ(KitIcons::pixmap(KitIcon::mail, QColor(0x20, 0x40, 0x60, 1), 48, 2).toImage(),
              renderedAfresh(KitIcon::mail, QColor(0x20, 0x40, 0x60, 1), 48, 2));
    const QIcon both = KitIcons::icon(KitIcon::star, colors[0], 24);
    EXPECT_FALSE(both.pixmap(24, QIcon::Disabled).isNull());
}

}  // namespace
