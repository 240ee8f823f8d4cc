#pragma once

#include "data/appearance/mail_app_theme.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

class QPainter;
class QRectF;
class QWidget;

// Secondary meanings of a text's colour, on top of its role.
enum class KitTone { normal, muted, accent, onAccent, error, brand };

// The kit's theme: the app theme of the current appearance with its text
// scaler, applied to the whole application through a palette, the default
// font and one style sheet. Applying a new appearance re-polishes every open
// widget and emits changed() for what paints itself.
//
// Widgets take their look from properties the style sheet matches:
//   kitText   a text role ("bodyMedium", ...)       -> font and ink (QLabel, QToolButton)
//   kitTone   "muted", "accent", "error", ...         -> colour on top of the role (QLabel)
//   kitWeight "bold", "heavy"                         -> a heavier face (QLabel)
//   kitButton "filled", "tonal", "outlined", "text"  -> QPushButton shapes
//   kitCard   true                                  -> card colour, radius, border
//   kitPage   true                                  -> the page background
//   kitClear  true (a QScrollArea, a QTextBrowser)  -> no background of its own (or its content's), no frame
//   kitInput  true                                  -> filled text fields
// Screens set these (through kit_widgets.h) and never style widgets by hand.
class KitTheme : public QObject {
    Q_OBJECT
public:
    static KitTheme& instance();

    // Applies the appearance, scaled by the platform's text scaler.
    void apply(const MailAppearance& appearance, MailTextScaler platform = platformTextScaler());

    const MailAppTheme& theme() const { return _theme; }
    const MailAppearance& appearance() const { return _theme.appearance; }
    const MailColorScheme& scheme() const { return _theme.scheme; }
    const MailAppearanceTextScaler& textScaler() const { return _scaler; }
    bool dark() const { return _theme.dark; }
    double radius() const { return _theme.radius; }

    // The role's size after text scaling, in logical pixels.
    double scaledSize(MailTextRole role) const;
    // The role's font, resolved to an installed face and scaled.
    QFont font(MailTextRole role) const;
    QColor color(MailTextRole role, KitTone tone = KitTone::normal) const;
    QColor toneColor(KitTone tone) const;
    QString styleSheet() const { return _styleSheet; }

    // The user's system text size: the screen's logical DPI against 96.
    static MailTextScaler platformTextScaler();

    // Property setters that re-polish a widget already shown.
    static void setTextRole(QWidget* widget, MailTextRole role);
    static void setTone(QWidget* widget, KitTone tone);
    static void setFlag(QWidget* widget, const char* property, const QVariant& value);
    static QString toneName(KitTone tone);

    static QColor qcolor(MailColor color) { return QColor::fromRgba(color); }

Q_SIGNALS:
    void changed();

private:
    KitTheme();
    MailAppTheme _theme;
    MailAppearanceTextScaler _scaler;
    QString _styleSheet;
    bool _styleInstalled = false;
};

// The current appearance of the whole program and the colour getters screens
// share. Only the root view changes it (through KitTheme::apply).
class ActiveAppearance {
public:
    ActiveAppearance() = delete;

    static const MailAppearance& get() { return KitTheme::instance().appearance(); }
    static bool isDark() { return get().isDark(); }
    static const MailAppTheme& mailTheme() { return KitTheme::instance().theme(); }
    // The accent: the custom style's, else the palette's.
    static QColor orange();
    // White at 28 % over the accent.
    static QColor sky();
    // The secondary text colour.
    static QColor muted();
    // The effective surface.
    static QColor panel();
};

// The kit's mark of keyboard focus on a control it paints: a 2 px ring in the
// on-surface colour centred on `ring` (2 px outside the control where there
// is room, inside its edge where there is none). A control on another surface
// (a snack bar's inverse surface) gives that surface's ink instead.
void paintKitFocusRing(QPainter& painter, const QRectF& ring, double radius, const QColor& ink = QColor());

// The style sheet of a theme (kit_style_sheet.cpp).
QString kitStyleSheet(const MailAppTheme& theme, const MailAppearanceTextScaler& scaler);
