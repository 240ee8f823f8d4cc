#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <Qt>

#include <functional>
#include <vector>

class QAbstractScrollArea;
class QScrollArea;
class QWidget;
class KitFocusFrame;

// Whether a control marks its keyboard focus. The kit's controls show the
// focus ring only while the person is at the keyboard: a key moved the focus
// or was pressed last. A click takes the focus without a mark, as a tile list
// marks its current row only while the keyboard moves it.
//
// A control that draws no ring of its own (a screen's own row, card or tile)
// gets the kit's ring drawn over it, so every stop Tab reaches is marked; a
// page or pane that only holds the focus for a moment gets none. Enter, or
// keypad Enter, presses a focused button as Space does.
class KitKeyboardFocus : public QObject {
    Q_OBJECT
public:
    // Starts following the application's input; a kit control calls it when made.
    static void watch();
    // `widget` has the focus and the keyboard brought it or acted last.
    static bool shows(const QWidget* widget);
    // Tab, Shift+Tab or a shortcut moved the focus.
    static bool byKeys(Qt::FocusReason reason);
    // `widget` marks its focus itself (a kit control paints its ring from
    // shows(); a layer that holds the focus for its content marks none): no
    // ring is drawn over it.
    static void marksFocusItself(QWidget* widget);
    // Names a scrolling text control for assistive technology. Its text pane
    // counts as focused with it and is read out where the focus is looked
    // for, so the pane carries the name too.
    static void nameTextControl(QAbstractScrollArea* control, const QString& name);
    // Tab goes through the parts `parts` gives, in that order, and through
    // each part's controls in the order they have among themselves. A screen
    // makes its parts anew as it changes, and a control made late joins the
    // end of the window's order, so the order is settled again whenever Tab
    // or Shift+Tab is about to move the focus, for as long as `owner` lives.
    // An owner's parts may hold owners of their own: the inner order is
    // settled first.
    static void keepTabOrder(QWidget* owner, std::function<QList<QWidget*>()> parts);
    // `floating` lies over the end of `pane`: a control the keys reach in
    // the pane is scrolled up above it, as far as the pane scrolls.
    static void keepClearOf(QScrollArea* pane, QWidget* floating);
    // Scrolls every pane round `control` so that it is seen, clear of the
    // bars that float over the pane, as a control the keys reach is.
    static void reveal(QWidget* control);
    // The controls the person last pressed a key on or clicked, newest
    // first, those that still live: what opened whatever those presses
    // opened (a menu, a sheet, a dialog).
    static QList<QWidget*> actedOnLately();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KitKeyboardFocus();
    static KitKeyboardFocus* instance();
    void setKeyboard(bool keyboard);
    void placeFrame();
    void bringIntoView(QWidget* control);
    bool pressesAsSpace(QObject* watched, QEvent* event) const;
    void settleTabOrder(const QWidget* window);
    void noteActedOn(QObject* watched, QEvent* event);
    bool _keyboard = false;
    QPointer<KitFocusFrame> _frame;
    QList<QPointer<QWidget>> _actedOn;  // newest first
    struct TabOrder {
        QPointer<QWidget> owner;
        std::function<QList<QWidget*>()> parts;
    };
    std::vector<TabOrder> _tabOrders;
    struct Cover {
        QPointer<QScrollArea> pane;
        QPointer<QWidget> floating;
    };
    std::vector<Cover> _covers;
};
