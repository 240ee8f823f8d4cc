/*
 * Keeps a message being written in one state struct and carries it through autosave, restoring,
 * leaving and sending. Edits mark that state dirty and restart a timer; the timer, the app
 * lifecycle, restoring, leaving and the quit path all store the text through persistDraft(), which
 * uses a revision number to notice edits made during a write. The view learns of new state through
 * changed() and must set a close handler for the page to end. The coroutines take a QPointer to
 * the controller before they wait and check it afterwards, because the screen may be destroyed
 * meanwhile. Leaving and sending both end in _finish(), with false and true.
 */
#include "widgets/compose_page_controller.h"

#include "core/errors.h"
#include "core/worker.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/records/mail_recipients.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"
#include "widgets/mail_send_failure_notice.h"

#include <QFile>
#include <QPointer>

using namespace std::chrono_literals;

namespace {

const QString kSavingDraft = QStringLiteral("Saving draft\u2026");
const QString kDraftSaved = QStringLiteral("Draft saved securely");
// The words "could not" matter here: draftStatusIsError() searches the status text for them.
const QString kDraftNotSaved = QStringLiteral("Draft could not be saved.");
const QString kLimitReached = QStringLiteral("20 MB total attachment limit reached.");

// Every compose screen of the process, for the quit path.
QList<QPointer<ComposePageController>>& openComposers()
{
    // Built on first use, so no static initialisation order is involved. The QPointer entries turn
    // null by themselves when a controller is destroyed.
    static QList<QPointer<ComposePageController>> open;
    return open;
}

// Collapses line breaks and runs of spaces, so a draft body such as "Hi,\n\n  thanks" fits a
// one-line entry as "Hi, thanks".
QString oneLine(const QString& text) { return text.simplified(); }

}  // namespace

QCoro::Task<QByteArray> ComposeServices::readComposeFile(QString path, qint64 maxBytes)
{
    // Path and cap are captured by value because the lambda runs on another thread. Exceptions
    // thrown inside are meant for whoever awaits the task.
    co_return co_await runOnWorker([path, maxBytes]() {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw MailConnectionException(QStringLiteral("The file could not be opened."));
        // Devices and growing files give more than their size said: stop at the cap.
        QByteArray bytes;
        while (bytes.size() < maxBytes) {
            // Reads at most 4 MiB at a time and never past the cap: with a cap of 20971521 bytes,
            // five full chunks leave a last request of 1 byte.
            const QByteArray chunk = file.read(std::min<qint64>(maxBytes - bytes.size(), 4 << 20));
            if (chunk.isEmpty())
                break;
            bytes.append(chunk);
        }
        // An empty chunk ends the loop both at the end of the file and on a read error; only this
        // check tells them apart, so a partly read file is not taken for a whole one.
        if (file.error() != QFileDevice::NoError)
            throw MailConnectionException(QStringLiteral("The file could not be read."));
        return bytes;
    });
}

// Members are initialised in the order the class declares them, so the account id and the draft
// store can be built from _arguments and _services. The parameters have been moved from by then
// and must not be read.
ComposePageController::ComposePageController(MailComposeRequest arguments, ComposeServices services, QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)), _services(std::move(services)),
      _accountId(MailDraftStore::accountIdFor(_arguments.account.email())), _draftStore(_services.store)
{
    const MailComposeTemplate& opened = _arguments.draft;
    // Written straight into the state instead of through setField(), so opening a reply or a
    // forward neither marks the draft dirty nor starts the autosave.
    _state.to = opened.to;
    _state.cc = opened.cc;
    _state.subject = opened.subject;
    _state.body = opened.body;
    _state.inReplyTo = opened.inReplyTo;
    _state.references = opened.references;
    _state.replyToRemoteId = opened.replyToRemoteId;
    _state.forwardOfRemoteId = opened.forwardOfRemoteId;
    // One id for the life of the screen, so repeated saves concern the same draft. Only restoring
    // another draft replaces it.
    _state.draftId = MailDraftStore::generateDraftId(*_services.clock);
    openComposers().append(this);
}

ComposePageController::~ComposePageController()
{
    // The QPointer to this object still compares equal here, because it is cleared only later, in
    // the QObject destructor.
    openComposers().removeAll(this);
    openComposers().removeAll(nullptr);
    // The lifecycle observer and the autosave callback both capture a bare this, so they are
    // dropped before the state they would use.
    _lifecycleSubscription.reset();
    _cancelAutosave();
}

