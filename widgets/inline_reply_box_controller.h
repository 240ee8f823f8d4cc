#pragma once

#include "data/accounts/mail_account.h"
#include "data/mail/records/mail_item.h"
#include "ui/ui_port.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class CpanelMailService;

// The quick-reply card under a message: a plain-text answer to the message's
// Reply-To address (else its sender) with the threading headers of a reply,
// sent without opening the compose screen, without quoting and without any
// draft. The view (InlineReplyBox) renders the state and forwards input.
class InlineReplyBoxController : public QObject {
    Q_OBJECT
public:
    struct State {
        QString reply;
        bool sending = false;
        bool sent = false;  // the last reply went and nothing was typed since
    };
    // Runs after a reply went; the reader passes the home screen's refresh.
    using SentCallback = std::function<QCoro::Task<void>()>;

    InlineReplyBoxController(MailAccount account, std::shared_ptr<const CpanelMailService> service, MailItem message,
                             SentCallback onSent, UiPort* ui, QObject* parent = nullptr);

    const State& state() const { return _state; }
    const MailItem& message() const { return _message; }
    // The message's Reply-To address when it has one, else its sender's.
    QString recipient() const;

    // Typing; it takes the "Reply sent" mark away.
    void setReply(const QString& text);
    // Does nothing for a blank reply or while a reply is being sent.
    QCoro::Task<void> send();

Q_SIGNALS:
    void changed();

private:
    MailAccount _account;
    std::shared_ptr<const CpanelMailService> _service;
    MailItem _message;
    SentCallback _onSent;
    UiPort* _ui;
    State _state;
};
