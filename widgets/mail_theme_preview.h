#pragma once

#include "data/appearance/mail_appearance.h"

#include <QWidget>

// The live preview of a draft appearance: the workspace heading, a message
// card and a reading-paper sample, drawn in the draft's own colours, fonts,
// sizes and corners (not the theme in force), as tall as its text needs.
class MailThemePreview : public QWidget {
    Q_OBJECT
public:
    explicit MailThemePreview(QWidget* parent = nullptr);

    void setAppearance(const MailAppearance& appearance);
    const MailAppearance& appearance() const { return _appearance; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static const QString heading;    // "YOUR MAIL WORKSPACE"
    static const QString cardText;   // two lines
    static const QString paperText;  // the letter

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the preview out at `width` and paints it when `painter` is set;
    // gives the height it takes.
    double render(QPainter* painter, double width) const;

    MailAppearance _appearance;
};
