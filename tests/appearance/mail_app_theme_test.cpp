/*
 * Checks the path from a MailAppearance to the theme the app draws with, and the store that keeps
 * the appearance. buildMailAppTheme is compared with literal colours and sizes, first for the
 * default appearance and then for a table of special cases. mailTonalScheme is tested by
 * properties such as tone, contrast and hue rather than by exact colours, apart from two pinned
 * values. The store tests run on a real file store in a temporary folder, wrapped in one that can
 * be told to fail, to show that loading falls back to the default while saving reports its
 * failure.
 */
#include "core/errors.h"
#include "data/appearance/mail_app_theme.h"
#include "data/appearance/mail_appearance_store.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The expected values come from the pearl palette and the modern font, which a MailAppearance
// without arguments selects. The container colour is blended per channel: red is 255 - 0.09 * (255
// - 82) = 239, or 0xEF.
TEST(MailAppTheme, DefaultAppearance)
{
    const MailAppTheme theme = buildMailAppTheme(MailAppearance{});
    EXPECT_FALSE(theme.dark);
    EXPECT_EQ(theme.background, 0xFFF5F6FCu);
    EXPECT_EQ(theme.appBarBackground, 0xFFF5F6FCu);
    EXPECT_EQ(theme.appBarForeground, 0xFF000000u);
    EXPECT_EQ(theme.appBarElevation, 0);
    EXPECT_EQ(theme.card.color, 0xFFFFFFFFu);
    EXPECT_EQ(theme.input.fill, 0xFFFFFFFFu);
    EXPECT_EQ(theme.card.radius, 16);
    EXPECT_EQ(theme.input.radius, 16);
    EXPECT_EQ(theme.card.elevation, 0);
    EXPECT_FALSE(theme.card.borderColor);
    EXPECT_EQ(theme.seed, 0xFF5263DCu);
    EXPECT_EQ(theme.scheme.surface, 0xFFFFFFFFu);
    EXPECT_EQ(theme.scheme.onSurface, 0xFF000000u);
    EXPECT_EQ(theme.scheme.onSurfaceVariant, 0xFF000000u);
    // The accent at 9 % over white.
    EXPECT_EQ(theme.scheme.surfaceContainerHighest, qRgb(0xEF, 0xF1, 0xFC));
    EXPECT_EQ(theme.fontFamily, QStringLiteral("Segoe UI"));
    EXPECT_EQ(theme.platform, MailPlatform::windows);
    EXPECT_FALSE(theme.input.visibleBorder);
    EXPECT_TRUE(theme.input.floatingLabel);
    EXPECT_FALSE(theme.input.dense);
    // Walks the roles by number, so the enum has to stay contiguous from 0. The last check sends
    // each role through its name and back, which fails if two roles share a name.
    for (int i = 0; i < kMailTextRoleCount; ++i) {
        const MailTextStyle& style = theme.text[size_t(i)];
        EXPECT_EQ(style.family, QStringLiteral("Segoe UI"));
        EXPECT_EQ(style.color, 0xFF000000u);
        EXPECT_EQ(mailTextRoleByName(mailTextRoleName(MailTextRole(i))), MailTextRole(i));
    }
    EXPECT_EQ(theme.textStyle(MailTextRole::bodyMedium).size, 14);
    EXPECT_EQ(theme.textStyle(MailTextRole::titleMedium).weight, 500);
    EXPECT_EQ(MailAppearanceTheme::of(&theme), MailAppearance{});
    // A missing theme is allowed and yields the default appearance, so callers need no null check
    // of their own.
    EXPECT_EQ(MailAppearanceTheme::of(nullptr), MailAppearance{});
    EXPECT_EQ(buildMailAppTheme(MailAppearance{}), theme);
}

