#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

class KitOverlay;
class KitPageStack;
class KitSnackBarHost;

// The layers of the main window, bottom to top: the page stack, the snack
// bars, then modal overlays (dialogs, sheets, the drawer) in the order they
// opened. While an overlay is open, keyboard input below it is held back and
// Escape goes to the topmost overlay.
class KitWindowLayers : public QWidget {
    Q_OBJECT
public:
    explicit KitWindowLayers(QWidget* parent = nullptr);
    ~KitWindowLayers() override;

    // The layers of the window that holds `widget`, or null.
    static KitWindowLayers* of(const QWidget* widget);

    KitPageStack* pages() const { return _pages; }
    KitSnackBarHost* snackBars() const { return _snackBars; }

    void addOverlay(KitOverlay* overlay);
    void removeOverlay(KitOverlay* overlay);
    KitOverlay* topOverlay() const;
    QList<KitOverlay*> overlays() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutLayers();
    KitPageStack* _pages;
    KitSnackBarHost* _snackBars;
    QList<QPointer<KitOverlay>> _overlays;
    // What had the keyboard below each overlay when it opened, and whether
    // its ring showed: it has the keyboard again once the last one closes.
    struct FocusBefore {
        QPointer<QWidget> control;
        bool ringed = false;
    };
    QHash<const KitOverlay*, FocusBefore> _focusBefore;
};

// A modal layer over the whole window: a scrim that may or may not close it.
class KitOverlay : public QWidget {
    Q_OBJECT
public:
    explicit KitOverlay(KitWindowLayers* layers);

    // A click on the scrim or Escape closes the overlay (with no result) when set.
    void setDismissible(bool dismissible) { _dismissible = dismissible; }
    bool isDismissible() const { return _dismissible; }
    void setScrimOpacity(double opacity) { _scrimOpacity = opacity; }

    // The user asked to leave (scrim click, Escape): closes when dismissible.
    void requestDismiss();

Q_SIGNALS:
    void dismissRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Tab goes round the layer's own controls: left to the window, it would
    // reach a control under the scrim, whose keys the layers hold back.
    bool focusNextPrevChild(bool next) override;
    // The part that is not scrim; clicks inside it never dismiss.
    virtual QRect contentRect() const = 0;

    KitWindowLayers* layers() const { return _layers; }

private:
    KitWindowLayers* _layers;
    bool _dismissible = true;
    double _scrimOpacity = 0.32;
};