void ComposePageController::start()
{
    if (_services.lifecycle) {
        _lifecycleSubscription = _services.lifecycle->observe([this](MailLifecycleState state) {
            // Leaving the foreground saves at once instead of waiting for the autosave. When
            // inactive is followed by paused and the first save has already finished, the second
            // call finds nothing dirty and returns.
            if (state == MailLifecycleState::inactive || state == MailLifecycleState::paused
                || state == MailLifecycleState::detached)
                spawn(persistDraft());
        });
    }
    spawn(_loadRecoverableDrafts());
    spawn(_loadAccountSignature());
}

bool ComposePageController::draftStatusIsError() const
{
    // Matches by wording, so "Draft could not be saved." and "Saved drafts could not be read." are
    // errors while "Draft saved securely" is not. Rewording a failure text changes the result.
    return _state.draftStatus.contains(QStringLiteral("could not"));
}

QString ComposePageController::recoveryText() const
{
    return QString::number(_state.recoverableDrafts.size()) + QStringLiteral(" saved draft(s)");
}

qint64 ComposePageController::attachedBytes() const
{
    // Sums the bytes really held in memory, not the sizes the file picker reported.
    qint64 total = 0;
    for (const Attachment& attachment : _state.attachments)
        total += attachment.file.bytes.size();
    return total;
}

void ComposePageController::setField(ComposeField field, const QString& text)
{
    QString* target = nullptr;
    switch (field) {
    case ComposeField::to:
        target = &_state.to;
        break;
    case ComposeField::cc:
        target = &_state.cc;
        break;
    case ComposeField::bcc:
        target = &_state.bcc;
        break;
    case ComposeField::subject:
        target = &_state.subject;
        break;
    case ComposeField::body:
        target = &_state.body;
        break;
    }
    // Setting the same text again is no edit: it must not mark the draft dirty or push the
    // autosave back.
    if (!target || *target == text)
        return;
    *target = text;
    // Runs before the signal so that listeners already see the new draft status.
    _onDraftChanged();
    Q_EMIT changed();
}

void ComposePageController::setRequestReadReceipt(bool requested)
{
    // The receipt request is not part of the stored draft, so changing it starts no autosave.
    if (_state.sending || _state.requestReadReceipt == requested)
        return;
    _state.requestReadReceipt = requested;
    Q_EMIT changed();
}

void ComposePageController::removeAttachment(quint64 key)
{
    if (_state.sending)
        return;
    // Attachments are not stored with the draft either, so removing one leaves dirty and the
    // revision alone. An unknown key changes nothing and emits nothing.
    if (_state.attachments.removeIf([key](const Attachment& attachment) { return attachment.key == key; }) > 0)
        Q_EMIT changed();
}

void ComposePageController::_onDraftChanged()
{
    // After a send, late edits must not bring the draft back to the store.
    if (_state.restoring || _state.sent)
        return;
    _state.dirty = true;
    ++_state.revision;
    // Each edit restarts the delay: edits at 0, 300 and 600 ms lead to one save at about 1350 ms.
    _cancelAutosave();
    _autosaveTimer = _services.timers->start(autosaveDelay, [this] { spawn(persistDraft()); });
    // The signal is left to the callers, since _loadAccountSignature() may still put the earlier
    // status back.
    _state.draftStatus = kSavingDraft;
}

void ComposePageController::_cancelAutosave()
{
    if (_autosaveTimer) {
        _autosaveTimer->cancel();
        _autosaveTimer.reset();
    }
}

MailComposeDraft ComposePageController::_currentDraft() const
{
    // A snapshot by value, stamped with the current time, so edits made while it is being stored
    // do not alter it. Attachments and the receipt request are left out.
    return MailComposeDraft({.id = _state.draftId,
                             .accountId = _accountId,
                             .updatedAt = DateTime(_services.clock->now(), true),
                             .to = _state.to,
                             .cc = _state.cc,
                             .bcc = _state.bcc,
                             .subject = _state.subject,
                             .body = _state.body,
                             .inReplyTo = _state.inReplyTo,
                             .references = _state.references,
                             .replyToRemoteId = _state.replyToRemoteId,
                             .forwardOfRemoteId = _state.forwardOfRemoteId});
}

