#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "data/accounts/mail_account.h"
#include "data/automation/mail_smart_preferences.h"
#include "data/drafts/mail_draft_store.h"
#include "data/mail/records/mail_compose_template.h"
#include "data/mail/records/mail_send_records.h"
#include "platform/secure_store.h"
#include "ui/app_lifecycle.h"
#include "ui/ui_port.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CpanelMailService;


// The smart-automation preferences, where the signatures come from. Never
// fails (MailSmartStore::load gives the defaults instead).
using MailSmartPreferencesLoader = std::function<QCoro::Task<MailSmartPreferences>()>;
// A file's bytes, at most `maxBytes` of them; MailConnectionException with the
// sentence to show when it cannot be read.
using ComposeFileReader = std::function<QCoro::Task<QByteArray>(QString path, qint64 maxBytes)>;

// What every compose screen of the window shares.
struct ComposeServices {
    SecureStorePtr store;                        // the drafts
    MailSmartPreferencesLoader loadPreferences;  // empty: no signatures
    UiPort* ui = nullptr;
    AppLifecycle* lifecycle = nullptr;  // null: no lifecycle saves
    const IClock* clock = &systemClock();
    ITimerSource* timers = &systemTimers();
    ComposeFileReader readFile = readComposeFile;

    // Reads on a worker thread, stopping after maxBytes whatever the file's size.
    static QCoro::Task<QByteArray> readComposeFile(QString path, qint64 maxBytes);
};

enum class ComposeField { to, cc, bcc, subject, body };

// The compose screen's behaviour: the draft kept in the draft store while the
// user types, restoring earlier drafts, the account's signature, leaving,
// attachments and sending. The view (ComposePage) renders the state and
// forwards input; this object decides and owns every wait. After each wait it
// checks that it still exists before it touches its state or shows anything.
class ComposePageController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds autosaveDelay{750};
    static constexpr qint64 attachmentLimit = 20971520;  // all attachments of one message

    struct Attachment {
        quint64 key = 0;  // tells two picks of one file apart
        OutgoingMailAttachment file;
    };

    struct State {
        QString to;
        QString cc;
        QString bcc;
        QString subject;
        QString body;
        QList<Attachment> attachments;
        QString draftId;
        std::optional<QString> inReplyTo;
        std::optional<QString> references;
        std::optional<QString> replyToRemoteId;
        std::optional<QString> forwardOfRemoteId;
        QList<MailComposeDraft> recoverableDrafts;
        bool restoring = false;
        bool dirty = false;  // changed since the last successful save or delete
        bool sent = false;
        bool allowPop = false;
        bool leaving = false;
        bool pickingFiles = false;
        bool sending = false;
        bool requestReadReceipt = false;
        int revision = 0;  // a save that ends after a newer change leaves dirty set
        QString draftStatus;
    };

    ComposePageController(MailComposeRequest arguments, ComposeServices services, QObject* parent = nullptr);
    // Stops the autosave without saving: the ways out of the screen save first.
    ~ComposePageController() override;

    // Observes the lifecycle and starts loading the saved drafts and the
    // signature, without waiting for them.
    void start();

    const State& state() const { return _state; }
    const MailComposeRequest& arguments() const { return _arguments; }
    QString accountId() const { return _accountId; }
    // The status line is an error ("could not").
    bool draftStatusIsError() const;
    // "3 saved draft(s)".
    QString recoveryText() const;
    qint64 attachedBytes() const;

    // Input from the view.
    void setField(ComposeField field, const QString& text);
    void setRequestReadReceipt(bool requested);
    void removeAttachment(quint64 key);
    QCoro::Task<void> pickAttachments();
    QCoro::Task<void> send();
    QCoro::Task<void> restoreSavedDraft();
    // A refused close (back button, gesture, app-bar arrow): saves, asks when
    // something would be lost, then closes with false.
    QCoro::Task<void> leaveComposer();

    // Saves the draft (or deletes its record when it holds nothing); false when
    // the store failed. Nothing to do when nothing changed or after the send.
    QCoro::Task<bool> persistDraft();

    // How the screen closes; the view finishes its page with `sent`.
    void setCloseHandler(std::function<void(bool sent)> close) { _close = std::move(close); }

    // For the quit path: stores the unsaved draft of every open compose screen
    // and waits for their pending draft writes, at most `limit`. True when all
    // ended in time. The program may end right after; nothing is lost then.
    static QCoro::Task<bool> persistOpenDrafts(std::chrono::milliseconds limit = std::chrono::milliseconds(2000),
                                               ITimerSource& timers = systemTimers());

Q_SIGNALS:
    void changed();

private:
    void _onDraftChanged();
    void _cancelAutosave();
    QCoro::Task<void> _loadRecoverableDrafts();
    QCoro::Task<void> _loadAccountSignature();
    QCoro::Task<void> _flushDraft();
    static QCoro::Task<void> _waitForAll(QList<SharedResult<void>> pending);
    MailComposeDraft _currentDraft() const;
    // Something worth keeping: not only the signature this screen put in.
    bool _isContent(const MailComposeDraft& draft) const;
    void _finish(bool sent);

    MailComposeRequest _arguments;
    ComposeServices _services;
    QString _accountId;
    MailDraftStore _draftStore;
    State _state;
    std::unique_ptr<TimerHandle> _autosaveTimer;
    std::shared_ptr<void> _lifecycleSubscription;
    std::function<void(bool)> _close;
    QString _insertedSignature;     // trimmed; empty when none was put in
    bool _draftMayBeStored = false;  // a save of the current id was started, or it was restored
    quint64 _nextAttachmentKey = 1;
};
