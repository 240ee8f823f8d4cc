/*
 * Turns the family names a theme uses into fonts that can be drawn on this machine. A name is
 * resolved to a face first: asset families are loaded from files, names in the substitute table
 * are swapped for their first installed replacement, and other names pass if installed or else
 * fall back to one default. The file list and load results sit in one shared state, filled on
 * first use and emptied by reset(). Answers about installed families are kept apart and last for
 * the whole run.
 */
#include "ui/kit_fonts.h"

#include "core/app_assets.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QScreen>
#include <QSet>

#include <optional>

Q_LOGGING_CATEGORY(lcKitFonts, "quillet.kit.fonts", QtWarningMsg)

namespace {

struct Substitute {
    const char* windowsFace;
    std::initializer_list<const char*> installed;
    std::optional<int> weight;  // the weight of the face when the request is not heavier
};

const Substitute kSubstitutes[] = {
    {"Segoe UI", {"Noto Sans", "DejaVu Sans"}, std::nullopt},
    {"Segoe UI Light", {"DejaVu Sans"}, 200},
    {"Arial", {"Liberation Sans", "DejaVu Sans"}, std::nullopt},
    {"Arial Narrow", {"Liberation Sans Narrow", "DejaVu Sans Condensed", "Liberation Sans"}, std::nullopt},
    {"Georgia", {"DejaVu Serif", "Noto Serif", "Liberation Serif"}, std::nullopt},
    {"Consolas", {"DejaVu Sans Mono", "Liberation Mono"}, std::nullopt},
};

const QString kFallback = QStringLiteral("Noto Sans");

struct AssetState {
    bool listed = false;
    QHash<QString, QStringList> files;  // family -> font files
    QSet<QString> registered;
    // Remembered so that a family that failed is neither loaded nor warned about again until
    // reset().
    QSet<QString> failed;
};

AssetState& assets()
{
    static AssetState state;
    return state;
}

void readList()
{
    AssetState& state = assets();
    if (state.listed)
        return;
    // Set before the file is opened, so a missing list is looked for and reported once, not on
    // every request.
    state.listed = true;
    const QString root = AppAssets::path(QStringLiteral("assets/fonts/app"));
    QFile list(QDir(root).filePath(QStringLiteral("fonts.txt")));
    if (!list.open(QIODevice::ReadOnly)) {
        qCWarning(lcKitFonts) << "no interface fonts in" << root;
        return;
    }
    // "<family> <folder> <weight>..." per line.
    for (const QByteArray& line : list.readAll().split('\n')) {
        const QStringList words = QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() < 3)
            continue;
        QStringList files;
        // A line "Fam dir 400 700" gives dir/dir-400.ttf and dir/dir-700.ttf under the root, filed
        // under "Fam".
        for (qsizetype i = 2; i < words.size(); ++i)
            files.append(QDir(root).filePath(words[1] + QLatin1Char('/') + words[1] + QLatin1Char('-') + words[i]
                                             + QStringLiteral(".ttf")));
        state.files.insert(words[0], files);
    }
}

// Asked of the font database once per family: each answer lists every
// installed family and has fontconfig resolve aliases, about a millisecond,
// and the theme, the style sheet and every tile ask again for the same few.
bool installed(const QString& family)
{
    static QMutex lock;
    static QHash<QString, bool> known;
    const QMutexLocker locked(&lock);
    const auto found = known.constFind(family);
    if (found != known.cend())
        return *found;
    const bool has = QFontDatabase::hasFamily(family);
    known.insert(family, has);
    return has;
}

}  // namespace

QStringList KitFonts::assetFamilies()
{
    readList();
    QStringList families = assets().files.keys();
    // Hash keys come in no fixed order; sorting keeps the answer the same from call to call.
    families.sort();
    return families;
}

bool KitFonts::registerAssetFamily(const QString& family)
{
    readList();
    AssetState& state = assets();
    if (state.registered.contains(family))
        return true;
    if (state.failed.contains(family) || !state.files.contains(family))
        return false;
    bool ok = true;
    for (const QString& file : state.files.value(family)) {
        const int id = QFontDatabase::addApplicationFont(file);
        // The file must also provide the family under the very name asked for, since a QFont finds
        // it by that name. One bad weight fails the whole family.
        if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(family))
            ok = false;
    }
    if (!ok) {
        qCWarning(lcKitFonts) << "the interface font" << family << "could not be loaded";
        state.failed.insert(family);
        return false;
    }
    state.registered.insert(family);
    return true;
}

KitFontFace KitFonts::resolve(const QString& family, int weight)
{
    if (family.startsWith(QLatin1String("Quillet"))) {
        if (registerAssetFamily(family))
            return {family, weight};
        return {kFallback, weight};
    }
    // Searched before the plain installed check, so a name in the table is replaced even where
    // that face itself is installed.
    for (const Substitute& substitute : kSubstitutes) {
        if (family != QLatin1String(substitute.windowsFace))
            continue;
        for (const char* candidate : substitute.installed) {
            const QString name = QString::fromLatin1(candidate);
            // Segoe UI Light asked for at 400 becomes DejaVu Sans at 200; asked for at 600 it
            // keeps 600.
            if (installed(name))
                return {name, substitute.weight && weight <= 500 ? *substitute.weight : weight};
        }
        return {kFallback, weight};
    }
    if (installed(family))
        return {family, weight};
    return {kFallback, weight};
}

QFont KitFonts::font(const QString& family, double pixelSize, int weight, double letterSpacing)
{
    const KitFontFace face = resolve(family, weight);
    QFont font(face.family);
    font.setPointSizeF(pointsForPixels(pixelSize));
    font.setWeight(QFont::Weight(face.weight));
    if (letterSpacing != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

double KitFonts::pointsForPixels(double pixels)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // At 96 dpi 16 pixels are 12 points, at 144 dpi they are 8. A missing screen or a dpi of zero
    // counts as 96.
    return pixels * 72.0 / (dpi > 0 ? dpi : 96.0);
}

// Fonts already added to QFontDatabase stay there; only the record of them goes.
void KitFonts::reset() { assets() = AssetState{}; }
