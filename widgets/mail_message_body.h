#pragma once

#include "widgets/mail_message_body_controller.h"

#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QWidget>

class KitButton;
class KitLabel;
class MailHtmlView;
class MailLinkText;
class QLabel;
class QProgressBar;

// One message's content wherever a message is read: the sanitised HTML part
// in the formatted view, else the plain part with its links as chips, in the
// reading style of the appearance (paper, ink, font, size, line height,
// corners, margin), with its images bar, paper and plain-text switches and
// the privacy note. Its height is its content's.
class MailMessageBody : public QWidget {
    Q_OBJECT
public:
    MailMessageBody(QString text, QString html, MailReadingServices services, QWidget* parent = nullptr,
                    MailMessageBodyController::Sanitizer sanitizer = {});

    MailMessageBodyController* controller() const { return _controller; }
    // The parts of a message shown; a new plain text alone keeps the switches.
    void setMessage(const QString& text, const QString& html);
    const MailBodyBoxStyle& boxStyle() const { return _box; }
    MailHtmlView* htmlView() const { return _html; }
    MailLinkText* plainView() const { return _plain; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Inks {
        QColor ink;
        QColor accent;
        QColor bar;  // the images bar's
    };
    Inks takeBox();
    void render();
    void followWindow();

    MailMessageBodyController* _controller;
    MailBodyBoxStyle _box;
    QFrame* _paper;
    QFrame* _imagesBar;
    QLabel* _imagesIcon;
    KitLabel* _imagesText;
    KitButton* _imagesButton;
    QWidget* _switches;
    KitButton* _paperButton;
    KitButton* _plainButton;
    QProgressBar* _progress;
    MailHtmlView* _html;
    KitLabel* _unavailable;
    MailLinkText* _plain;
    KitLabel* _note;
    QString _shownHtml;
    bool _shownImages = false;
    QPointer<QWidget> _window;
};