TEST(MailAppTheme, EdgeCasesOfTheAppearance)
{
    // The ink column is the expected text colour. It is checked both as the scheme's onSurface and
    // as the colour of a text style, since the two must agree.
    struct Case {
        const char* what;
        MailAppearance appearance;
        bool dark;
        MailColor background, surface, seed, ink;
        double radius, elevation;
        bool border;
        const char* family;
    };
    MailCustomStyle elevated;
    elevated.cardStyle = MailCardStyle::elevated;
    MailCustomStyle flat;
    flat.cardStyle = MailCardStyle::flat;
    flat.radius = 0;
    MailCustomStyle outlined;  // the default card style
    outlined.accent = 0xFF216B50;
    // Grey 0x59 reaches only about 3:1 against the black text, so cards and inputs are expected in
    // the background colour instead.
    MailCustomStyle poorSurface;
    poorSurface.background = 0xFFFFFFFF;
    poorSurface.text = 0xFF000000;
    poorSurface.surface = 0xFF595959;
    // A dark custom style is paired below with the light pearl palette, to show that the custom
    // background settles darkness.
    MailCustomStyle night;
    night.background = 0xFF111827;
    night.surface = 0xFF223049;
    night.text = 0xFFB7C6D8;
    // Rows without a custom style expect radius 16 and no border. With one, the radius comes from
    // the style (18 unless set) and the card style decides the rest: elevated gives elevation 3,
    // outlined a border, flat neither. A custom accent becomes the seed.
    const Case cases[] = {
        {"midnight palette", {.palette = MailPalette::midnight}, true, 0xFF10182B, 0xFF1A2640, 0xFF899DFF, 0xFFFFFFFF,
         16, 0, false, "Segoe UI"},
        {"editorial font", {.font = MailFont::editorial}, false, 0xFFF5F6FC, 0xFFFFFFFF, 0xFF5263DC, 0xFF000000, 16, 0,
         false, "Georgia"},
        {"asset font", {.font = MailFont::lora}, false, 0xFFF5F6FC, 0xFFFFFFFF, 0xFF5263DC, 0xFF000000, 16, 0, false,
         "Quilletlora"},
        {"elevated cards", {.custom = elevated}, false, 0xFFF4F7FC, 0xFFFFFFFF, 0xFF3657D6, 0xFF182238, 18, 3, false,
         "Segoe UI"},
        {"flat square cards", {.custom = flat}, false, 0xFFF4F7FC, 0xFFFFFFFF, 0xFF3657D6, 0xFF182238, 0, 0, false,
         "Segoe UI"},
        {"outlined cards", {.custom = outlined}, false, 0xFFF4F7FC, 0xFFFFFFFF, 0xFF216B50, 0xFF182238, 18, 0, true,
         "Segoe UI"},
        {"surface gives way", {.custom = poorSurface}, false, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF3657D6, 0xFF000000, 18, 0,
         true, "Segoe UI"},
        {"custom dark", {.palette = MailPalette::pearl, .custom = night}, true, 0xFF111827, 0xFF223049, 0xFF3657D6,
         0xFFB7C6D8, 18, 0, true, "Segoe UI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MailAppTheme theme = buildMailAppTheme(c.appearance);
        EXPECT_EQ(theme.dark, c.dark);
        EXPECT_EQ(theme.scheme.dark, c.dark);
        EXPECT_EQ(theme.background, c.background);
        EXPECT_EQ(theme.card.color, c.surface);
        EXPECT_EQ(theme.input.fill, c.surface);
        EXPECT_EQ(theme.seed, c.seed);
        EXPECT_EQ(theme.scheme.onSurface, c.ink);
        EXPECT_EQ(theme.textStyle(MailTextRole::headlineSmall).color, c.ink);
        EXPECT_EQ(theme.card.radius, c.radius);
        EXPECT_EQ(theme.input.radius, c.radius);
        EXPECT_EQ(theme.card.elevation, c.elevation);
        EXPECT_EQ(theme.card.borderColor.has_value(), c.border);
        // The border colour is optional, so it may be read only in the cases that expect one.
        if (c.border) {
            EXPECT_EQ(*theme.card.borderColor, theme.scheme.outlineVariant);
            EXPECT_EQ(theme.card.borderWidth, 1);
        }
        EXPECT_EQ(theme.fontFamily, QString::fromLatin1(c.family));
        EXPECT_EQ(theme.appearance, c.appearance);
    }
}

// Tones are CIE L*, so the contrast of two roles follows from their tones alone.
TEST(MailTonalScheme, SeedsGiveRolesAtTheirTones)
{
    // Grey, black and white have no hue of their own and pure green is very saturated. They are
    // included because roles must reach their tones from such seeds too.
    const MailColor seeds[] = {0xFF5263DC, 0xFF899DFF, 0xFFA96335, 0xFF207A52, 0xFF9A4200, 0xFFFFB86B,
                               0xFF808080, 0xFF000000, 0xFFFFFFFF, 0xFF00FF00};
    struct Role {
        const char* name;
        // A pointer to member lets one loop read the roles by table entry, so a further role needs
        // just one more row.
        MailColor MailColorScheme::*member;
        double light, dark;
    };
    const Role roles[] = {
        {"primary", &MailColorScheme::primary, 40, 80},
        {"onPrimary", &MailColorScheme::onPrimary, 100, 20},
        {"primaryContainer", &MailColorScheme::primaryContainer, 90, 30},
        {"onPrimaryContainer", &MailColorScheme::onPrimaryContainer, 10, 90},
        {"secondaryContainer", &MailColorScheme::secondaryContainer, 90, 30},
        {"tertiary", &MailColorScheme::tertiary, 40, 80},
        {"error", &MailColorScheme::error, 40, 80},
        {"surface", &MailColorScheme::surface, 98, 6},
        {"onSurface", &MailColorScheme::onSurface, 10, 90},
        {"outline", &MailColorScheme::outline, 50, 60},
        {"outlineVariant", &MailColorScheme::outlineVariant, 80, 30},
        {"inverseSurface", &MailColorScheme::inverseSurface, 20, 90},
    };
    for (MailColor seed : seeds) {
        for (bool dark : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << seed << (dark ? " dark" : " light"));
            const MailColorScheme scheme = mailTonalScheme(seed, dark);
            for (const Role& role : roles) {
                const MailColor color = scheme.*(role.member);
                EXPECT_EQ(qAlpha(color), 255) << role.name;
                // The tolerance is needed because a colour with 8 bits per channel can seldom hit
                // a tone exactly.
                EXPECT_NEAR(mailTone(color), dark ? role.dark : role.light, 0.6) << role.name;
            }
            // The tones leave room above 4.5. Light primary is tone 40 under tone 100, about
            // 6.5:1, and dark primary is tone 80 under tone 20, about 7.7:1. Changing a tone in
            // the generator can break these pairs.
            EXPECT_GE(mailContrast(scheme.primary, scheme.onPrimary), 4.5);
            EXPECT_GE(mailContrast(scheme.primaryContainer, scheme.onPrimaryContainer), 4.5);
            EXPECT_GE(mailContrast(scheme.surface, scheme.onSurface), 4.5);
            EXPECT_GE(mailContrast(scheme.error, scheme.onError), 4.5);
        }
    }
}

