/*
 * Checks how the brand logo loses its white matte and is recoloured for light and dark themes, and
 * how the Quillet mark is painted. One-row PNGs built in memory go through
 * RudoDizoBrandLogo::transform and come back as pixel lists that are compared with tables. The
 * cache tests drive forDarkTheme through a replaceable loader or the data folder. Loader, cache
 * and folder are shared static state, so a test that changes one has to put it back before the
 * next test runs.
 */
#include "core/app_assets.h"
#include "core/errors.h"
#include "data/appearance/brand_logo.h"
#include "data/appearance/quillet_brand_art.h"
#include "tests/support/coro.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace {

using Rgba = std::array<int, 4>;

// The format holds straight, not premultiplied, alpha, so the colour of a half transparent pixel
// reaches the PNG exactly as the table gives it.
QByteArray png(const QList<Rgba>& pixels)
{
    QImage image(int(pixels.size()), 1, QImage::Format_RGBA8888);
    for (int x = 0; x < pixels.size(); ++x) {
        const Rgba& p = pixels[x];
        image.setPixel(x, 0, qRgba(p[0], p[1], p[2], p[3]));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Bytes that do not decode give a null image of width 0 and so an empty list, which a size check
// can catch. Row 0 is enough because png() writes a single row.
QList<Rgba> pixelsOf(const QByteArray& bytes)
{
    const QImage image = QImage::fromData(bytes, "PNG").convertToFormat(QImage::Format_RGBA8888);
    QList<Rgba> result;
    for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, 0);
        result.append({qRed(p), qGreen(p), qBlue(p), qAlpha(p)});
    }
    return result;
}

TEST(RudoDizoBrandLogo, TransformPixelTable)
{
    struct Case {
        const char* what;
        Rgba in;
        Rgba light;
        Rgba dark;
    };
    // The first pixel of each image decides the matte.
    const Rgba white{255, 255, 255, 255};
    const Rgba clear{0, 0, 0, 0};
    // On a white corner the expected alpha is the distance of the darkest channel from 255, and
    // the colour is what remains once white is taken out. Brand blue: alpha 255 - 7 = 248, green
    // (148 - 7) * 255 / 248 = 145. An alpha of 3 is dropped and 4 is kept. Existing alpha
    // multiplies in: 127 * 128 / 255 gives 64.
    const Case matte[] = {
        {"white", white, clear, clear},
        {"mid grey", {128, 128, 128, 255}, {0, 0, 0, 127}, {241, 247, 255, 127}},
        {"below the coverage threshold", {252, 253, 254, 255}, clear, clear},
        {"just visible", {251, 251, 251, 255}, {0, 0, 0, 4}, {241, 247, 255, 4}},
        {"brand blue", {7, 148, 250, 255}, {0, 145, 250, 248}, {0, 145, 250, 248}},
        {"half transparent grey", {128, 128, 128, 128}, {0, 0, 0, 64}, {241, 247, 255, 64}},
    };
    // With a transparent corner the light result equals the input. For dark, darkish and nearly
    // grey pixels turn into light ink and keep their alpha, even an alpha of 0. A channel spread
    // of 42 (201 - 159) still counts as grey, while 43 (100 - 57) does not.
    const Case transparent[] = {
        {"transparent corner", clear, clear, {241, 247, 255, 0}},
        {"dark ink", {42, 46, 53, 255}, {42, 46, 53, 255}, {241, 247, 255, 255}},
        {"light grey stays", {210, 210, 210, 128}, {210, 210, 210, 128}, {210, 210, 210, 128}},
        {"grey at the edge of the rule", {201, 201, 159, 255}, {201, 201, 159, 255}, {241, 247, 255, 255}},
        {"too colourful for ink", {100, 100, 57, 255}, {100, 100, 57, 255}, {100, 100, 57, 255}},
        {"orange", {223, 106, 37, 200}, {223, 106, 37, 200}, {223, 106, 37, 200}},
    };
    for (const auto& [table, corner] : {std::pair{std::span<const Case>(matte), white},
                                        std::pair{std::span<const Case>(transparent), clear}}) {
        // The corner takes pixel 0, so the result for table row i is found at i + 1.
        QList<Rgba> input{corner};
        for (const Case& c : table)
            input.append(c.in);
        const QList<Rgba> light = pixelsOf(RudoDizoBrandLogo::transform(png(input), false));
        const QList<Rgba> dark = pixelsOf(RudoDizoBrandLogo::transform(png(input), true));
        ASSERT_EQ(light.size(), input.size());
        for (size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(table[i].what);
            EXPECT_EQ(light[qsizetype(i) + 1], table[i].light);
            EXPECT_EQ(dark[qsizetype(i) + 1], table[i].dark);
        }
    }
}

TEST(RudoDizoBrandLogo, RejectsWhatIsNoPng)
{
    // Twenty bytes hold the PNG signature but cut the header chunk short, so a check of the
    // signature alone would not reject this input.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("GIF89a"), png({{1, 2, 3, 4}}).left(20)}) {
        try {
            RudoDizoBrandLogo::transform(bytes, false);
            ADD_FAILURE() << "no failure";
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid brand PNG"));
        }
    }
}

// The cache and the loader are static and outlive a test, so both ends of each test clear them.
class BrandLogoCache : public testing::Test {
protected:
    void SetUp() override { RudoDizoBrandLogo::resetCache(); }
    void TearDown() override
    {
        // The loaders set here hold a reference to a local counter of the test body, so they must
        // be gone once that body has returned.
        RudoDizoBrandLogo::setAssetLoader({});
        RudoDizoBrandLogo::resetCache();
    }
};

