#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class QVariantAnimation;

// An indeterminate circular activity indicator: an arc that grows, shrinks and turns.
class KitSpinner : public QWidget {
    Q_OBJECT
public:
    explicit KitSpinner(int diameter = 36, double stroke = 4, QWidget* parent = nullptr);

    void setColor(std::optional<QColor> color);  // none: the theme's primary
    int diameter() const { return _diameter; }
    double stroke() const { return _stroke; }
    QSize sizeHint() const override { return {_diameter, _diameter}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int _diameter;
    double _stroke;
    std::optional<QColor> _color;
    double _phase = 0.3;  // 0 .. 1 over one cycle; starts where the arc is long
    QVariantAnimation* _animation;
};
