#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>

// The maker's horizontal logo, prepared for light and dark themes: a white
// matte becomes transparent (keeping the ink's soft edges), and on dark themes
// grey-to-black ink turns near-white. Each flag is prepared at most once per
// process; a failure stays remembered too.
class RudoDizoBrandLogo {
public:
    static const QString assetName;  // "assets/brand/rudodizo-horizontal.png"

    RudoDizoBrandLogo() = delete;

    // The prepared PNG bytes; fails (and keeps failing) when the asset is
    // missing or no PNG. UI thread only.
    static QCoro::Task<QByteArray> forDarkTheme(bool dark);
    // Throws FormatException "Invalid brand PNG" for bytes that are no decodable PNG.
    static QByteArray transform(const QByteArray& png, bool dark);

    // Where the asset's bytes come from (default: the data folder); tests count loads.
    using AssetLoader = std::function<QCoro::Task<QByteArray>(QString)>;
    static void setAssetLoader(AssetLoader loader);
    // Forgets both prepared results (tests only).
    static void resetCache();
};
