#pragma once

#include <QObject>
#include <Qt>

class QWidget;

// Whether a control marks its keyboard focus. The kit's controls show the
// focus ring only while the person is at the keyboard: a key moved the focus
// or was pressed last. A click takes the focus without a mark, as a tile list
// marks its current row only while the keyboard moves it.
class KitKeyboardFocus : public QObject {
    Q_OBJECT
public:
    // Starts following the application's input; a kit control calls it when made.
    static void watch();
    // `widget` has the focus and the keyboard brought it or acted last.
    static bool shows(const QWidget* widget);
    // Tab, Shift+Tab or a shortcut moved the focus.
    static bool byKeys(Qt::FocusReason reason);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KitKeyboardFocus() = default;
    static KitKeyboardFocus* instance();
    void setKeyboard(bool keyboard);
    bool _keyboard = false;
};
