#pragma once

#include "ui/ui_port.h"

#include <QAbstractButton>
#include <QColor>

#include <optional>

class KitModal;
class QPainter;

// A round avatar: a faint fill of `color` and the glyph in it (smaller when
// it has two characters). Shared by the provider badge and sheet rows.
void paintKitAvatar(QPainter& painter, const QRectF& circle, const QString& glyph, const QColor& color);

// One row of a choice list: leading icon or avatar, label over subtitle, a
// check when selected.
class KitChoiceRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit KitChoiceRow(const UiChoiceEntry& entry, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    UiChoiceEntry _entry;
    bool _hovered = false;
};

// The content of a choice sheet or dialog; choosing closes `modal` with the value.
QWidget* buildChoiceContent(KitModal& modal, const UiChoiceRequest& request);
