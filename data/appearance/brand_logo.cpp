/*
 * Prepares the brand PNG for a light or dark theme and keeps the result. The first request for a
 * theme loads the image, removes a white background and, for dark, recolours the dark grey parts;
 * later requests share that entry until resetCache. Loader and cache are process-wide and have no
 * lock.
 */
#include "data/appearance/brand_logo.h"

#include "core/app_assets.h"
#include "core/async.h"
#include "core/errors.h"

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <map>

const QString RudoDizoBrandLogo::assetName = QStringLiteral("assets/brand/rudodizo-horizontal.png");

namespace {

RudoDizoBrandLogo::AssetLoader& loader()
{
    static RudoDizoBrandLogo::AssetLoader current;
    return current;
}

std::map<bool, SharedResult<QByteArray>>& cache()
{
    static std::map<bool, SharedResult<QByteArray>> results;
    return results;
}

QCoro::Task<QByteArray> prepare(bool dark)
{
    // Copied before the wait, so replacing the loader meanwhile does not destroy the one in use.
    const RudoDizoBrandLogo::AssetLoader load = loader();
    const QByteArray bytes = load ? co_await load(RudoDizoBrandLogo::assetName)
                                  : co_await AppAssets::load(RudoDizoBrandLogo::assetName);
    co_return RudoDizoBrandLogo::transform(bytes, dark);
}

int roundChannel(double value) { return int(std::clamp(std::round(value), 0.0, 255.0)); }

}  // namespace

QCoro::Task<QByteArray> RudoDizoBrandLogo::forDarkTheme(bool dark)
{
    auto& results = cache();
    auto found = results.find(dark);
    // Stored before anyone waits, so a second request during the load finds this entry instead of
    // starting another.
    if (found == results.end())
        found = results.emplace(dark, SharedResult<QByteArray>(prepare(dark))).first;
    return found->second.wait();
}

QByteArray RudoDizoBrandLogo::transform(const QByteArray& png, bool dark)
{
    QImage source;
    if (png.isEmpty() || !source.loadFromData(png, "PNG"))
        throw FormatException(QStringLiteral("Invalid brand PNG"));
    source = source.convertToFormat(QImage::Format_RGBA8888);
    const int width = source.width();
    const int height = source.height();
    const QRgb corner = width > 0 && height > 0 ? source.pixel(0, 0) : 0;
    // One nearly opaque, nearly white corner pixel decides for the whole image; otherwise its own
    // transparency is kept.
    const bool whiteMatte = qAlpha(corner) >= 250 && qRed(corner) >= 233 && qGreen(corner) >= 233
                            && qBlue(corner) >= 233;

    QImage output(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = source.pixel(x, y);
            double r = qRed(pixel);
            double g = qGreen(pixel);
            double b = qBlue(pixel);
            double opacity = qAlpha(pixel) / 255.0;
            if (whiteMatte) {
                const double coverage = std::clamp((255 - std::min({r, g, b})) / 255, 0.0, 1.0);
                // Clears pixels whose darkest channel is 252 or more (3 / 255 = 0.0118) and keeps
                // the division below away from zero.
                if (coverage < 0.012) {
                    output.setPixel(x, y, qRgba(0, 0, 0, 0));
                    continue;
                }
                // Undoes blending over white. For (255, 155, 155) coverage is 100 / 255 = 0.39,
                // giving pure red at 39% opacity.
                auto unmatte = [coverage](double c) { return std::clamp((c - (1 - coverage) * 255) / coverage, 0.0, 255.0); };
                r = unmatte(r);
                g = unmatte(g);
                b = unmatte(b);
                opacity *= coverage;
            }
            const double high = std::max({r, g, b});
            const double low = std::min({r, g, b});
            // Tests the unmatted colour, so soft edges of black lettering turn light too; opacity
            // stays, and colourful parts are left alone.
            if (dark && high - low <= 42 && high < 202) {
                r = 241;
                g = 247;
                b = 255;
            }
            output.setPixel(x, y, qRgba(roundChannel(r), roundChannel(g), roundChannel(b), roundChannel(opacity * 255)));
        }
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!output.save(&buffer, "PNG"))
        throw StateError(QStringLiteral("Could not encode the brand PNG"));
    return encoded;
}

// Leaves the cache alone: themes already prepared keep their image until resetCache. An empty
// loader brings back AppAssets.
void RudoDizoBrandLogo::setAssetLoader(AssetLoader assetLoader) { loader() = std::move(assetLoader); }

void RudoDizoBrandLogo::resetCache() { cache().clear(); }
