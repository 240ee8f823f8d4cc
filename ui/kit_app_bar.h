#pragma once

#include <QWidget>

#include <functional>

class KitIconButton;
class KitLabel;
class QHBoxLayout;

// The bar at the top of a full page: an optional back arrow, the title and
// the page's actions at the end, on the theme's app-bar colours.
class KitAppBar : public QWidget {
    Q_OBJECT
public:
    explicit KitAppBar(const QString& title, QWidget* parent = nullptr);

    // Shows the back arrow ("Back"); a press runs `onBack`.
    void setBackAction(std::function<void()> onBack);
    KitIconButton* backButton() const { return _back; }
    // Appends a widget to the actions at the end.
    void addAction(QWidget* action);
    KitLabel* titleLabel() const { return _title; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* _row;
    KitIconButton* _back = nullptr;
    KitLabel* _title;
};
