// The one runner of deletions and bulk actions: deleting one message or one
// sender's loaded messages, emptying the Trash, deleting the selection and
// applying a bulk action, each followed by a refresh and the removal of what
// the server confirmed from the caches.

#include "main/mail_home_controller.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/worker.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/records/mail_deletion.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"

#include <chrono>

using namespace std::chrono_literals;

namespace {

// Whether a record the server confirmed stands for a shown message: the same
// identity, or the message found again after its folder was renumbered.
bool standsFor(const MailItem& target, const MailItem& confirmed)
{
    // Equal identities settle it at once, so the looser match below is tried just for records
    // whose identity has changed.
    if (target.identity() == confirmed.identity())
        return true;
    // A match without the uid is accepted within one folder alone; a similar message in another
    // folder must not count as this one.
    if (target.mailboxPath() != confirmed.mailboxPath())
        return false;
    // The uid pair is cleared on a copy, so the target itself is untouched and an outdated number
    // cannot rule out the match. The confirmed record keeps its own uid.
    MailItem::Fields fields = target.fields();
    fields.uid.reset();
    fields.uidValidity.reset();
    return !reconcileDeletionTargets({MailItem(fields)}, {confirmed}).isEmpty();
}

QString deletingReport(int done, int total)
{
    return QStringLiteral("Deleting emails: %1 / %2").arg(done).arg(total);
}

// The server work of a deletion, then in every outcome the reload; the
// work's failure is passed on after it.
QCoro::Task<int> reloadingAfter(QPointer<MailHomeController> home, QCoro::Task<int> work, UiProgressReport report)
{
    int count = 0;
    // co_await is not allowed inside a catch handler, so the failure is stored here and the reload
    // runs after the handler has ended.
    std::exception_ptr failure;
    try {
        count = co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    // The controller can be destroyed while the server work is suspended, so the pointer is tested
    // again before the reload.
    if (home)
        co_await home->_reloadAfterDeletion(report);
    if (failure)
        std::rethrow_exception(failure);
    co_return count;
}

// Parameters are taken by value because a coroutine outlives the call that started it, and
// references could dangle across a suspension. The shared set is filled while the work runs, so
// what was confirmed before a failure is still there for the caller once the exception arrives.
QCoro::Task<int> deleteAndReloadOnce(QPointer<MailHomeController> home,
                                     std::shared_ptr<const CpanelMailService> service, MailAccount account,
                                     QList<MailItem> targets, std::shared_ptr<QSet<QString>> confirmed,
                                     UiProgressReport report)
{
    co_return co_await reloadingAfter(
        home,
        service->deleteMessages(
            account, targets,
            [targets, confirmed](const MailItem& item) {
                // The server's record may carry a different identity from the shown message. Both
                // go into the set, because the lists and caches are searched by the identity they
                // were stored with.
                confirmed->insert(item.identity());
                for (const MailItem& target : targets) {
                    if (!confirmed->contains(target.identity()) && standsFor(target, item))
                        confirmed->insert(target.identity());
                }
            },
            [report](int done, int total) { report(deletingReport(done, total)); }),
        report);
}

// A deletion whose connection failed may have done more than it confirmed:
// each target the reload shows gone counts as deleted, and with one such the
// failure gives way to the count.
QCoro::Task<int> deleteAndReload(QPointer<MailHomeController> home, std::shared_ptr<const CpanelMailService> service,
                                 MailAccount account, QList<MailItem> targets,
                                 std::shared_ptr<QSet<QString>> confirmed, UiProgressReport report)
{
    std::exception_ptr failure;
    int count = 0;
    try {
        count = co_await deleteAndReloadOnce(home, service, account, targets, confirmed, report);
    } catch (...) {
        failure = std::current_exception();
    }
    // Without a failure the service's own count stands and the targets need no second look.
    if (!failure)
        co_return count;
    bool shownGone = false;
    for (const MailItem& target : targets) {
        // Targets already confirmed are skipped; the others are judged against the reloaded state,
        // which needs a living controller. A gone controller leaves shownGone false, and the
        // failure is passed on.
        if (home && !confirmed->contains(target.identity())
            && home->_lostAnswerShowsDone(account.id(), target, failure)) {
            confirmed->insert(target.identity());
            shownGone = true;
        }
    }
    if (!shownGone)
        std::rethrow_exception(failure);
    // Targets are counted rather than the set, since the set can hold two identities for one
    // renumbered message. With three targets, one confirmed by the server, one found gone after
    // the reload and one still present, the result is 2.
    co_return int(std::count_if(targets.cbegin(), targets.cend(),
                                [&](const MailItem& target) { return confirmed->contains(target.identity()); }));
}

// Works like deleteAndReloadOnce but without a target list: the service is given the folder path,
// and the callback notes each removed identity as it is reported, so a partly emptied Trash still
// leaves a usable set.
QCoro::Task<int> emptyAndReload(QPointer<MailHomeController> home, std::shared_ptr<const CpanelMailService> service,
                                MailAccount account, QString trashPath, std::shared_ptr<QSet<QString>> removed,
                                UiProgressReport report)
{
    co_return co_await reloadingAfter(
        home,
        service->emptyTrash(
            account, trashPath, [removed](const MailItem& item) { removed->insert(item.identity()); },
            [report](int done, int total) {
                report(QStringLiteral("Permanently deleted %1 of %2 emails").arg(done).arg(total));
            }),
        report);
}

// These four actions need a destination folder. The answer also decides in bulkAndReload whether
// folder caches are dropped and whether a failure is judged again after the reload.
bool isMoveAction(const QString& action)
{
    return action == u"move" || action == u"archive" || action == u"spam" || action == u"not_spam";
}

// One bulk action over the targets, in order; a message that fails is
// recorded and the rest go on. `done` counts what the server took.
QCoro::Task<int> bulkAndReload(QPointer<MailHomeController> home, std::shared_ptr<const CpanelMailService> service,
                               MailAccount account, QString folderPath, QList<MailItem> targets, QString action,
                               QString destination, std::shared_ptr<int> done, UiProgressReport report)
{
    const bool moving = isMoveAction(action);
    // Moves whose connection failed after they were sent: the reload judges them.
    QList<std::pair<MailItem, std::exception_ptr>> unanswered;
    for (const MailItem& item : targets) {
        // The try stands inside the loop so that one failing message does not end the run. An
        // unknown action word also ends up in this catch, once per target, and leaves the count at
        // 0.
        try {
            if (action == u"read" || action == u"unread")
                co_await service->setRead(account, item, action == u"read");
            else if (action == u"star" || action == u"unstar")
                co_await service->setStarred(account, item, action == u"star");
            else if (moving)
                co_await service->moveMessage(account, item, destination);
            else
                throw StateError(QStringLiteral("Unsupported bulk action"));
            // A move changes two folders, so the cached lists of both source and destination are
            // dropped. This comes before the count goes up: a throw here leaves the move uncounted
            // for now and hands it to the check after the reload. If the controller is gone, the
            // server work continues without the cache step.
            if (moving && home)
                co_await home->_invalidateFolderCache(account.id(), folderPath);
            if (moving && home)
                co_await home->_invalidateFolderCache(account.id(), destination);
            ++*done;
            // The first number is successes, not position: with five targets and the second one
            // failed, the third reports "2 / 5".
            report(QStringLiteral("Updating emails: %1 / %2").arg(*done).arg(targets.size()));
        } catch (...) {
            MailDiagnostics::recordLater(QStringLiteral("bulk_mail_action"), std::current_exception());
            // Failed read and star changes are recorded but not judged again, so they stay
            // uncounted.
            if (moving)
                unanswered.append({item, std::current_exception()});
        }
    }
    // The reload must come before the loop below, which compares against the fresh state. If it
    // throws, the unanswered moves are not judged, but the shared count keeps what was reached so
    // far.
    if (home)
        co_await home->_reloadAfterDeletion(report);
    for (const auto& [item, failure] : unanswered) {
        // The pointer is tested on every pass because the co_await below can suspend, and the
        // controller may be destroyed in the meantime.
        if (!home || !home->_lostAnswerShowsDone(account.id(), item, failure))
            continue;
        // The earlier invalidation may not have been reached for this move, so the destination's
        // cached list is dropped now that the move is known to have happened.
        co_await home->_invalidateFolderCache(account.id(), destination);
        ++*done;
    }
    co_return *done;
}

// Keeps the order of the remaining items. Callers can compare sizes to learn whether something was
// removed.
QList<MailItem> withoutIdentities(const QList<MailItem>& items, const QSet<QString>& identities)
{
    QList<MailItem> kept;
    kept.reserve(items.size());
    for (const MailItem& item : items) {
        if (!identities.contains(item.identity()))
            kept.append(item);
    }
    return kept;
}

}  // namespace

// Packs a deletion into a function that _runDeleting can start later with a progress report. The
// closure holds the service by shared ownership and the controller by a guarded pointer, and
// copies its captures into the coroutine's parameters, so the running deletion depends on neither
// the closure nor the controller staying alive.
std::function<QCoro::Task<int>(UiProgressReport)> MailHomeController::_deletion(
    MailAccount account, QList<MailItem> targets, std::shared_ptr<QSet<QString>> confirmed)
{
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<const CpanelMailService> service = _services.service;
    return [self, service, account, targets, confirmed](UiProgressReport report) {
        return deleteAndReload(self, service, account, targets, confirmed, std::move(report));
    };
}

// Holds the deleting flag around one operation and hands back its count or its exception. Callers
// pass in the complete job, reload included, so the flag stays set until the refresh has ended
// too.
QCoro::Task<int> MailHomeController::_runDeleting(std::function<QCoro::Task<int>(UiProgressReport)> operation)
{
    // No suspension lies between this test and setting the flag, so a second call on the same
    // thread cannot slip in between. The throw reaches the caller when it awaits the task.
    if (_state.deleting)
        throw StateError(QStringLiteral("Another delete operation is in progress"));
    QPointer<MailHomeController> self(this);
    _state.deleting = true;
    update();
    std::exception_ptr failure;
    int result = 0;
    try {
        // Without a UI the operation still runs, with a report that discards its text.
        if (_ports.ui)
            result = co_await _ports.ui->runBlockingMailOperation<int>(QStringLiteral("Updating mailbox"), operation);
        else
            result = co_await operation([](const QString&) {});
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag is cleared after success and failure alike; left set, it would make later
    // deletions, emptying and bulk actions refuse to start. Members are touched only if the
    // controller outlived the wait.
    if (self) {
        _state.deleting = false;
        update();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<void> MailHomeController::_reloadAfterDeletion(UiProgressReport report)
{
    QPointer<MailHomeController> self(this);
    report(QStringLiteral("Refreshing %1…").arg(_activeFolderName().toLower()));
    ITimerSource& clock = timers();
    // Waits for a sync that is already running, in up to 600 steps of 100 ms, which gives the 60
    // seconds named in the exception below. The pointer is tested before the state on each pass,
    // since the controller may go away during a sleep.
    for (int waited = 0; waited < 600 && self && _state.syncing; ++waited)
        co_await sleep(100ms, clock);
    if (!self)
        co_return;
    // Still syncing here means the wait ran out, so no second refresh is started on top of the
    // running one.
    if (_state.syncing)
        throw TimeoutException(QStringLiteral("Mailbox refresh timed out. Pull down to retry."), 60s);
    co_await _refresh();
    // A refresh can end with an error left in the state instead of an exception. Turning it into
    // one lets the awaiting code treat it as a failure and show it to the user.
    if (self && _state.error) {
        throw MailConnectionException(
            QStringLiteral("Deletion finished, but the inbox could not refresh. Pull down to retry: ") + *_state.error);
    }
}

// Takes confirmed identities out of three places in turn: the stored folder list, the memory entry
// and the shown messages. Callers run it after failed operations too, so it relies on the set
// alone and not on a refresh having worked.
QCoro::Task<void> MailHomeController::_removeServerConfirmedFromCache(MailAccount account, QString folderPath,
                                                                      QSet<QString> identities)
{
    const QString accountId = account.id();
    if (identities.isEmpty() || !hasAccount(accountId))
        co_return;
    QPointer<MailHomeController> self(this);
    // An own share of the vault keeps it alive across the awaits below, even if the controller is
    // destroyed.
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;

    try {
        const std::optional<QString> stored = co_await vault->readMailCache(accountId, folderPath);
        // The records the server did not confirm stay exactly as they were stored.
        std::optional<QString> rewritten;
        if (stored) {
            // Parsing and filtering run on a worker with their own copies of the text and the set,
            // so a long list does not hold up the calling thread and no controller state is shared
            // with it.
            rewritten = co_await runOnWorker([text = *stored, identities]() -> std::optional<QString> {
                const Json list = parseJson(text);
                if (!list.is_array())
                    throw FormatException(QStringLiteral("The stored folder list is not a list."));
                Json kept = Json::array();
                for (const Json& record : list) {
                    // The record is turned into a MailItem just to learn its identity; what is
                    // kept is the original JSON, so fields that MailItem might not carry are not
                    // lost.
                    if (!identities.contains(MailItem::fromJson(record).identity()))
                        kept.push_back(record);
                }
                // Nothing matched, so an empty result tells the caller to skip the write. With 50
                // records and 2 matches, 48 are kept and the list is written back.
                if (kept.size() == list.size())
                    return std::nullopt;
                return jsonText(kept);
            });
        }
        if (!self)
            co_return;
        if (rewritten) {
            // The account may have been signed out while the worker ran; writing then would bring
            // back a cache for an account that is leaving.
            if (!isLeavingOrGone(accountId)) {
                co_await vault->writeMailCache(accountId, folderPath, *rewritten);
                // Signed out meanwhile: what was just written must not stay.
                if (self && isLeavingOrGone(accountId))
                    co_await vault->deleteMailCache(accountId, folderPath);
            }
        }
    } catch (...) {
        // A failure with the stored list is recorded and not passed on, so the memory entry and
        // the shown list are still cleaned below.
        MailDiagnostics::recordLater(QStringLiteral("delete_cache_reconcile"), std::current_exception());
    }
    if (!self || isLeavingOrGone(accountId))
        co_return;

    // The memory entry too, so a failed refresh does not bring them back.
    const QString key = _folderMemoryKey(accountId, folderPath);
    // The entry read here is a local value, so the change takes effect through the write below,
    // which is skipped when nothing was removed.
    if (std::optional<MailFolderMemoryEntry> entry = _folderMemory.read(key)) {
        const QList<MailItem> kept = withoutIdentities(entry->items, identities);
        if (kept.size() != entry->items.size()) {
            const int removed = int(entry->items.size() - kept.size());
            entry->items = kept;
            // The total may cover more messages than the entry holds, so it is lowered by the
            // number removed: 120 with 3 removed becomes 117. The lower bound of 0 covers a total
            // smaller than that number.
            entry->totalCount = std::max(0, entry->totalCount - removed);
            _folderMemory.write(key, std::move(*entry));
        }
    }

    // The user may have switched account or folder during the awaits; the list on screen then
    // belongs elsewhere and is left alone.
    if (stillCurrent(accountId, folderPath)) {
        _state.messages = withoutIdentities(_state.messages, identities);
        // Identities of removed messages must leave the selection too, or it would refer to
        // messages no longer in the list.
        _state.selectedIds.subtract(identities);
        if (_state.messages.isEmpty())
            _state.preview.reset();
        update();
    }
}

QCoro::Task<void> MailHomeController::_deleteSenderMessages(MailItem item)
{
    const QString sender = item.senderAddress().trimmed().toLower();
    QList<MailItem> targets;
    // An empty address is not used for matching; otherwise messages without a sender would be
    // gathered together as if they came from one person.
    if (!sender.isEmpty()) {
        for (const MailItem& message : _state.messages) {
            if (message.senderAddress().toLower() == sender)
                targets.append(message);
        }
    }
    // With no match in the loaded list the chosen message itself is the single target, so the
    // deletion always has at least one.
    if (targets.isEmpty())
        targets.append(item);
    // _confirmedDeletion uses the UI port without testing it, so its callers must make sure it
    // exists. The account lookup below likewise needs a list that is not empty.
    if (_state.accounts.isEmpty() || !_ports.ui)
        co_return;
    // The dialog acts on the account and folder it was opened for.
    const MailAccount account = _state.accounts[active()];
    const QString folderPath = _state.folderPath;

    // The callback captures the bare controller pointer, which holds because _confirmedDeletion
    // calls it only after checking that the controller is still alive.
    co_await _confirmedDeletion(
        account, folderPath, targets,
        _question(QStringLiteral("Delete sender messages?"),
                  QStringLiteral("This deletes %1 currently loaded message(s) from %2. Other server messages are not "
                                 "included.")
                      .arg(targets.size())
                      .arg(item.sender()),
                  QStringLiteral("Delete"), QStringLiteral("delete-sender-dialog")),
        QStringLiteral("delete_sender"), [this, targets](int count) {
            // Only this sender's messages leave the selection; other selected messages stay
            // selected.
            for (const MailItem& target : targets)
                _state.selectedIds.remove(target.identity());
            update();
            _notice(count <= 0 ? QStringLiteral("No matching messages remain on the server.")
                               : QStringLiteral("%1 sender message(s) deleted.").arg(count));
        });
}

// Shared path of deleting by sender and deleting the selection: ask, check that the view has not
// changed, run the deletion, tell the user, then clean the caches. The done callback runs after
// success alone; a failure is recorded under failureEvent and shown as a notice instead.
QCoro::Task<void> MailHomeController::_confirmedDeletion(MailAccount account, QString folderPath,
                                                         QList<MailItem> targets, UiDialogRequest question,
                                                         QString failureEvent, std::function<void(int)> done)
{
    QPointer<MailHomeController> self(this);
    const std::optional<QString> answer = co_await _ports.ui->showMailDialog(std::move(question));
    // A dismissed dialog gives an empty optional, which also differs from "yes", so it counts as a
    // refusal. The second test stops the deletion if the user moved to another account or folder
    // while the dialog was open.
    if (answer != u"yes" || !stillCurrent(self, account.id(), folderPath))
        co_return;

    const auto confirmed = std::make_shared<QSet<QString>>();
    try {
        const int count = co_await _runDeleting(_deletion(account, targets, confirmed));
        if (self)
            done(count);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        MailDiagnostics::recordLater(failureEvent, failure);
        if (self)
            _notice(friendlyMailError(failure));
    }
    // This stands after the try block so that it runs for failures as well. If the connection
    // drops after 4 of 10 deletions were confirmed, those 4 still leave the caches.
    if (self)
        co_await _removeServerConfirmedFromCache(account, folderPath, *confirmed);
}

// The value "yes" on the destructive button is what the callers compare the answer with, so
// changing it here would make every confirmation read as a refusal.
UiDialogRequest MailHomeController::_question(QString title, QString text, QString confirmLabel, QString objectName)
{
    return UiDialogRequest{
        .title = std::move(title),
        .text = std::move(text),
        .actions = {UiAction{.value = QStringLiteral("no"), .label = QStringLiteral("Cancel")},
                    UiAction{.value = QStringLiteral("yes"),
                             .label = std::move(confirmLabel),
                             .emphasis = UiAction::Emphasis::destructive}},
        .objectName = std::move(objectName),
    };
}

QCoro::Task<void> MailHomeController::_emptyTrash()
{
    // The deleting flag is tested here as well as in _runDeleting, so the user gets a notice at
    // once rather than an exception after confirming.
    if (!_isTrashOpen() || _state.accounts.isEmpty() || _state.syncing || _state.loadingOlder || _state.deleting) {
        _notice(QStringLiteral("Open Trash and finish the current sync first."));
        co_return;
    }
    // Account, folder and service are copied before the dialog opens, so a later change of the
    // active account cannot redirect the emptying to another Trash.
    QPointer<MailHomeController> self(this);
    const MailAccount account = _state.accounts[active()];
    const QString folderPath = _state.folderPath;
    const std::shared_ptr<const CpanelMailService> service = _services.service;

    if (!_ports.ui)
        co_return;
    const std::optional<QString> answer = co_await _ports.ui->showMailDialog(
        _question(QStringLiteral("Permanently empty Trash?"),
                  QStringLiteral("Every message in this Trash folder will be permanently deleted from the mail server, "
                                 "including messages you have not loaded. This cannot be undone."),
                  QStringLiteral("Empty Trash permanently"), QStringLiteral("empty-trash-dialog")));
    if (answer != u"yes" || !stillCurrent(self, account.id(), folderPath))
        co_return;

    // Filled as messages are reported removed, and read again at the end even if the operation
    // throws halfway.
    const auto removed = std::make_shared<QSet<QString>>();
    try {
        const int count = co_await _runDeleting([self, service, account, folderPath, removed](UiProgressReport report) {
            return emptyAndReload(self, service, account, folderPath, removed, std::move(report));
        });
        if (self) {
            // The selection refers to messages of the folder just emptied, so it is dropped along
            // with selection mode.
            _state.selectedIds.clear();
            _state.selectionMode = false;
            update();
            _notice(count != 0 ? QStringLiteral("%1 emails permanently deleted from Trash.").arg(count)
                               : QStringLiteral("Trash is already empty."));
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        MailDiagnostics::recordLater(QStringLiteral("empty_trash"), failure);
        if (self)
            _notice(friendlyMailError(failure));
    }
    if (self)
        co_await _removeServerConfirmedFromCache(account, folderPath, *removed);
}

QCoro::Task<void> MailHomeController::_bulkAction(QString action)
{
    if (_state.accounts.isEmpty() || _state.syncing || _state.loadingOlder || _state.deleting) {
        _notice(QStringLiteral("Finish the current mail operation before applying a bulk action."));
        co_return;
    }
    QPointer<MailHomeController> self(this);
    const MailAccount account = _state.accounts[active()];
    const QString accountId = account.id();
    const QString folderPath = _state.folderPath;
    const std::shared_ptr<const CpanelMailService> service = _services.service;
    QList<MailItem> targets;
    // Selected identities without a loaded message are dropped here, so the total in the final
    // notice counts loaded targets.
    for (const MailItem& item : _state.messages) {
        if (_state.selectedIds.contains(item.identity()))
            targets.append(item);
    }
    if (targets.isEmpty())
        co_return;

    // Stays empty for the read and star actions, for which bulkAndReload does not use it.
    QString destination;
    if (action == u"move") {
        QList<UiFolderChoice> choices;
        for (const MailFolder& folder : _state.folders) {
            // The open folder is not offered, as moving messages to where they already are would
            // achieve nothing.
            if (folder.path != folderPath)
                choices.append(UiFolderChoice{folder.path, _folderTitle(folder), _folderIcon(folder)});
        }
        // A missing UI gives the same empty choice as a cancelled picker, and both end the action
        // without a notice.
        const std::optional<QString> chosen =
            _ports.ui ? co_await _ports.ui->pickFolder(QStringLiteral("Move to folder"), choices) : std::nullopt;
        if (!chosen)
            co_return;
        destination = *chosen;
    } else if (action == u"archive" || action == u"spam") {
        std::optional<MailFolder> found;
        for (const MailFolder& folder : _state.folders) {
            // The action word doubles as the folder name: "archive" matches a folder titled
            // "Archive" once its title is lowercased. The first match in folder order wins.
            if (!found && _folderTitle(folder).toLower() == action)
                found = folder;
        }
        if (!found) {
            _notice(QStringLiteral("The server has no %1 folder.").arg(action));
            co_return;
        }
        destination = found->path;
    } else if (action == u"not_spam") {
        std::optional<MailFolder> found;
        for (const MailFolder& folder : _state.folders) {
            if (!found && _folderTitle(folder) == u"Inbox")
                found = folder;
        }
        if (!found) {
            _notice(QStringLiteral("The server has no Inbox folder."));
            co_return;
        }
        destination = found->path;
    }
    // The folder picker may have suspended this coroutine, so the controller, account and folder
    // are checked again before the server is touched.
    if (!stillCurrent(self, accountId, folderPath))
        co_return;

    // Shared with the running action so that the count can still be read when the refresh throws
    // and no result is returned.
    const auto done = std::make_shared<int>(0);
    const int total = int(targets.size());
    try {
        // The returned count is ignored in favour of the shared one. No cache removal follows as
        // after a deletion, because bulkAndReload drops the affected folder caches itself for
        // moves.
        co_await _runDeleting(
            [self, service, account, folderPath, targets, action, destination, done](UiProgressReport report) {
                return bulkAndReload(self, service, account, folderPath, targets, action, destination, done,
                                     std::move(report));
            });
        if (self) {
            _state.selectedIds.clear();
            _state.selectionMode = false;
            update();
            // Failed messages do not raise an exception, so success is judged by the count: 4 out
            // of 5 gives the second text.
            _notice(*done == total
                        ? QStringLiteral("%1 emails updated successfully.").arg(*done)
                        : QStringLiteral("%1 of %2 emails updated. Some server operations failed.").arg(*done).arg(total));
        }
    } catch (...) {
        // Failures of single messages are caught inside bulkAndReload, so what arrives here comes
        // from elsewhere, such as the refresh. The server may already have taken some changes,
        // which is why the notice names the count.
        const std::exception_ptr failure = std::current_exception();
        MailDiagnostics::recordLater(QStringLiteral("bulk_action_refresh"), failure);
        if (self) {
            _notice(QStringLiteral("%1 emails processed, but the mailbox could not refresh: ").arg(*done)
                    + friendlyMailError(failure));
        }
    }
}

QCoro::Task<void> MailHomeController::_bulkDelete()
{
    if (_state.loadingOlder || _state.syncing || _state.deleting) {
        _notice(QStringLiteral("Finish loading or syncing before deleting messages."));
        co_return;
    }
    // The targets are collected before the dialog opens, so a selection changed while it is shown
    // does not alter what gets deleted.
    QList<MailItem> targets;
    for (const MailItem& item : _state.messages) {
        if (_state.selectedIds.contains(item.identity()))
            targets.append(item);
    }
    if (targets.isEmpty() || _state.accounts.isEmpty() || !_ports.ui)
        co_return;
    const MailAccount account = _state.accounts[active()];
    const QString folderPath = _state.folderPath;
    // Kept apart from the result so that the notice can show both, as in "3 of 5", when some
    // messages were not deleted.
    const int selected = int(targets.size());

    co_await _confirmedDeletion(
        account, folderPath, targets,
        _question(QStringLiteral("Delete selected messages?"),
                  QStringLiteral("Delete %1 loaded message(s)? They will be moved to Trash when available. This does "
                                 "not delete messages not loaded.")
                      .arg(selected),
                  QStringLiteral("Delete"), QStringLiteral("bulk-delete-dialog")),
        QStringLiteral("bulk_delete"), [this, selected](int count) {
            // Selection mode ends after any run without an exception, even with a count of 0;
            // after a failure this callback is not called and the selection is kept, apart from
            // the confirmed messages removed with the caches.
            _state.selectedIds.clear();
            _state.selectionMode = false;
            update();
            _notice(count <= 0 ? QStringLiteral("None of the selected messages could be verified on the server. "
                                                "Check IMAP connection and refresh before retrying.")
                               : QStringLiteral("%1 of %2 messages deleted or moved to Trash.").arg(count).arg(selected));
        });
}
