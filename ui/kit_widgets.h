#pragma once

#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <optional>

// The small building blocks every screen uses. Each follows the kit's theme by
// itself, also when the appearance changes while it is shown.

// A label in a text role; outside text is always plain text.
class KitLabel : public QLabel {
    Q_OBJECT
public:
    explicit KitLabel(const QString& text = {}, MailTextRole role = MailTextRole::bodyMedium,
                      KitTone tone = KitTone::normal, QWidget* parent = nullptr);
    void setRole(MailTextRole role);
    void setTone(KitTone tone);
};

// A one-line label that ends in "…" when its space is narrower than its text
// (a name beside a date in a narrow pane). The text itself stays whole.
class KitElidedLabel : public KitLabel {
    Q_OBJECT
public:
    using KitLabel::KitLabel;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

enum class KitButtonKind { filled, tonal, outlined, text };

class KitSpinner;

class KitButton : public QPushButton {
    Q_OBJECT
public:
    explicit KitButton(const QString& label, KitButtonKind kind = KitButtonKind::filled,
                       std::optional<KitIcon> icon = std::nullopt, QWidget* parent = nullptr);
    void setKind(KitButtonKind kind);
    KitButtonKind kind() const { return _kind; }
    // The leading icon; none: a label alone.
    void setKitIcon(std::optional<KitIcon> icon);
    // A small progress circle in place of the icon while something runs.
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    // The focus ring's colour where the button stands on another surface
    // than the page's (invalid: the theme's ink).
    void setFocusRingColor(const QColor& color);

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshIcon();
    void placeSpinner();
    KitButtonKind _kind;
    std::optional<KitIcon> _icon;
    bool _busy = false;
    KitSpinner* _spinner = nullptr;
    QColor _ring;
};

// A round icon button with a tooltip and an accessible name, the name
// following the tooltip.
class KitIconButton : public QToolButton {
    Q_OBJECT
public:
    KitIconButton(KitIcon icon, const QString& tooltip, QWidget* parent = nullptr);
    void setKitIcon(KitIcon icon);
    // The icon's colour; none: the theme's ink.
    void setIconColor(std::optional<QColor> color);
    // As KitButton's.
    void setFocusRingColor(const QColor& color);

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshIcon();
    KitIcon _icon;
    std::optional<QColor> _color;
    QColor _ring;
    QString _namedAfter;  // the tooltip the accessible name was taken from
};

// A card in the theme's card style (colour, radius, border line, elevation).
class KitCard : public QFrame {
    Q_OBJECT
public:
    explicit KitCard(QWidget* parent = nullptr);
    // A card tinted with the accent colour instead of the surface.
    void setTinted(bool tinted);
    // A card floating over other content: it keeps a shadow whatever the card style.
    void setRaised(bool raised);

private:
    void refreshElevation();
    bool _raised = false;
};

// A plain icon as a label, in one colour.
class KitIconLabel : public QLabel {
    Q_OBJECT
public:
    KitIconLabel(KitIcon icon, int size, KitTone tone = KitTone::normal, QWidget* parent = nullptr);
    void setTone(KitTone tone);

private:
    void refresh();
    KitIcon _icon;
    int _size;
    KitTone _tone;
};
