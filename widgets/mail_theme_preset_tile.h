#pragma once

#include "data/appearance/mail_appearance.h"

#include <QAbstractButton>
#include <QColor>

#include <functional>

// One theme preset as a preview of its own palette: a card in the palette's
// surface colour with a swatch of its background and accent, the preset's
// label over its description, and a check when chosen. The whole card is one
// button, keyed "theme-preset-<preset name>" and announced as
// "<label> theme" with its chosen state.
class MailThemePresetTile : public QAbstractButton {
    Q_OBJECT
public:
    MailThemePresetTile(MailThemePreset preset, bool selected, std::function<void()> onTap, QColor outlineColor,
                        QWidget* parent = nullptr);

    MailThemePreset preset() const { return _preset; }
    bool isSelected() const { return _selected; }
    // Texts and the empty circle: white on a dark palette, else 0xFF111827.
    QColor inkColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The width left for the texts in a tile `width` wide.
    int textWidth(int width) const;
    QFont labelFont() const;
    QFont descriptionFont() const;

    MailThemePreset _preset;
    bool _selected;
    QColor _outline;
    bool _keyboardFocus = false;
};
