#pragma once

#include "ui/kit_widgets.h"
#include "widgets/inline_reply_box_controller.h"

class KitIconLabel;
class KitTextArea;

// The "Quick reply" card the reader shows under a message: a reply field and
// "Send reply". Self-contained: give it the account, the shared mail service,
// the message, the callback to run after a reply went and the window's port.
// A new message needs a new card (the field starts empty).
class InlineReplyBox : public KitCard {
    Q_OBJECT
public:
    InlineReplyBox(MailAccount account, std::shared_ptr<const CpanelMailService> service, MailItem message,
                   InlineReplyBoxController::SentCallback onSent, UiPort* ui, QWidget* parent = nullptr);

    InlineReplyBoxController* controller() const { return _controller; }

private:
    void render();

    InlineReplyBoxController* _controller;
    KitTextArea* _field;
    QWidget* _sentMark;
    KitButton* _send;
    bool _applying = false;
};
