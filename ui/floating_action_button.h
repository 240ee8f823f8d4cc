#pragma once

#include "ui/kit_icons.h"

#include <QAbstractButton>
#include <QPointer>

class KitSnackBarHost;

// A floating action button in the accent colour, kept at a corner of the
// widget it floats over; while a snack bar of its window would cover it, it
// stands just above the bar.
class KitFloatingActionButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Size { small, regular };

    KitFloatingActionButton(KitIcon icon, const QString& tooltip, Size size = Size::small, QWidget* parent = nullptr);

    // Floats over `host` (its parent), `margin` from its bottom-right corner.
    void floatOver(QWidget* host, int margin = 16);
    QSize sizeHint() const override;
    // How far from the host's bottom-right corner the button (with its
    // shadow) reaches, leftwards and upwards, where no snack bar lifts it.
    QSize footprint() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void place();
    // Follows the window's snack bars once the button is in a window that has them.
    void watchSnackBars();
    KitIcon _icon;
    Size _size;
    QPointer<QWidget> _host;
    QPointer<KitSnackBarHost> _snackBars;
    int _margin = 16;
    bool _hovered = false;
};
