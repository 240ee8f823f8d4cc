#pragma once

#include "data/accounts/mail_account.h"
#include "data/appearance/mail_appearance.h"
#include "data/mail/records/mail_compose_template.h"
#include "data/mail/records/mail_item.h"
#include "data/mail/records/mail_reading_rules.h"
#include "data/mail/records/mail_records.h"
#include "widgets/mail_reading_services.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CpanelMailService;

// What the "detail" page is opened with: the message as the list held it,
// its conversation (oldest first, the message among them; empty when there
// is none), the appearance's layout, the account, the shared mail service, a
// copy of the account's folders, and the home screen's three callbacks.
struct MailDetailPageArguments {
    MailItem item;
    QList<MailItem> conversation;
    MailLayout layout = MailLayout::comfortable;
    MailAccount account;
    std::shared_ptr<CpanelMailService> service;
    QList<MailFolder> folders;
    // "read", "unread", "star", "archive", "spam", "not_spam" or "delete";
    // for "delete" the answer tells whether the message was deleted.
    std::function<QCoro::Task<std::optional<bool>>(QString action)> onAction;
    // The message as it is now: read once the home screen marked it so on
    // opening, starred after a star here. Absent: as opened.
    std::function<MailItem()> current;
    std::function<QCoro::Task<void>(MailFolder folder)> onMove;
    std::function<QCoro::Task<void>()> onSent;
};

// What the attachments page and the unsubscribe options are opened with.
struct MailMessageRequest {
    MailAccount account;
    std::shared_ptr<CpanelMailService> service;
    MailItem message;
};

// The message detail screen's behaviour. It keeps no state of its own: it
// shows the record it was opened with, and its menu offers what fits the
// message's flags as the home screen has them now; every mailbox change goes
// back to the home screen through the callbacks, and replies, printing and the other
// flows go through the interaction port. Every notice or close after a wait
// happens only while the screen is still there.
class MailDetailController : public QObject {
    Q_OBJECT
public:
    static const QString composePage;      // "compose"
    static const QString attachmentsPage;  // "attachments"
    static const QString unsubscribeView;  // "unsubscribe-options"

    MailDetailController(MailDetailPageArguments arguments, MailReadingServices services, QObject* parent = nullptr);

    const MailDetailPageArguments& arguments() const { return _arguments; }
    const MailReadingServices& services() const { return _services; }
    const MailItem& item() const { return _arguments.item; }
    // The message with its flags as they are now; the menus offer what fits it.
    MailItem currentItem() const { return _arguments.current ? _arguments.current() : _arguments.item; }

    // "Message", or "Conversation (<n>)" for two or more messages.
    QString title() const;
    // The conversation's other messages, in its order.
    QList<MailItem> otherMessages() const;
    bool chatLayout() const { return _arguments.layout == MailLayout::zizeVava; }
    // Sent by the account's own address (any case).
    bool isOwnMessage(const MailItem& message) const;
    // For the message as it is now (`currentItem`).
    QList<MailDetailMenuEntry> menuEntries() const;

    // Reply and Forward open compose without waiting; Reply to all waits.
    void reply();
    void forward();
    QCoro::Task<void> replyAll();
    QCoro::Task<void> handleAction(QString action);
    QCoro::Task<void> print(bool saveAsPdf);

Q_SIGNALS:
    // The screen should close (after a move, or a delete the home screen confirmed).
    void closeRequested();

private:
    QCoro::Task<void> compose(MailComposeTemplate draft);
    QCoro::Task<void> move();
    QCoro::Task<void> openFlow(QString name, bool page);

    MailDetailPageArguments _arguments;
    MailReadingServices _services;
};
