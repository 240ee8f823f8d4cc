#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

// Font families as the theme names them, turned into faces this machine has.
//
// The 30 asset families ("Quilletinter", ...) are registered from the data
// folder (assets/fonts/app, listed in its fonts.txt) with
// QFontDatabase::addApplicationFont the first time a family is asked for.
// The Windows faces that the appearance names are drawn with substitutes:
//
//   Segoe UI        Noto Sans, DejaVu Sans
//   Segoe UI Light  DejaVu Sans at extra-light weight
//   Arial           Liberation Sans, DejaVu Sans
//   Arial Narrow    Liberation Sans Narrow, DejaVu Sans Condensed, Liberation Sans
//   Georgia         DejaVu Serif, Noto Serif, Liberation Serif
//   Consolas        DejaVu Sans Mono, Liberation Mono
//
// the first that is installed wins (scripts/install-deps.sh installs them). A
// name that is installed as it is stays; anything else draws in Noto Sans.
struct KitFontFace {
    QString family;
    int weight = 400;

    friend bool operator==(const KitFontFace&, const KitFontFace&) = default;
};

class KitFonts {
public:
    KitFonts() = delete;

    // The installed face for a theme family at a weight. Registers an asset
    // family on first use.
    static KitFontFace resolve(const QString& family, int weight = 400);
    // The families the data folder provides, as fonts.txt lists them.
    static QStringList assetFamilies();
    // Registers every weight of an asset family; false when it is not one of
    // ours or its files could not be loaded (then a warning is logged once).
    static bool registerAssetFamily(const QString& family);
    // A font of the resolved face at a size in logical pixels.
    static QFont font(const QString& family, double pixelSize, int weight = 400, double letterSpacing = 0);
    // Logical pixels as points on the primary screen (style sheets take points
    // with a fraction, pixels only whole).
    static double pointsForPixels(double pixels);
    // Forgets which data folder was read (tests that switch it).
    static void reset();
};