TEST(MailTonalScheme, PrimaryKeepsTheSeedsHue)
{
    for (MailColor seed : {0xFF5263DCu, 0xFFA96335u, 0xFF207A52u, 0xFFAE4269u, 0xFF007F9Cu}) {
        const double hue = mailHue(seed);
        for (bool dark : {false, true}) {
            const MailColor primary = mailTonalScheme(seed, dark).primary;
            double difference = std::fabs(mailHue(primary) - hue);
            // Hue is an angle, so the shorter way round counts: 359 and 2 differ by 357 one way
            // but by 3 the other.
            difference = std::min(difference, 360 - difference);
            EXPECT_LT(difference, 4.0) << std::hex << seed;
            // A nearly grey primary could pass the hue check by chance, so some chroma is required
            // as well.
            EXPECT_GT(mailChroma(primary), 20.0) << std::hex << seed;
        }
    }
    // The pearl accent, pinned so an accidental change of the generator shows.
    EXPECT_EQ(MailCustomStyle::colorHex(mailTonalScheme(0xFF5263DC, false).primary), QStringLiteral("#3A53C9"));
    // In the dark scheme primary sits at tone 80 instead of 40, hence the much lighter colour from
    // the same seed.
    EXPECT_EQ(MailCustomStyle::colorHex(mailTonalScheme(0xFF5263DC, true).primary), QStringLiteral("#C5C0FF"));
}

