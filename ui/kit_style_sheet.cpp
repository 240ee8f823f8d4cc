/*
 * Builds one Qt style sheet, as text, from a theme and a text scaler. Widgets are matched by
 * dynamic properties such as kitText or kitButton, by object name or by class. Small helpers
 * format colours, lengths and fonts; kitStyleSheet() appends the rules to a list and joins them.
 * The order of the list matters: of two rules with equal specificity the later one wins, so
 * variants and states come after the rules they change. A new theme or text scale needs a new
 * sheet.
 */
#include "ui/kit_fonts.h"
#include "ui/kit_theme.h"

#include <QStringList>

namespace {

// The colour is packed as 0xAARRGGBB, while the text puts alpha last, from 0 to 255: 0xFF0794FA
// becomes rgba(7, 148, 250, 255).
QString css(MailColor color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(qRed(color))
        .arg(qGreen(color))
        .arg(qBlue(color))
        .arg(qAlpha(color));
}

// Replaces the colour's own alpha instead of multiplying it. The opacity must lie between 0 and 1:
// 0.12 gives qRound(30.6) = 31, and a value above 1 would not fit the eight bits.
QString css(MailColor color, double opacity)
{
    return css((color & 0x00FFFFFFu) | (MailColor(qRound(255 * opacity)) << 24));
}

// Rounds to whole pixels, so 11.6 gives 12px.
QString px(double value) { return QString::number(qRound(value)) + QStringLiteral("px"); }

// Font rules name only faces the resolver gave (table names or installed
// faces), never text read from a stored appearance.
QString fontRule(const MailTextStyle& style, double size)
{
    // The weight written below is that of the resolved face, not the one asked for, so family and
    // weight always belong together.
    const KitFontFace face = KitFonts::resolve(style.family, style.weight);
    return QStringLiteral("font-family: \"%1\"; font-size: %2pt; font-weight: %3;")
        .arg(face.family)
        .arg(KitFonts::pointsForPixels(size), 0, 'f', 2)
        .arg(face.weight);
}

}  // namespace

