#pragma once

#include "ui/kit_icons.h"

#include <QAbstractButton>
#include <QPointer>

// A floating action button in the accent colour, kept at a corner of the
// widget it floats over.
class KitFloatingActionButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Size { small, regular };

    KitFloatingActionButton(KitIcon icon, const QString& tooltip, Size size = Size::small, QWidget* parent = nullptr);

    // Floats over `host` (its parent), `margin` from its bottom-right corner.
    void floatOver(QWidget* host, int margin = 16);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void place();
    KitIcon _icon;
    Size _size;
    QPointer<QWidget> _host;
    int _margin = 16;
    bool _hovered = false;
};
