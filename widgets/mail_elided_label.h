#pragma once

#include "ui/kit_widgets.h"

// Plain text in a text role, cut with an ellipsis to at most `maxLines`
// lines of the width it gets; the whole text is its tooltip when cut.
class MailElidedLabel : public KitLabel {
    Q_OBJECT
public:
    MailElidedLabel(QString text, MailTextRole role, KitTone tone = KitTone::normal, int maxLines = 1,
                    QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return _full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    QString _full;
    int _maxLines;
};
