#pragma once

#include <QComboBox>
#include <QSlider>

// The kit's value pickers. A wheel turn over one never changes its value: it
// scrolls what the picker sits in, as it does over the rest of the page, so a
// page scrolled past a form keeps every choice in it. The value changes only
// through the picker itself: opened and picked, dragged, or with the keyboard
// while it has focus (the wheel gives no focus either).

// A drop-down in the kit's input style, its arrow drawn in the theme's icon
// colour; the key is its object name.
class KitDropDown : public QComboBox {
    Q_OBJECT
public:
    explicit KitDropDown(const QString& key, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
};

// A horizontal slider.
class KitSlider : public QSlider {
    Q_OBJECT
public:
    explicit KitSlider(const QString& key, QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};
