#pragma once

#include <QScrollArea>

// A borderless, transparent vertical scroll area that asks for the whole
// height of its content at the width it gets, so a dialog shows everything
// when the window has room and scrolls only when it has not.
class KitFittingScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit KitFittingScrollArea(QWidget* content, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    // Room for a few lines; the rest scrolls.
    QSize minimumSizeHint() const override;

protected:
    // The content's own layout changes (a line shown) reach the dialog around it.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The content at the viewport's width and its height there.
    void fitContent();
};