// A message holding nothing but the signature put in automatically is not worth
// a draft: otherwise every opened screen would store one and, twenty screens
// later, no draft could be saved at all.
bool ComposePageController::_isContent(const MailComposeDraft& draft) const
{
    if (!draft.hasContent())
        return false;
    if (_insertedSignature.isEmpty())
        return true;
    // Any address or subject is the user's or the template's, so it counts as content even when
    // the body holds only the signature.
    for (const QString* text : {&draft.to(), &draft.cc(), &draft.bcc(), &draft.subject()}) {
        if (!text->trimmed().isEmpty())
            return true;
    }
    // Both sides are trimmed: with the signature "Best regards", the body "\n\nBest regards" is no
    // content, while "Hi\n\nBest regards" is.
    return draft.body().trimmed() != _insertedSignature;
}

QCoro::Task<bool> ComposePageController::persistDraft()
{
    // This save covers whatever the waiting autosave would have written.
    _cancelAutosave();
    // Nothing to store counts as success, so leaveComposer() does not warn about an unsaved draft.
    if (!_state.dirty || _state.sent)
        co_return true;
    QPointer<ComposePageController> self(this);
    // Remembered to spot edits during the write: if revision 7 is being stored and the user types,
    // revision 8 keeps dirty set and the autosave started by that edit stores it.
    const int revision = _state.revision;
    const MailComposeDraft draft = _currentDraft();
    const bool content = _isContent(draft);
    try {
        if (content) {
            // Set before the wait, because a record may exist even if the write fails or is still
            // under way. Otherwise a later clean-up could skip it.
            _draftMayBeStored = true;
            co_await _draftStore.save(draft);
        } else if (_draftMayBeStored) {
            // The user has emptied a message that was stored earlier, so its record is removed
            // instead of being overwritten with nothing.
            co_await _draftStore.deleteDraft(_accountId, draft.id());
        }
    } catch (...) {
        if (self) {
            // The dirty flag stays set, so the next edit, lifecycle change or leave attempt tries
            // again.
            _state.draftStatus = kDraftNotSaved;
            Q_EMIT changed();
        }
        co_return false;
    }
    // The write itself succeeded; only the screen to report it to is gone.
    if (!self)
        co_return true;
    if (_state.revision == revision) {
        _state.dirty = false;
        _state.draftStatus = content ? kDraftSaved : QString();
        Q_EMIT changed();
    }
    co_return true;
}

QCoro::Task<void> ComposePageController::_loadRecoverableDrafts()
{
    QPointer<ComposePageController> self(this);
    try {
        QList<MailComposeDraft> drafts = co_await _draftStore.listForAccount(_accountId);
        if (!self)
            co_return;
        _state.recoverableDrafts = std::move(drafts);
    } catch (...) {
        if (!self)
            co_return;
        _state.draftStatus = QStringLiteral("Saved drafts could not be read.");
    }
    Q_EMIT changed();
}

QCoro::Task<void> ComposePageController::_loadAccountSignature()
{
    // An empty loader means the window offers no signatures.
    if (!_services.loadPreferences)
        co_return;
    QPointer<ComposePageController> self(this);
    const QString accountId = _accountId;
    const MailSmartPreferences preferences = co_await _services.loadPreferences();
    if (!self)
        co_return;
    const QString signature = preferences.signatures().value(accountId).trimmed();
    const QString& opened = _arguments.draft.body;
    // The signature goes only into an untouched message. The dirty flag catches edits made during
    // the load, and the body comparison catches a restored draft, which leaves dirty cleared.
    if (signature.isEmpty() || _state.dirty || _state.body != opened || opened.contains(signature))
        co_return;
    // Must be set before _isContent() is asked below, or the signature would count as the user's
    // own text.
    _insertedSignature = signature;
    const QString statusBefore = _state.draftStatus;
    // The two line breaks leave room to write above the signature in an empty message and separate
    // it from text that was already there.
    _state.body = opened.isEmpty() ? QStringLiteral("\n\n") + signature : opened + QStringLiteral("\n\n") + signature;
    _onDraftChanged();
    // A signature alone will not be stored: saying "Saving draft" would be untrue.
    if (!_isContent(_currentDraft()))
        _state.draftStatus = statusBefore;
    Q_EMIT changed();
}

