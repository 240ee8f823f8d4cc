#pragma once

#include <QAbstractButton>
#include <QWidget>

class KitLabel;

// An on/off switch: a rounded track with a thumb, in the theme's colours.
class KitSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit KitSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {52, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row with a title, an optional subtitle and a switch at its end; a click
// anywhere on the row toggles it. toggled() reports the user's changes only.
class KitSwitchTile : public QWidget {
    Q_OBJECT
public:
    explicit KitSwitchTile(const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);

    bool isChecked() const;
    // Shows a value without reporting it.
    void setChecked(bool checked);
    void setSubtitle(const QString& subtitle);
    QString subtitle() const;
    KitSwitch* switchButton() const { return _switch; }

Q_SIGNALS:
    void toggled(bool checked);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    KitLabel* _title;
    KitLabel* _subtitle;
    KitSwitch* _switch;
};
