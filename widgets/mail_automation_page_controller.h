#pragma once

#include "data/automation/mail_smart_preferences.h"
#include "data/automation/mail_smart_store.h"
#include "platform/secure_store.h"
#include "widgets/mail_automation_page_arguments.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class UiPort;

// The dialog views the automation screen opens through the interaction port.
// Each closes with its value, or with none when cancelled or dismissed.
//   priority senders: opened with the current list as text; closes with the typed QString
//   signature: opened with the current signature; closes with the typed QString
//   rule: opened without arguments; closes with a MailAutomationRuleDraft
//   time: opened with a MailAutomationTimeRequest; closes with the minute of the day (int)
inline const QString mailAutomationVipDialog = QStringLiteral("smart-vip-dialog");
inline const QString mailAutomationSignatureDialog = QStringLiteral("smart-signature-dialog");
inline const QString mailAutomationRuleDialog = QStringLiteral("smart-rule-dialog");
inline const QString mailAutomationTimeDialog = QStringLiteral("smart-time-dialog");

// What the rule dialog was left with when "Create" was pressed.
struct MailAutomationRuleDraft {
    QString field = QStringLiteral("sender");
    QString contains;
    QString category = QStringLiteral("priority");
};

struct MailAutomationTimeRequest {
    QString title;
    int minute = 0;  // of the day, 0..1439
};

// The smart-automation screen's behaviour: the record it shows, the selected
// account, and every change written at once through its own store. A change
// shows only after the write succeeded; one save runs at a time.
class MailAutomationPageController : public QObject {
    Q_OBJECT
public:
    struct State {
        MailSmartPreferences shown = MailSmartPreferences::defaults();
        bool loading = true;
        bool saving = false;
        std::optional<QString> error;
        QString selectedAccount;
    };

    // Microseconds since the epoch, for new rules' ids.
    using Clock = std::function<qint64()>;

    static const QString saveFailedText;  // "Could not save settings on device. Retry."

    MailAutomationPageController(MailAutomationPageArguments arguments, SecureStorePtr store, UiPort* ui,
                                 QObject* parent = nullptr);
    ~MailAutomationPageController() override;

    const State& state() const { return _state; }
    // The ids the screen was opened with, as given, and as the record keys them.
    const QStringList& accountLabels() const { return _labels; }
    const QStringList& accountIds() const { return _ids; }
    void setClock(Clock clock) { _clock = std::move(clock); }

    QCoro::Task<void> load();

    // An id not among the screen's accounts keeps the current one.
    void selectAccount(const QString& accountId);

    QCoro::Task<void> setMuted(bool muted);
    QCoro::Task<void> setQuietHours(bool enabled);
    // The time picker for the start (true) or the end of quiet hours.
    QCoro::Task<void> chooseQuietTime(bool start);
    QCoro::Task<void> deleteRule(QString ruleId);
    QCoro::Task<void> editPrioritySenders();
    QCoro::Task<void> editSignature();
    QCoro::Task<void> addRule();

    // The one way the record changes: dropped while a save runs.
    QCoro::Task<void> save(MailSmartPreferences record);

    // For the view, of the selected account.
    QStringList prioritySenders() const;
    QList<MailSmartRule> rules() const;
    bool muted() const;
    QString prioritySendersSubtitle() const;  // "3 VIP addresses"
    QString rulesSubtitle() const;            // "2 rule(s)"
    // Fewer than the limit of rules over every configured account, and no save running.
    bool canAddRule() const;
    QString quietStartLabel() const;  // "From 22:00"
    QString quietEndLabel() const;    // "Until 07:00"

    // `sender contains "shop"` and `Smart view: cleanup`.
    static QString ruleTitle(const MailSmartRule& rule);
    static QString ruleSubtitle(const MailSmartRule& rule);
    // 1320 -> "22:00".
    static QString timeText(int minute);
    // The typed priority senders: pieces between commas, semicolons and line
    // breaks, trimmed and lower-cased, those that look like an address, the
    // first 100 of them, without repeats.
    static QStringList parsePrioritySenders(const QString& text);

Q_SIGNALS:
    void changed();

private:
    void update() { Q_EMIT changed(); }
    // Entries of accounts no longer configured are dropped only when they
    // would push a current entry past what reading keeps.
    MailSmartPreferences fitted(const MailSmartPreferences& record) const;

    QStringList _labels;
    QStringList _ids;
    MailSmartStore _store;
    UiPort* _ui;
    Clock _clock;
    State _state;
};
