#pragma once

#include "ui/kit_completion.h"
#include "ui/window_layers.h"

#include <QCoroTask>
#include <QPointer>

#include <any>

class QFrame;
class QGraphicsOpacityEffect;

// A modal layer of the window with its content on a card: a centred dialog, a
// bottom sheet or a side drawer. It closes with an optional result; the
// awaiting caller goes on only after the closing transition has ended and
// the layer is gone, so it can open the next one at once.
class KitModal : public KitOverlay {
    Q_OBJECT
public:
    enum class Placement { center, bottom, start };

    KitModal(KitWindowLayers* layers, Placement placement, QWidget* content);

    QFrame* card() const { return _card; }
    QWidget* content() const { return _content; }
    Placement placement() const { return _placement; }
    void setMaximumCardWidth(int width);
    // The control that takes the keyboard as the layer opens (its first
    // field), else the content itself. Not a focus proxy of the content: a
    // proxy makes every widget round the field report the focus too, and a
    // screen reader then finds an unnamed box focused instead of the field.
    void setInitialFocus(QWidget* control);

    // Shows the layer with its opening transition (not awaited).
    void present();
    // Closes with `result` (empty: no result); later calls do nothing.
    void finish(std::any result = {});
    bool isFinished() const { return _result.isDone(); }
    // Completes with the result after the closing transition; the layer is
    // deleted afterwards. One caller awaits it.
    QCoro::Task<std::any> closed();
    // present() and then closed().
    QCoro::Task<std::any> open();

protected:
    QRect contentRect() const override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void placeCard();
    Placement _placement;
    QWidget* _content;
    QPointer<QWidget> _initialFocus;
    QFrame* _card;
    QGraphicsOpacityEffect* _fade;
    int _maxWidth;
    KitCompletion _result;
};
