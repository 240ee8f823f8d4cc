/*
 * Builds a complete light or dark colour scheme from one seed colour by way of CIE Lab. The seed
 * gives a hue and a chroma, from which six palettes are made; each role is then a palette's colour
 * at a fixed tone. Asking for a tone goes from LCh to Lab to linear sRGB, and the chroma is
 * lowered if the result lies outside sRGB. The conversions in the two directions mirror each
 * other, so their constants and matrices have to stay in step.
 */
#include "data/appearance/mail_tonal_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

// D65 white point of sRGB, Y = 100.
constexpr double kWhiteX = 95.047;
constexpr double kWhiteY = 100.0;
constexpr double kWhiteZ = 108.883;

// The threshold differs slightly from the one used for luminance in the custom style, but both lie
// between 10 / 255 and 11 / 255, so 8-bit channels take the same branch in both.
double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double fromLinear(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

double labF(double t)
{
    // Below e, about 0.008856, a straight line replaces the cube root, which is infinitely steep
    // at zero. The two pieces meet at e, and t = 0 gives 16 / 116, which makes the L* of black
    // exactly 0.
    constexpr double e = 216.0 / 24389.0;
    constexpr double k = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (k * t + 16) / 116;
}

double labFInverse(double f)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double k = 24389.0 / 27.0;
    // Compares the cube with the same limit as labF, so each value goes back through the branch it
    // came from. The changeover is at f = 24 / 116, which is L* = 8.
    const double cube = f * f * f;
    return cube > e ? cube : (116 * f - 16) / k;
}

struct Lab {
    double l, a, b;
};

Lab labOf(MailColor color)
{
    const double r = toLinear(qRed(color) / 255.0);
    const double g = toLinear(qGreen(color) / 255.0);
    const double b = toLinear(qBlue(color) / 255.0);
    // Each row sums to its white point component (0.95047, 1 and 1.08883), so greys get a and b of
    // practically 0 and white gets L* = 100.
    const double x = (0.41233895 * r + 0.35762064 * g + 0.18051042 * b) * 100;
    const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) * 100;
    const double z = (0.01932141 * r + 0.11916382 * g + 0.95034478 * b) * 100;
    const double fx = labF(x / kWhiteX);
    const double fy = labF(y / kWhiteY);
    const double fz = labF(z / kWhiteZ);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// Linear sRGB of an Lab colour; components may fall outside 0..1.
std::array<double, 3> linearOf(const Lab& lab)
{
    // Undoes the last line of labOf: fy comes from l alone, then a and b give fx and fz relative
    // to it.
    const double fy = (lab.l + 16) / 116;
    const double fx = fy + lab.a / 500;
    const double fz = fy - lab.b / 200;
    const double x = labFInverse(fx) * kWhiteX / 100;
    const double y = labFInverse(fy) * kWhiteY / 100;
    const double z = labFInverse(fz) * kWhiteZ / 100;
    return {3.2413774792388685 * x - 1.5376652402851851 * y - 0.49885366846268053 * z,
            -0.9691452513005321 * x + 1.8758853451067872 * y + 0.04156585616912061 * z,
            0.05562093689691305 * x - 0.20395524564742123 * y + 1.0571799111220335 * z};
}

bool inGamut(const std::array<double, 3>& rgb)
{
    // The two matrices are rounded inverses of each other, so greys near white can land a hair
    // outside 0..1. The slack accepts them and encode clamps the excess away.
    constexpr double slack = 1e-4;
    return std::all_of(rgb.begin(), rgb.end(), [](double c) { return c >= -slack && c <= 1 + slack; });
}

MailColor encode(const std::array<double, 3>& rgb)
{
    auto channel = [](double c) {
        // The inner clamp removes that excess before the curve is applied, the outer one any
        // rounding error after it. A linear 0.5 becomes about 0.735 and is stored as 188.
        return int(std::lround(std::clamp(fromLinear(std::clamp(c, 0.0, 1.0)), 0.0, 1.0) * 255));
    };
    return qRgb(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
}

Lab lchToLab(double tone, double chroma, double hue)
{
    const double radians = hue * std::numbers::pi / 180;
    return {tone, chroma * std::cos(radians), chroma * std::sin(radians)};
}

// Holds the chroma asked for, not the one reached: mailToneColor cuts it separately for each tone,
// so two tones of one palette may differ in chroma.
struct TonalPalette {
    double hue;
    double chroma;
    MailColor tone(double t) const { return mailToneColor(hue, chroma, t); }
};

}  // namespace

MailColor mailToneColor(double hue, double chroma, double tone)
{
    // Out-of-range tones are pulled in, and both ends return at once because black and white are
    // the only colours there, whatever the hue and chroma.
    tone = std::clamp(tone, 0.0, 100.0);
    if (tone <= 0)
        return qRgb(0, 0, 0);
    if (tone >= 100)
        return qRgb(255, 255, 255);
    auto candidate = linearOf(lchToLab(tone, chroma, hue));
    if (inGamut(candidate))
        return encode(candidate);
    // The largest chroma inside sRGB: the grey of this tone always is.
    double low = 0;
    // Bisection keeps low inside sRGB and high outside it. With a chroma of 36 and a limit near 20
    // it tries 18 (fits), 27 (too much), 22.5 (too much) and so on. Forty halvings leave a gap far
    // below one channel step, and using low at the end keeps the result inside.
    double high = chroma;
    for (int step = 0; step < 40; ++step) {
        const double middle = (low + high) / 2;
        if (inGamut(linearOf(lchToLab(tone, middle, hue))))
            low = middle;
        else
            high = middle;
    }
    return encode(linearOf(lchToLab(tone, low, hue)));
}

