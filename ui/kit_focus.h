#pragma once

#include <QObject>
#include <QPointer>
#include <Qt>

class QAbstractScrollArea;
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KitKeyboardFocus();
    static KitKeyboardFocus* instance();
    void setKeyboard(bool keyboard);
    void placeFrame();
    static void bringIntoView(QWidget* control);
    bool pressesAsSpace(QObject* watched, QEvent* event) const;
    bool _keyboard = false;
    QPointer<KitFocusFrame> _frame;
};
