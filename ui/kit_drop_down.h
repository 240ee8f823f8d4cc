#pragma once

#include <QComboBox>
#include <QSlider>

#include <optional>

// The kit's value pickers. A wheel turn over one never changes its value: it
// scrolls what the picker sits in, as it does over the rest of the page, so a
// page scrolled past a form keeps every choice in it. The value changes only
// through the picker itself: opened and picked, dragged, or with the keyboard
// while it has focus (the wheel gives no focus either).

// A drop-down in the kit's input style, its arrow drawn in the theme's icon
// colour; the key is its object name. Assistive technology hears it by its
// accessible name (or the label whose buddy it is) and its choice as the value,
// not by the choice alone: two lists showing "Modern" stay two controls.
class KitDropDown : public QComboBox {
    Q_OBJECT
public:
    explicit KitDropDown(const QString& key, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

// A horizontal slider. Its positions may stand for other numbers: once given
// the numbers its ends stand for, assistive technology is told the value the
// page shows (setShownValue) instead of the raw position, and a value set by
// it moves the slider to the nearest position.
class KitSlider : public QSlider {
    Q_OBJECT
public:
    explicit KitSlider(const QString& key, QWidget* parent = nullptr);

    void setShownRange(double minimum, double maximum);
    // The value as a number and as the page prints it.
    void setShownValue(double value, const QString& text);

    struct Shown {
        double minimum = 0;
        double maximum = 0;
        double value = 0;
        QString text;
    };
    // None until setShownRange.
    const std::optional<Shown>& shown() const { return _shown; }

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    std::optional<Shown> _shown;
};
