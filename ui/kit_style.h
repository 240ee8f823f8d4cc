#pragma once

#include <QProxyStyle>

// The application's style: the platform's own, with the check box drawn from
// the kit's colour scheme. The base style draws its box in the palette's base
// colour with an outline of the window colour darkened, which on a dark window
// is darker still and all but vanishes on a dark card; here the box is outlined
// in the scheme's on-surface-variant colour and filled with its primary colour
// when checked, readable on every palette.
class KitStyle : public QProxyStyle {
    Q_OBJECT
public:
    static constexpr int indicatorSize = 18;

    KitStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    // A check box without a text keeps its box in the middle of the room it
    // is given, with its focus ring round the box.
    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};
