#pragma once

#include "data/appearance/mail_custom_style.h"

#include <QRectF>
#include <QString>

class QPainter;

// The product's brand mark and word mark, drawn from constants alone (no asset).

// The mark's tile: a rounded square with a thin border and one soft shadow.
struct QuilletBrandMarkMetrics {
    static constexpr MailColor tileColor = 0xFFEDF6FF;
    static constexpr MailColor borderColor = 0xFF8EB9E7;
    static constexpr MailColor shadowColor = 0xFF168FE8;
    static constexpr double shadowOpacity = 0.18;

    double size = 36;
    double cornerRadius() const { return 0.23 * size; }
    double shadowBlur() const { return 0.12 * size; }
    // Room the shadow needs on every side of the tile.
    double shadowMargin() const;
};

// The word mark under the mark: "QUILLET" then " PRO" in the brand blue.
struct QuilletWordmark {
    static constexpr double fontSize = 25;
    static constexpr int weight = 900;
    static constexpr double letterSpacing = -0.8;
    static constexpr MailColor lightName = 0xFF0C1935;
    static constexpr MailColor darkName = 0xFFF3F8FF;
    static constexpr MailColor pro = 0xFF0794FA;
    static constexpr double gapUnderMark = 2;
    static QString name() { return QStringLiteral("QUILLET"); }
    static QString suffix() { return QStringLiteral(" PRO"); }
    static QString accessibleName() { return QStringLiteral("Quillet Pro"); }
    static MailColor nameColor(bool darkScheme) { return darkScheme ? darkName : lightName; }
};

// The symbol alone, on its 1000 x 1000 design grid, into any rectangle; the
// painter's state is restored afterwards.
void paintQuilletSymbol(QPainter& painter, const QRectF& rect);
// The whole mark: shadow, tile, border and symbol in the square `tile`. The
// shadow falls up to shadowMargin() outside it.
void paintQuilletBrandMark(QPainter& painter, const QRectF& tile);