double mailTone(MailColor color) { return labOf(color).l; }

double mailHue(MailColor color)
{
    const Lab lab = labOf(color);
    const double degrees = std::atan2(lab.b, lab.a) * 180 / std::numbers::pi;
    // atan2 answers in -180..180; negative angles are moved up one turn, so -30 becomes 330.
    return degrees < 0 ? degrees + 360 : degrees;
}

double mailChroma(MailColor color)
{
    const Lab lab = labOf(color);
    return std::hypot(lab.a, lab.b);
}

MailColor mailBlend(MailColor base, MailColor over, double opacity)
{
    opacity = std::clamp(opacity, 0.0, 1.0);
    // Mixes the stored sRGB values directly, without linearising. Black under white at 0.25 gives
    // 63.75, rounded to 64. The alpha of both inputs is ignored and the result is opaque.
    auto mix = [opacity](int b, int o) { return int(std::lround(o * opacity + b * (1 - opacity))); };
    return qRgb(mix(qRed(base), qRed(over)), mix(qGreen(base), qGreen(over)), mix(qBlue(base), qBlue(over)));
}

MailColorScheme mailTonalScheme(MailColor seed, bool dark)
{
    const double hue = mailHue(seed);
    // A dull seed is lifted to chroma 36 so that primary stays colourful, while a stronger seed
    // keeps its own chroma. The other palettes take only the hue from the seed.
    const TonalPalette primary{hue, std::max(mailChroma(seed), 36.0)};
    const TonalPalette secondary{hue, 16};
    // fmod wraps the turned hue: 330 + 60 = 390 becomes 30.
    const TonalPalette tertiary{std::fmod(hue + 60, 360), 24};
    const TonalPalette neutral{hue, 6};
    const TonalPalette variant{hue, 8};
    const TonalPalette red{38, 75};

    // The colour members have no initial values, so a new role must be set in both branches below
    // or after them; otherwise comparing two schemes reads an indeterminate value.
    MailColorScheme s;
    s.dark = dark;
    auto roles = [](const TonalPalette& p, double main, double on, double container, double onContainer,
                    MailColor& a, MailColor& b, MailColor& c, MailColor& d) {
        a = p.tone(main);
        b = p.tone(on);
        c = p.tone(container);
        d = p.tone(onContainer);
    };
    if (!dark) {
        // The tone pairs carry the contrast: 40 against 100 gives about 6.5:1 and 90 against 10
        // about 13:1, for any hue.
        roles(primary, 40, 100, 90, 10, s.primary, s.onPrimary, s.primaryContainer, s.onPrimaryContainer);
        roles(secondary, 40, 100, 90, 10, s.secondary, s.onSecondary, s.secondaryContainer, s.onSecondaryContainer);
        roles(tertiary, 40, 100, 90, 10, s.tertiary, s.onTertiary, s.tertiaryContainer, s.onTertiaryContainer);
        roles(red, 40, 100, 90, 10, s.error, s.onError, s.errorContainer, s.onErrorContainer);
        s.surface = neutral.tone(98);
        s.surfaceDim = neutral.tone(87);
        s.surfaceBright = neutral.tone(98);
        // In the light scheme the containers darken from 100 down to 90 as their rank rises; in
        // the dark scheme they lighten from 4 up to 22.
        s.surfaceContainerLowest = neutral.tone(100);
        s.surfaceContainerLow = neutral.tone(96);
        s.surfaceContainer = neutral.tone(94);
        s.surfaceContainerHigh = neutral.tone(92);
        s.surfaceContainerHighest = neutral.tone(90);
        s.onSurface = neutral.tone(10);
        s.onSurfaceVariant = variant.tone(30);
        s.outline = variant.tone(50);
        s.outlineVariant = variant.tone(80);
        s.inverseSurface = neutral.tone(20);
        s.onInverseSurface = neutral.tone(95);
        s.inversePrimary = primary.tone(80);
    } else {
        // The dark pairs are 80 against 20, about 7.7:1, and 30 against 90, about 7.2:1.
        roles(primary, 80, 20, 30, 90, s.primary, s.onPrimary, s.primaryContainer, s.onPrimaryContainer);
        roles(secondary, 80, 20, 30, 90, s.secondary, s.onSecondary, s.secondaryContainer, s.onSecondaryContainer);
        roles(tertiary, 80, 20, 30, 90, s.tertiary, s.onTertiary, s.tertiaryContainer, s.onTertiaryContainer);
        roles(red, 80, 20, 30, 90, s.error, s.onError, s.errorContainer, s.onErrorContainer);
        s.surface = neutral.tone(6);
        s.surfaceDim = neutral.tone(6);
        s.surfaceBright = neutral.tone(24);
        s.surfaceContainerLowest = neutral.tone(4);
        s.surfaceContainerLow = neutral.tone(10);
        s.surfaceContainer = neutral.tone(12);
        s.surfaceContainerHigh = neutral.tone(17);
        s.surfaceContainerHighest = neutral.tone(22);
        s.onSurface = neutral.tone(90);
        s.onSurfaceVariant = variant.tone(80);
        s.outline = variant.tone(60);
        s.outlineVariant = variant.tone(30);
        s.inverseSurface = neutral.tone(90);
        s.onInverseSurface = neutral.tone(20);
        // The inverse primary is the tone that primary has in the opposite scheme: 40 here, 80 in
        // the light branch.
        s.inversePrimary = primary.tone(40);
    }
    s.shadow = qRgb(0, 0, 0);
    s.scrim = qRgb(0, 0, 0);
    // Copies primary, so it has to come after the branches that set it.
    s.surfaceTint = s.primary;
    return s;
}