// Font sizes go through the scaler first and are turned into points in fontRule(); paddings, radii
// and minimum heights do not follow the text scale.
QString kitStyleSheet(const MailAppTheme& theme, const MailAppearanceTextScaler& scaler)
{
    const MailColorScheme& s = theme.scheme;
    // This ink also gives the neutral state tints: 0.08 under the pointer, 0.12 for pressed icon
    // buttons and disabled button grounds, 0.38 for disabled text.
    const MailColor ink = s.onSurface;
    QStringList rules;
    auto add = [&rules](const QString& rule) { rules.append(rule); };

    // Pages and text.
    add(QStringLiteral("QWidget[kitPage=\"true\"] { background: %1; }").arg(css(theme.background)));
    // The text properties are matched on the classes that carry them: a
    // selector without a class has every widget's polish look each one up.
    // All of them name one class, so their order among themselves and against
    // the rules below stays that of a selector without one.
    for (int i = 0; i < kMailTextRoleCount; ++i) {
        // The cast needs the roles to be numbered from 0 without gaps up to kMailTextRoleCount.
        const auto role = MailTextRole(i);
        const MailTextStyle& style = theme.textStyle(role);
        // One arg() call with all three texts fills the markers in a single pass, so a percent
        // sign inside an inserted text is not taken for a marker.
        add(QStringLiteral("QLabel[kitText=\"%1\"], QToolButton[kitText=\"%1\"] { %2 color: %3; }")
                .arg(mailTextRoleName(role), fontRule(style, scaler.scale(style.size)), css(style.color)));
    }
    // Weight and tone have the same specificity as the text roles above, so they override a role's
    // weight or colour only because they come later.
    add(QStringLiteral("QLabel[kitWeight=\"bold\"] { font-weight: 700; }"));
    add(QStringLiteral("QLabel[kitWeight=\"heavy\"] { font-weight: 800; }"));
    const MailColor muted = theme.dark ? 0xFFB7C6D8 : 0xFF4A5667;
    add(QStringLiteral("QLabel[kitTone=\"muted\"] { color: %1; }").arg(css(muted)));
    add(QStringLiteral("QLabel[kitTone=\"accent\"] { color: %1; }").arg(css(theme.seed)));
    add(QStringLiteral("QLabel[kitTone=\"onAccent\"] { color: %1; }").arg(css(mailReadableInk(theme.seed))));
    add(QStringLiteral("QLabel[kitTone=\"error\"] { color: %1; }").arg(css(s.error)));
    add(QStringLiteral("QLabel[kitTone=\"brand\"] { color: %1; }").arg(css(0xFF0794FA)));
    add(QStringLiteral("QLabel { background: transparent; }"));

    // Cards.
    const QString cardBorder = theme.card.borderColor
                                   ? QStringLiteral("%1px solid %2").arg(theme.card.borderWidth).arg(css(*theme.card.borderColor))
                                   : QStringLiteral("none");
    // Without a border colour the whole border is "none", whatever width the theme gives.
    add(QStringLiteral("QFrame[kitCard=\"true\"] { background: %1; border: %2; border-radius: %3; }")
            .arg(css(theme.card.color), cardBorder, px(theme.card.radius)));
    // A tinted card has no border even where the theme gives ordinary cards one.
    add(QStringLiteral("QFrame[kitCard=\"tinted\"] { background: %1; border: none; border-radius: %2; }")
            .arg(css(mailBlend(theme.card.color, theme.seed, 0.12)), px(theme.card.radius)));

    // Buttons: a full pill, label in labelLarge.
    const MailTextStyle& label = theme.textStyle(MailTextRole::labelLarge);
    const QString buttonFont = fontRule(label, scaler.scale(label.size));
    // The shared shape of all variants. At its minimum height a button without a border is 9 + 22
    // + 9 = 40 pixels high, and the radius of 20 is half of that; change padding, height and
    // radius together or the ends are no longer half circles.
    add(QStringLiteral("QPushButton[kitButton] { %1 border-radius: 20px; padding: 9px 22px; min-height: 22px; }")
            .arg(buttonFont));
    add(QStringLiteral("QPushButton[kitButton=\"filled\"] { background: %1; color: %2; border: none; }")
            .arg(css(s.primary), css(s.onPrimary)));
    add(QStringLiteral("QPushButton[kitButton=\"filled\"]:hover { background: %1; }")
            .arg(css(mailBlend(s.primary, s.onPrimary, 0.08))));
    // Must follow the hover rule: a button pressed with the mouse is also hovered, and both rules
    // weigh the same.
    add(QStringLiteral("QPushButton[kitButton=\"filled\"]:pressed { background: %1; }")
            .arg(css(mailBlend(s.primary, s.onPrimary, 0.12))));
    add(QStringLiteral("QPushButton[kitButton=\"tonal\"] { background: %1; color: %2; border: none; }")
            .arg(css(s.secondaryContainer), css(s.onSecondaryContainer)));
    add(QStringLiteral("QPushButton[kitButton=\"tonal\"]:hover { background: %1; }")
            .arg(css(mailBlend(s.secondaryContainer, s.onSecondaryContainer, 0.08))));
    add(QStringLiteral("QPushButton[kitButton=\"outlined\"] { background: transparent; color: %1; border: 1px solid %2; }")
            .arg(css(s.primary), css(s.outline)));
    // Narrows the side padding from 22 to 12 pixels, which works only after the shared rule.
    add(QStringLiteral("QPushButton[kitButton=\"text\"] { background: transparent; color: %1; border: none; padding: 9px 12px; }")
            .arg(css(s.primary)));
    // These two variants have no ground of their own, so hovering lays a translucent tint over
    // whatever lies behind.
    add(QStringLiteral("QPushButton[kitButton=\"outlined\"]:hover, QPushButton[kitButton=\"text\"]:hover { background: %1; }")
            .arg(css(s.primary, 0.08)));
    // Comes after the variants and their hover rules, so the disabled look wins over both. The
    // next rule must follow it in turn, or a disabled text button would get a ground.
    add(QStringLiteral("QPushButton[kitButton]:disabled { background: %1; color: %2; border-color: %1; }")
            .arg(css(ink, 0.12), css(ink, 0.38)));
    add(QStringLiteral("QPushButton[kitButton=\"text\"]:disabled { background: transparent; }"));
    // With a 24 pixel icon the button is 8 + 24 + 8 = 40 pixels wide, so a radius of 20 makes its
    // ground a circle.
    add(QStringLiteral("QToolButton[kitIconButton=\"true\"] { background: transparent; border: none; border-radius: 20px; padding: 8px; }"));
    add(QStringLiteral("QToolButton[kitIconButton=\"true\"]:hover { background: %1; }").arg(css(ink, 0.08)));
    add(QStringLiteral("QToolButton[kitIconButton=\"true\"]:pressed { background: %1; }").arg(css(ink, 0.12)));

    // Choice chips.
    add(QStringLiteral("QToolButton[kitChip=\"true\"] { %1 color: %2; background: transparent; border: 1px solid %3;"
                       " border-radius: 8px; padding: 5px 12px; }")
            .arg(buttonFont, css(s.onSurfaceVariant), css(s.outlineVariant)));
    add(QStringLiteral("QToolButton[kitChip=\"true\"]:hover { background: %1; }").arg(css(ink, 0.08)));
    // Placed after the hover rule, so a checked chip keeps its colour under the pointer.
    add(QStringLiteral("QToolButton[kitChip=\"true\"]:checked { background: %1; color: %2; border-color: %1; }")
            .arg(css(s.secondaryContainer), css(s.onSecondaryContainer)));

    // The type selector compares the class name in the meta-object, so renaming the class would
    // silently drop this rule.
    add(QStringLiteral("KitInputChip[kitInputChip=\"true\"] { background: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(css(s.surfaceContainerLow), css(s.outlineVariant)));

    // Inputs: filled, no visible line, the theme's radius.
    const MailTextStyle& body = theme.textStyle(MailTextRole::bodyLarge);
    add(QStringLiteral("QLineEdit[kitInput=\"true\"], QTextEdit[kitInput=\"true\"], QPlainTextEdit[kitInput=\"true\"]"
                       " { %1 background: %2; color: %3; border: none; border-radius: %4; padding: 10px 14px;"
                       " selection-background-color: %5; selection-color: %6; }")
            .arg(fontRule(body, scaler.scale(body.size)), css(theme.input.fill), css(ink), px(theme.input.radius),
                 css(s.primary), css(s.onPrimary)));
    // The focus border takes its room from the padding: 2 + 8 = 10 and 2 + 12 = 14, as without
    // focus. The text therefore stays in place when the field gains or loses the keyboard.
    add(QStringLiteral("QLineEdit[kitInput=\"true\"]:focus, QTextEdit[kitInput=\"true\"]:focus,"
                       " QPlainTextEdit[kitInput=\"true\"]:focus { border: 2px solid %1; padding: 8px 12px; }")
            .arg(css(s.primary)));
    add(QStringLiteral("QLineEdit[kitInput=\"true\"] { lineedit-password-character: 8226; }"));
    add(QStringLiteral("QLineEdit[kitInput=\"true\"]:read-only { color: %1; }").arg(css(s.onSurfaceVariant)));
    add(QStringLiteral("QComboBox[kitInput=\"true\"] { %1 background: %2; color: %3; border: none; border-radius: %4;"
                       " padding: 10px 14px; }")
            .arg(fontRule(body, scaler.scale(body.size)), css(theme.input.fill), css(ink), px(theme.input.radius)));
    // Keeps the same sums as the text fields, so focus does not move the text here either.
    add(QStringLiteral("QComboBox[kitInput=\"true\"]:focus { border: 2px solid %1; padding: 8px 12px; }").arg(css(s.primary)));
    add(QStringLiteral("QComboBox[kitInput=\"true\"]:disabled { color: %1; }").arg(css(ink, 0.38)));
    add(QStringLiteral("QComboBox[kitInput=\"true\"]::drop-down { border: none; width: 32px; }"));
    // Reaches the popup list as a descendant of the combo box. The selected row keeps the ordinary
    // text colour because its ground is only a light tint of it.
    add(QStringLiteral("QComboBox[kitInput=\"true\"] QAbstractItemView { background: %1; color: %2; border: none;"
                       " padding: 4px; selection-background-color: %3; selection-color: %2; outline: none; }")
            .arg(css(s.surfaceContainer), css(ink), css(ink, 0.12)));

    // Overlays.
    add(QStringLiteral("QFrame#kit-dialog { background: %1; border-radius: 28px; }").arg(css(s.surfaceContainerHigh)));
    // The sheet's lower edge lies on the window's edge, so only the top corners are rounded.
    add(QStringLiteral("QFrame#kit-bottom-sheet { background: %1; border-top-left-radius: 28px;"
                       " border-top-right-radius: 28px; }")
            .arg(css(s.surfaceContainerLow)));
    // The drawer is placed at x = 0, so only its right corners are rounded.
    add(QStringLiteral("QFrame#kit-drawer { background: %1; border-top-right-radius: 16px;"
                       " border-bottom-right-radius: 16px; }")
            .arg(css(s.surfaceContainerLow)));
    add(QStringLiteral("QFrame#kit-snack-bar { background: %1; border-radius: 4px; }").arg(css(s.inverseSurface)));
    // The object name outweighs property selectors, so labels in the bar take this colour even if
    // they carry a kitText role or a kitTone.
    add(QStringLiteral("QFrame#kit-snack-bar QLabel { color: %1; }").arg(css(s.onInverseSurface)));
    // For the same reason this beats the kitButton rules; min-height 0px undoes their 22 pixels
    // and keeps the bar low.
    add(QStringLiteral("QFrame#kit-snack-bar QPushButton { %1 background: transparent; color: %2; border: none;"
                       " padding: 6px 10px; border-radius: 16px; min-height: 0px; }")
            .arg(buttonFont, css(s.inversePrimary)));
    add(QStringLiteral("QFrame#kit-snack-bar QPushButton:hover { background: %1; }").arg(css(s.inversePrimary, 0.12)));
    add(QStringLiteral("QToolTip { background: %1; color: %2; border: none; padding: 4px 8px; }")
            .arg(css(s.inverseSurface), css(s.onInverseSurface)));

    // Lists and scroll bars.
    add(QStringLiteral("QScrollArea[kitPage=\"true\"] > QWidget > QWidget { background: transparent; }"));
    // A scroll area or text view over a panel that paints itself. Rules here
    // rather than sheets of their own: a widget with its own sheet polishes
    // again all it holds each time it or a parent is placed.
    add(QStringLiteral("QScrollArea[kitClear=\"true\"], QScrollArea[kitClear=\"true\"] > QWidget > QWidget"
                       " { background: transparent; }"));
    add(QStringLiteral("QTextBrowser[kitClear=\"true\"] { background: transparent; border: none; }"));
    add(QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"));
    // The minimum length keeps the handle large enough to grab when the content is very long.
    add(QStringLiteral("QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 32px; }")
            .arg(css(ink, 0.24)));
    add(QStringLiteral("QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }"));
    add(QStringLiteral("QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 32px; }")
            .arg(css(ink, 0.24)));
    // Takes away the arrow buttons and the ground beside the handle, for both directions, which
    // leaves only the handle visible.
    add(QStringLiteral("QScrollBar::add-line, QScrollBar::sub-line, QScrollBar::add-page, QScrollBar::sub-page"
                       " { background: none; border: none; width: 0; height: 0; }"));
    add(QStringLiteral("QMenu { background: %1; color: %2; border: none; padding: 6px 0; }")
            .arg(css(s.surfaceContainer), css(ink)));
    // Two rules in one text; the marker stands in the second. Selected covers the row reached by
    // pointer or by keyboard.
    add(QStringLiteral("QMenu::item { padding: 8px 20px; } QMenu::item:selected { background: %1; }")
            .arg(css(ink, 0.08)));
    return rules.join(QLatin1Char('\n'));
}