QCoro::Task<void> ComposePageController::restoreSavedDraft()
{
    if (_state.sending || _state.leaving)
        co_return;
    QPointer<ComposePageController> self(this);
    // Restoring replaces the text on screen, so that text is stored first; if this fails, nothing
    // is replaced.
    if (!co_await persistDraft() || !self)
        co_return;
    UiPort* ui = _services.ui;
    QList<MailComposeDraft> drafts;
    try {
        // Read afresh instead of using recoverableDrafts, so the draft saved just above is offered
        // too.
        drafts = co_await _draftStore.listForAccount(_accountId);
    } catch (...) {
        if (self)
            ui->notice(QStringLiteral("Could not open your saved drafts."));
        co_return;
    }
    if (!self)
        co_return;
    if (drafts.isEmpty()) {
        ui->notice(QStringLiteral("No saved drafts for this account."));
        co_return;
    }
    UiChoiceRequest request{
        .heading = QStringLiteral("Restore saved draft"),
        .text = QStringLiteral("Choose a draft from this email account. Attachments must be reattached manually."),
        .objectName = QStringLiteral("compose-restore-sheet"),
    };
    for (const MailComposeDraft& draft : drafts) {
        const QString subject = draft.subject().trimmed().isEmpty() ? QStringLiteral("(No subject)") : draft.subject();
        // Without a recipient the body serves as the second line, to help tell drafts apart.
        const QString second = draft.to().trimmed().isEmpty() ? draft.body() : draft.to();
        request.entries.append(UiChoiceEntry{.value = draft.id(),
                                             .label = oneLine(subject),
                                             .subtitle = oneLine(second),
                                             .icon = QStringLiteral("drafts"),
                                             .objectName = QStringLiteral("saved-draft-") + draft.id()});
    }
    const std::optional<QString> chosenId = co_await ui->choose(std::move(request));
    // Dismissing the sheet leaves the message as it was.
    if (!self || !chosenId)
        co_return;
    const auto chosen = std::find_if(drafts.begin(), drafts.end(),
                                     [&chosenId](const MailComposeDraft& draft) { return draft.id() == *chosenId; });
    if (chosen == drafts.end())
        co_return;
    _state.restoring = true;
    _state.to = chosen->to();
    _state.cc = chosen->cc();
    _state.bcc = chosen->bcc();
    _state.subject = chosen->subject();
    _state.body = chosen->body();
    // Taking over the id makes later saves update the restored draft and lets a send delete it.
    _state.draftId = chosen->id();
    _state.inReplyTo = chosen->inReplyTo();
    _state.references = chosen->references();
    _state.replyToRemoteId = chosen->replyToRemoteId();
    _state.forwardOfRemoteId = chosen->forwardOfRemoteId();
    _state.restoring = false;
    // A save of the previous text that ends after this point sees another revision and leaves
    // dirty and the status alone.
    ++_state.revision;
    _state.dirty = false;
    _state.draftStatus = QStringLiteral("Saved draft restored");
    // Copied because removeIf() below moves or destroys the element that chosen points to.
    const QString restoredId = chosen->id();
    drafts.removeIf([&restoredId](const MailComposeDraft& draft) { return draft.id() == restoredId; });
    _state.recoverableDrafts = drafts;
    // The restored record is known to exist, so emptying the message or sending it must delete it.
    _draftMayBeStored = true;
    Q_EMIT changed();
}

