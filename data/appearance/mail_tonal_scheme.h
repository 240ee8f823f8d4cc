#pragma once

#include "data/appearance/mail_custom_style.h"

// A Material 3 tonal colour scheme from one seed colour.
//
// The generator is a tone ramp over CIE LCh (D65): a colour's tone is its CIE
// L* (the same lightness measure the Material tonal palettes use), its hue and
// chroma are kept from the seed, and a colour of a palette at tone T is the
// colour of L* = T with that hue and the largest chroma up to the palette's
// that still lies inside sRGB. The roles take the tones of the Material 3
// "tonal spot" scheme: primary (seed hue, chroma at least 36), secondary
// (seed hue, 16), tertiary (hue + 60, 24), neutral (6), neutral variant (8)
// and a fixed red error palette. Contrast between two roles then depends only
// on their tones, which is what keeps text on its container readable.
struct MailColorScheme {
    bool dark = false;
    MailColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    MailColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    MailColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    MailColor error, onError, errorContainer, onErrorContainer;
    MailColor surface, onSurface, onSurfaceVariant;
    MailColor surfaceDim, surfaceBright;
    MailColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    MailColor outline, outlineVariant;
    MailColor inverseSurface, onInverseSurface, inversePrimary;
    MailColor shadow, scrim, surfaceTint;

    friend bool operator==(const MailColorScheme&, const MailColorScheme&) = default;
};

MailColorScheme mailTonalScheme(MailColor seed, bool dark);

// The colour of L* = `tone` at the given LCh hue (degrees) and chroma, with the
// chroma lowered as far as needed to stay inside sRGB. Opaque.
MailColor mailToneColor(double hue, double chroma, double tone);
// CIE L* of the colour (0 black .. 100 white).
double mailTone(MailColor color);
// CIE LCh hue (degrees, 0 .. 360) and chroma of the colour.
double mailHue(MailColor color);
double mailChroma(MailColor color);
// `over` at `opacity` (0..1) composited over the opaque `base`.
MailColor mailBlend(MailColor base, MailColor over, double opacity);
