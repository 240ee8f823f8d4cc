#pragma once

#include "ui/page_stack.h"
#include "widgets/mail_detail_controller.h"

#include <QFrame>
#include <QList>

class KitUiPort;
class MailFloatingActions;
class MailMessageBody;
class QScrollArea;
class QVBoxLayout;

// The full-page reader of one message: the subject, the conversation's other
// messages (collapsed cards, or chat bubbles in the chat layout), the sender,
// the one-time code chip, the Sent notice and the body, with the floating
// Reply / Forward / Delete / More bar. It decides nothing itself: every
// action goes to its controller.
class MailDetailPage : public KitPage {
    Q_OBJECT
public:
    static const QString pageName;  // "detail"

    MailDetailPage(MailDetailPageArguments arguments, MailReadingServices services, QWidget* parent = nullptr);

    MailDetailController* controller() const { return _controller; }
    MailFloatingActions* actions() const { return _actions; }
    // The part of the page above the floating bar, where snack bars sit.
    QWidget* snackBarArea() const { return _snackBarArea; }
    // Every body view of the page, the opened message's last.
    QList<MailMessageBody*> bodies() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void build();
    QWidget* senderHeader(const MailItem& message);
    QWidget* collapsedCard(const MailItem& message);
    QWidget* chatBubble(const MailItem& message);
    void placeActions();
    QList<QWidget*> tabParts(QWidget* bar) const;

    MailDetailController* _controller;
    QScrollArea* _scroll;
    QVBoxLayout* _column;
    MailFloatingActions* _actions;
    QWidget* _snackBarArea;
};

// A message of the chat layout: the user's own on the right in the primary
// container colour, others on the left; the corner nearest the sender tight.
class MailChatBubbleFrame : public QFrame {
    Q_OBJECT
public:
    static constexpr int maxWidth = 640;
    MailChatBubbleFrame(bool own, QWidget* parent = nullptr);
    bool own() const { return _own; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool _own;
};

// Registers the "detail" page with the window's interaction port.
void registerMailDetailPage(KitUiPort& ui, MailReadingServices services);
