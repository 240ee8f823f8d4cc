#pragma once

#include <QWidget>

// The painted brand mark: the symbol on its rounded tile, in a square of
// `size` logical pixels (the widget adds room for the tile's shadow).
class QuilletBrandMark : public QWidget {
    Q_OBJECT
public:
    explicit QuilletBrandMark(double size, QWidget* parent = nullptr);

    double markSize() const { return _size; }
    // The tile's square inside the widget.
    QRectF tileRect() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _size;
    int _margin;
};

class QuilletWordmarkView;

// The brand mark above the word mark "QUILLET" + " PRO", announced as one
// element, "Quillet Pro".
class QuilletBrandIdentity : public QWidget {
    Q_OBJECT
public:
    explicit QuilletBrandIdentity(double size, QWidget* parent = nullptr);
    QuilletBrandMark* mark() const { return _mark; }
    QWidget* wordmark() const { return _wordmark; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeChildren();
    QuilletBrandMark* _mark;
    QWidget* _wordmark;
};

// "QUILLET" in the ink of the theme's brightness, then " PRO" in the brand
// blue: 25 px at weight 900, letter spacing -0.8, one centred line.
class QuilletWordmarkView : public QWidget {
    Q_OBJECT
public:
    explicit QuilletWordmarkView(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QFont wordmarkFont() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};
