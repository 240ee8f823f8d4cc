#pragma once

#include <QList>
#include <QScrollArea>
#include <QString>

class QButtonGroup;
class QHBoxLayout;
class QToolButton;

struct KitChip {
    QString value;
    QString label;
    QString objectName;  // the control key, e.g. "smart-view-all"
};

// One row of choice chips that scrolls sideways when it does not fit. The
// selected chip shows a check in front of its label; choosing a chip emits
// chosen() with its value (the owner decides what is selected).
class KitChipRow : public QScrollArea {
    Q_OBJECT
public:
    explicit KitChipRow(QWidget* parent = nullptr);

    void setChips(const QList<KitChip>& chips);
    void setSelected(const QString& value);
    QString selected() const { return _selected; }
    QToolButton* chip(const QString& value) const;
    int count() const { return int(_chips.size()); }

Q_SIGNALS:
    void chosen(const QString& value);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    void refreshMarks();
    QWidget* _strip;
    QHBoxLayout* _layout;
    QList<std::pair<QString, QToolButton*>> _chips;
    QString _selected;
};
