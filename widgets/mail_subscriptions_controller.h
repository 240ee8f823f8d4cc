#pragma once

#include "data/accounts/desktop_oauth.h"  // BrowserLauncher
#include "data/accounts/mail_account.h"
#include "data/mail/records/mail_item.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CpanelMailService;
class UiPort;

// What the "subscriptions" page is opened with: a copy of the home screen's
// loaded Inbox (newest first), its active account, the shared mail service,
// and its reload: it refreshes the Inbox and gives its messages (an empty
// list when the account or folder changed meanwhile; none keeps `items`).
// Without a reload, pulling down shows the failure notice.
struct MailSubscriptionsPageArguments {
    QList<MailItem> items;
    MailAccount account;
    std::shared_ptr<const CpanelMailService> service;
    std::function<QCoro::Task<std::optional<QList<MailItem>>>()> onRefresh;
};

// One mailing list found in the loaded messages: its key and the newest
// message that stands for it.
struct MailSubscriptionList {
    QString key;
    MailItem message;
};

// Groups the messages that carry a usable List-Unsubscribe header, in their
// order: by List-Id, else by sender address, in lower case; the first
// message of a key stands for the list.
QList<MailSubscriptionList> findMailSubscriptionLists(const QList<MailItem>& messages);

// The subscriptions screen's behaviour. It keeps no busy state: its buttons
// stay usable while an unsubscribe message is on its way.
class MailSubscriptionsController : public QObject {
    Q_OBJECT
public:
    static constexpr int maxReview = 5;

    struct State {
        QList<MailItem> source;
        QSet<QString> selection;
    };

    MailSubscriptionsController(MailSubscriptionsPageArguments arguments, UiPort* ui, BrowserLauncher openLink,
                                QObject* parent = nullptr);

    const State& state() const { return _state; }
    const MailSubscriptionsPageArguments& arguments() const { return _arguments; }
    QList<MailSubscriptionList> lists() const { return findMailSubscriptionLists(_state.source); }
    // The list the floating "Unsubscribe" button is for: the only one.
    std::optional<MailSubscriptionList> onlyList() const;

    void toggle(const QString& key);
    // The screen was given another message list; the selection stays.
    void replaceItems(QList<MailItem> items);

    QCoro::Task<void> unsubscribe(MailItem message);
    QCoro::Task<void> reviewSelected();
    QCoro::Task<void> refresh();

Q_SIGNALS:
    void changed();

private:
    void update() { Q_EMIT changed(); }

    MailSubscriptionsPageArguments _arguments;
    UiPort* _ui;
    BrowserLauncher _openLink;
    State _state;
};