QCoro::Task<void> ComposePageController::leaveComposer()
{
    if (_state.leaving || _state.sending)
        co_return;
    QPointer<ComposePageController> self(this);
    // Refuses a second back action while the save or the question is still open.
    _state.leaving = true;
    Q_EMIT changed();
    try {
        // A stored draft that holds nothing worth keeping goes with the screen.
        if (_draftMayBeStored && !_isContent(_currentDraft()))
            _state.dirty = true;
        const bool saved = co_await persistDraft();
        if (!self)
            co_return;
        // Asks only when something would be lost: a failed save takes precedence over attachments,
        // and a saved message without attachments closes at once.
        if (!saved || !_state.attachments.isEmpty()) {
            const UiDialogRequest question =
                saved ? UiDialogRequest{.title = QStringLiteral("Attachments not saved"),
                                        .text = QStringLiteral("Your message text is saved securely, but attachments "
                                                               "must be reattached when you restore this draft. Leave?"),
                                        .actions = {UiAction{.value = QStringLiteral("stay"), .label = QStringLiteral("Stay"),
                                                             .objectName = QStringLiteral("compose-leave-stay")},
                                                    UiAction{.value = QStringLiteral("leave"), .label = QStringLiteral("Leave"),
                                                             .emphasis = UiAction::Emphasis::filled,
                                                             .objectName = QStringLiteral("compose-leave")}},
                                        .objectName = QStringLiteral("compose-leave-dialog")}
                      : UiDialogRequest{.title = QStringLiteral("Draft not saved"),
                                        .text = QStringLiteral("Your draft could not be saved. Leaving may lose your "
                                                               "changes. Stay and try again, or leave anyway?"),
                                        .actions = {UiAction{.value = QStringLiteral("stay"), .label = QStringLiteral("Stay"),
                                                             .objectName = QStringLiteral("compose-leave-stay")},
                                                    UiAction{.value = QStringLiteral("leave"),
                                                             .label = QStringLiteral("Leave anyway"),
                                                             .emphasis = UiAction::Emphasis::destructive,
                                                             .objectName = QStringLiteral("compose-leave")}},
                                        .objectName = QStringLiteral("compose-leave-dialog")};
            const std::optional<QString> answer = co_await _services.ui->showMailDialog(question);
            if (!self)
                co_return;
            // A dismissed dialog gives no value, which also differs from "leave", so it counts as
            // staying.
            if (answer != QStringLiteral("leave")) {
                _state.leaving = false;
                Q_EMIT changed();
                co_return;
            }
        }
        // The page refuses to go back until this is set, so it is announced before the close
        // handler runs.
        _state.allowPop = true;
        _state.leaving = false;
        Q_EMIT changed();
        _finish(false);
    } catch (...) {
        if (self) {
            // Cleared before the exception goes on to the caller, so the user can try to leave
            // again.
            _state.leaving = false;
            Q_EMIT changed();
        }
        throw;
    }
}

void ComposePageController::_finish(bool sent)
{
    if (_close)
        _close(sent);
}

QCoro::Task<void> ComposePageController::pickAttachments()
{
    if (_state.pickingFiles || _state.sending)
        co_return;
    QPointer<ComposePageController> self(this);
    UiPort* ui = _services.ui;
    // Copied so that reading does not depend on the controller, which may go while a file is being
    // read.
    const ComposeFileReader readFile = _services.readFile;
    _state.pickingFiles = true;
    Q_EMIT changed();
    try {
        const QList<UiPickedFile> files =
            co_await ui->pickFilesToOpen(UiOpenFileRequest{.title = QStringLiteral("Attach files")});
        if (self && !files.isEmpty()) {
            qint64 total = attachedBytes();
            QList<Attachment> batch;
            for (const UiPickedFile& file : files) {
                // A reported size allows refusal without reading: with 15728640 bytes attached, a
                // file of 6291456 would make 22020096, above the limit of 20971520. Files accepted
                // earlier in this pick are kept.
                if (file.size && total + *file.size > attachmentLimit) {
                    ui->notice(kLimitReached);
                    break;
                }
                // One byte past what is left is enough to know the file does not fit.
                const QByteArray bytes = co_await readFile(file.path, attachmentLimit - total + 1);
                if (!self)
                    break;
                // Empty files are left out without a notice.
                if (bytes.isEmpty())
                    continue;
                total += bytes.size();
                // Checked again on the real bytes, since the size may be missing or differ from
                // what was read.
                if (total > attachmentLimit) {
                    ui->notice(kLimitReached);
                    break;
                }
                batch.append(Attachment{.key = _nextAttachmentKey++,
                                        .file = OutgoingMailAttachment{.fileName = file.name, .bytes = bytes}});
            }
            // The batch is added in one go after the loop, so a read that throws attaches none of
            // the files from this pick.
            if (self)
                _state.attachments.append(batch);
        }
    } catch (...) {
        if (self)
            ui->notice(QStringLiteral("Could not attach file: ") + friendlyMailError(std::current_exception()));
    }
    // Reached after success and failure alike; otherwise pickingFiles would stay set and block
    // both sending and further picks.
    if (self) {
        _state.pickingFiles = false;
        Q_EMIT changed();
    }
}