TEST_F(BrandLogoCache, EachFlagIsPreparedOnceAndAFailureStays)
{
    int loads = 0;
    RudoDizoBrandLogo::setAssetLoader([&loads](QString name) -> QCoro::Task<QByteArray> {
        ++loads;
        EXPECT_EQ(name, RudoDizoBrandLogo::assetName);
        co_return png({{255, 255, 255, 255}, {128, 128, 128, 255}});
    });
    const QByteArray dark = runTask(RudoDizoBrandLogo::forDarkTheme(true));
    EXPECT_EQ(runTask(RudoDizoBrandLogo::forDarkTheme(true)), dark);
    EXPECT_EQ(loads, 1);
    // The light variant is not derived from the cached dark one: it loads the asset again, which
    // takes the count to 2.
    const QByteArray light = runTask(RudoDizoBrandLogo::forDarkTheme(false));
    EXPECT_EQ(loads, 2);
    EXPECT_NE(light, dark);
    EXPECT_EQ(pixelsOf(light)[1], (Rgba{0, 0, 0, 127}));

    RudoDizoBrandLogo::resetCache();
    loads = 0;
    RudoDizoBrandLogo::setAssetLoader([&loads](QString) -> QCoro::Task<QByteArray> {
        ++loads;
        co_return QByteArray("not a png");
    });
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(testutil::isA<FormatException>(testutil::failureOf(RudoDizoBrandLogo::forDarkTheme(false))));
    // Two failed calls but one load: the failure itself is cached, and a retry needs resetCache().
    EXPECT_EQ(loads, 1);
}

TEST_F(BrandLogoCache, MissingAssetFailsForThatFlag)
{
    const QString saved = AppAssets::dataDir();
    AppAssets::setDataDir(QStringLiteral("/nonexistent-data-folder"));
    // EXPECT, unlike ASSERT, lets the test go on, so the data folder is restored even when this
    // check fails.
    EXPECT_TRUE(testutil::isA<StateError>(testutil::failureOf(RudoDizoBrandLogo::forDarkTheme(true))));
    AppAssets::setDataDir(saved);
}

// The placeholder drawn at build time, in the data folder and on a white matte.
TEST_F(BrandLogoCache, BuiltPlaceholderPreparesForBothThemes)
{
    const QString saved = AppAssets::dataDir();
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    const QImage light = QImage::fromData(runTask(RudoDizoBrandLogo::forDarkTheme(false)));
    const QImage dark = QImage::fromData(runTask(RudoDizoBrandLogo::forDarkTheme(true)));
    // Restored ahead of the ASSERT lines, which return from the test at once when they fail.
    AppAssets::setDataDir(saved);
    ASSERT_FALSE(light.isNull());
    EXPECT_EQ(light.size(), dark.size());
    EXPECT_EQ(qAlpha(light.pixel(0, 0)), 0);

    QFile file(QStringLiteral(QP_TEST_ASSETS_DIR "/brand/rudodizo-horizontal-white.png"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray matte = file.readAll();
    EXPECT_EQ(qAlpha(QImage::fromData(matte).pixel(0, 0)), 255);
    const QImage unmatted = QImage::fromData(RudoDizoBrandLogo::transform(matte, false));
    EXPECT_EQ(qAlpha(unmatted.pixel(0, 0)), 0);
    EXPECT_EQ(unmatted.size(), light.size());
}

TEST(QuilletBrandMark, MetricsFollowTheSize)
{
    const QuilletBrandMarkMetrics mark{36};
    // The radius is 0.23 of the size (36 * 0.23 = 8.28) and the blur 0.12 of it (36 * 0.12 =
    // 4.32).
    EXPECT_DOUBLE_EQ(mark.cornerRadius(), 8.28);
    EXPECT_DOUBLE_EQ(mark.shadowBlur(), 4.32);
    EXPECT_GT(mark.shadowMargin(), 0);
    EXPECT_DOUBLE_EQ(QuilletBrandMarkMetrics{170}.cornerRadius(), 39.1);
}

// The symbol's top flap is white and its body the brand blue at known points
// of the design grid; the corners of the tile show the tile colour.
TEST(QuilletBrandMark, PaintsTheSymbolOnTheTile)
{
    QImage image(200, 200, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is read.
        QPainter painter(&image);
        paintQuilletBrandMark(painter, QRectF(20, 20, 160, 160));
    }
    // The tile is 160 pixels wide for 1000 units, hence 0.16. For x = 490: 1.2 * 490 - 25 = 563,
    // times 0.16 is 90, plus the tile's offset of 20 gives pixel 110.
    auto at = [&](double x, double y) {
        // Design point -> pixel in the tile.
        return image.pixel(int(20 + (1.2 * x - 25) * 0.16), int(20 + (1.2 * y - 100) * 0.16));
    };
    const QRgb flap = at(490, 330);
    EXPECT_GT(qRed(flap), 230);
    EXPECT_GT(qBlue(flap), 240);
    const QRgb body = at(600, 520);
    EXPECT_LT(qRed(body), 80);
    EXPECT_GT(qBlue(body), 150);
    // Close to the corner yet inside its rounding, whose radius is 0.23 * 160 = 36.8. The mask
    // leaves alpha out of the comparison.
    EXPECT_EQ(image.pixel(40, 30) & 0xFFFFFFu, QuilletBrandMarkMetrics::tileColor & 0xFFFFFFu);
    EXPECT_GT(qAlpha(image.pixel(17, 100)), 0);  // the shadow reaches past the tile
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
}

}  // namespace