TEST(MailTextScaling, MultipliesBeforeThePlatformScales)
{
    const MailAppearanceTextScaler scaler{MailTextScaler{1.25}, 1.3};
    // 14 * 1.3 = 18.2 from the appearance, then * 1.25 from the platform = 22.75. The combined
    // factor is 1.25 * 1.3 = 1.625.
    EXPECT_DOUBLE_EQ(scaler.scale(14), 22.75);
    EXPECT_DOUBLE_EQ(scaler.textScaleFactor(), 1.625);
    MailCustomStyle custom;
    custom.textScale = 1.25;
    EXPECT_DOUBLE_EQ(MailAppearanceTextScaler::forAppearance({}, {.custom = custom}).scale(16), 20);
    // Without a custom style there is no text scale to apply, and the size stays as it is.
    EXPECT_DOUBLE_EQ(MailAppearanceTextScaler::forAppearance({}, {}).scale(16), 16);

    const MailAppearanceTextScaler one{MailTextScaler{1.0}, 1.0};
    const MailAppearanceTextScaler alsoOne{MailTextScaler{1.0}, 1.0};
    const MailAppearanceTextScaler larger{MailTextScaler{1.0}, 1.3};
    EXPECT_EQ(one, alsoOne);
    // Equal scalers must hash alike, or lookups in a hash container would miss them.
    EXPECT_EQ(qHash(one), qHash(alsoOne));
    EXPECT_NE(one, larger);
    // The extra parentheses keep the macro from splitting the braced initialiser at its comma.
    EXPECT_NE(one, (MailAppearanceTextScaler{MailTextScaler{1.1}, 1.0}));
}

// Test data is written straight to the real store, while the code under test works through the
// faulty wrapper. Faults can therefore be switched on without disturbing what is already stored.
class MailAppearanceStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        real = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                 dir.filePath(QStringLiteral("store.key")));
        faulty = std::make_shared<FaultySecureStore>(real);
    }
    void put(const QString& text) { runTask(real->write(MailAppearanceStore::key, text)); }
    // A new MailAppearanceStore for each load means the result has to come from the stored text
    // and not from an object that remembers the last save.
    MailAppearance load() { return runTask(MailAppearanceStore(faulty).load()); }

    // Declared first so that it is destroyed last: the folder goes away after the stores that use
    // its files.
    QTemporaryDir dir;
    SecureStorePtr real;
    std::shared_ptr<FaultySecureStore> faulty;
};

TEST_F(MailAppearanceStoreTest, LoadFallsBackToTheDefaultOnEveryFault)
{
    // The last two rows carry a valid palette next to a bad field. The default is expected whole,
    // so one bad field costs the valid ones too. The text scale of 2 is beyond the allowed 1.3.
    const std::pair<const char*, const char*> stored[] = {
        {"empty text", ""},
        {"array", "[]"},
        {"number", "42"},
        {"not JSON", "{palette"},
        {"type error", R"({"palette":"frost","ghostMode":"yes"})"},
        {"bad custom style discards the palette", R"({"palette":"frost","custom":{"textScale":2}})"},
    };
    for (const auto& [what, text] : stored) {
        SCOPED_TRACE(what);
        put(QString::fromUtf8(text));
        EXPECT_EQ(load(), MailAppearance{});
    }
    // The counterpart to the table: a good text does load. Without it, a load() that returned the
    // default for any input would pass.
    put(QStringLiteral(R"({"palette":"frost"})"));
    EXPECT_EQ(load(), MailAppearance{.palette = MailPalette::frost});

    // The frost text is still stored and valid, so the default can come only from the failing
    // read.
    faulty->failAll(FaultySecureStore::Operation::read);
    EXPECT_EQ(load(), MailAppearance{});
}

TEST_F(MailAppearanceStoreTest, NothingStoredGivesTheDefault) { EXPECT_EQ(load(), MailAppearance{}); }

TEST_F(MailAppearanceStoreTest, SaveWritesCompactJsonAndPassesFailuresOn)
{
    MailCustomStyle custom;
    custom.cardStyle = MailCardStyle::elevated;
    const MailAppearance appearance{.palette = MailPalette::ocean, .ghostMode = true, .custom = custom};
    runTask(MailAppearanceStore(faulty).save(appearance));
    // Read past the wrapper, to see the text that really reached the store.
    const auto text = runTask(real->read(MailAppearanceStore::key));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->startsWith(QStringLiteral(R"({"palette":"ocean","font":"modern")")));
    EXPECT_FALSE(text->contains(QLatin1Char('\n')));
    EXPECT_EQ(load(), appearance);

    faulty->failAll(FaultySecureStore::Operation::write);
    EXPECT_TRUE(testutil::isA<StateError>(testutil::failureOf(MailAppearanceStore(faulty).save({}))));
    // Only writes fail, so this load still works and shows that the failed save left the earlier
    // appearance in place.
    EXPECT_EQ(load(), appearance);
}

}  // namespace