QCoro::Task<void> ComposePageController::send()
{
    if (_state.sending || _state.pickingFiles || _state.sent)
        co_return;
    UiPort* ui = _services.ui;
    try {
        // Built only for its check: bad recipients throw FormatException, and the user gets the
        // message before anything is marked as sending.
        const MailRecipientGroups recipients(_state.to, _state.cc, _state.bcc);
    } catch (const FormatException& error) {
        ui->notice(error.message());
        co_return;
    }
    QPointer<ComposePageController> self(this);
    _state.sending = true;
    Q_EMIT changed();

    MailSendOptions options{.cc = _state.cc.trimmed(), .bcc = _state.bcc.trimmed()};
    for (const Attachment& attachment : _state.attachments)
        options.attachments.append(attachment.file);
    options.requestReadReceipt = _state.requestReadReceipt;
    options.inReplyTo = _state.inReplyTo;
    options.references = _state.references;
    options.replyToRemoteId = _state.replyToRemoteId;
    options.forwardOfRemoteId = _state.forwardOfRemoteId;
    // Restoring is refused while sending, so this is the draft that goes.
    const QString draftId = _state.draftId;
    const QString accountId = _accountId;
    // A store of its own, with local copies of both ids, lets the draft be deleted even if the
    // screen goes during the send.
    MailDraftStore store(_services.store);
    // Holds the service for as long as the send runs, independently of the controller.
    std::shared_ptr<const CpanelMailService> service = _arguments.service;

    std::optional<MailSendOutcome> outcome;
    try {
        // A missing service takes the same path as a failed send: recorded, shown and open to
        // another attempt.
        if (!service)
            throw StateError(QStringLiteral("The compose screen has no mail service"));
        outcome = co_await service->send(_arguments.account, _state.body, _state.subject.trimmed(),
                                         _state.to.trimmed(), std::move(options));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Recorded even when the screen is gone and no notice can be shown.
        MailDiagnostics::recordLater(QStringLiteral("smtp_send"), failure);
        if (self) {
            ui->showSnackBar(mailSendFailureNotice(failure));
            // The text and any stored draft are untouched, since deletion comes only after a
            // successful send.
            _state.sending = false;
            Q_EMIT changed();
        }
        co_return;
    }

    // Once the controller is gone its flag cannot be read, so a stored draft is assumed and the
    // deletion is attempted.
    const bool storedDraft = self ? _draftMayBeStored : true;
    if (self) {
        // Set before the next wait: from here persistDraft() does nothing, so no late save can
        // store the sent message again.
        _state.sent = true;
        _cancelAutosave();
    }
    // Queued behind any save still under way for this draft.
    bool cleanupFailed = false;
    if (storedDraft) {
        try {
            co_await store.deleteDraft(accountId, draftId);
        } catch (...) {
            // The message has already gone out, so this must not look like a failed send; it is
            // only mentioned after closing.
            cleanupFailed = true;
        }
    }
    if (!self)
        co_return;
    _state.sending = false;
    _state.allowPop = true;
    Q_EMIT changed();
    // Closing may destroy the controller, so the lines below use local variables only.
    _finish(true);
    // Shown over the screen underneath.
    if (cleanupFailed)
        ui->notice(QStringLiteral("Message sent, but saved draft cleanup failed."));
    if (!outcome->savedToSent && outcome->notice)
        ui->showSnackBar(UiSnackBar{.text = *outcome->notice, .duration = 9s});
}

QCoro::Task<void> ComposePageController::_flushDraft()
{
    // Copied because the composer may be destroyed while its draft is being saved.
    const QString accountId = _accountId;
    if (_state.dirty && !_state.sent)
        co_await persistDraft();
    // Also waits for writes queued earlier, such as an autosave already under way.
    co_await MailDraftStore::whenIdle(accountId);
}

QCoro::Task<void> ComposePageController::_waitForAll(QList<SharedResult<void>> pending)
{
    // Waiting one after another costs no extra time, since the flushes were started before this
    // runs; the total is that of the slowest.
    for (const SharedResult<void>& one : pending)
        co_await one.wait();
}

QCoro::Task<bool> ComposePageController::persistOpenDrafts(std::chrono::milliseconds limit, ITimerSource& timers)
{
    QList<SharedResult<void>> pending;
    // Starts the flush of each open screen before waiting for any of them. Entries of destroyed
    // controllers are null and skipped.
    for (const QPointer<ComposePageController>& composer : openComposers()) {
        if (composer)
            pending.append(SharedResult<void>(composer->_flushDraft()));
    }
    if (pending.isEmpty())
        co_return true;
    try {
        // One limit for all screens together: with 2000 ms, three open screens share those two
        // seconds.
        co_await withTimeout(_waitForAll(std::move(pending)), limit, QStringLiteral("Saving drafts"), timers);
    } catch (const TimeoutException&) {
        co_return false;
    }
    co_return true;
}
