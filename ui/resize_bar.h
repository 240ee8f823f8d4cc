#pragma once

#include <QWidget>

// A 10 px strip between two panes with a thin line at its centre. Dragging it
// reports the pointer's horizontal movement; a double click toggles its pane.
// Tab reaches it too: the arrow keys move it a step, Enter or Space toggles.
class KitResizeBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int thickness = 10;
    static constexpr int keyStep = 16;  // logical pixels per arrow key

    // The control key is "desktop-resize-" + `name`.
    explicit KitResizeBar(const QString& name, QWidget* parent = nullptr);

    // "Drag to resize · Double-click to expand" while collapsed, else "... collapse".
    void setCollapsed(bool collapsed);
    bool isCollapsed() const { return _collapsed; }

Q_SIGNALS:
    void dragged(double delta);  // logical pixels, positive to the right
    void toggled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool _collapsed = false;
    bool _dragging = false;
    bool _hovered = false;
    double _lastX = 0;
};
