// Adding, editing, switching and signing out of accounts, and the settings and
// smart-automation screens wired back into them.

#include "main/mail_home_controller.h"

#include "core/errors.h"
#include "data/accounts/secure_storage_failure.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/notifications/mail_notifications.h"
#include "main/mail_home_pages.h"
#include "widgets/add_account_page_controller.h"
#include "widgets/mail_account_badge_style.h"

#include <chrono>

using namespace std::chrono_literals;

namespace {

const QString inboxPath = QStringLiteral("INBOX");

// Runs detached through spawn, so it takes the guarded pointer by value and tests it before each
// step: the controller may be destroyed while the folders load.
QCoro::Task<void> loadAndRefresh(QPointer<MailHomeController> home)
{
    if (home)
        co_await home->_loadFolders();
    if (home)
        co_await home->_refresh();
}

// The settings screen's callbacks outlive any one call of _openSettings.
void popAtMostTwice(UiPort* ui)
{
    // Two is an upper bound, not a promise: with a single page above the home screen the loop pops
    // once and stops. A null port pops nothing.
    for (int i = 0; i < 2 && ui && ui->canPop(); ++i)
        ui->pop();
}

// A free coroutine rather than a coroutine lambda: its parameters are copied into its own frame,
// so it can go on after the callback object that started it is destroyed. The pages are popped
// first, so the add-account page opens from the home screen and not on top of the settings.
QCoro::Task<void> settingsAddAccount(QPointer<MailHomeController> home, UiPort* ui)
{
    popAtMostTwice(ui);
    if (home)
        co_await home->_addAccount();
}

QCoro::Task<void> settingsExportBackup(QPointer<MailHomeController> home, UiPort* ui)
{
    popAtMostTwice(ui);
    if (home)
        co_await home->_exportBackup();
}

QCoro::Task<void> settingsImportBackup(QPointer<MailHomeController> home, UiPort* ui)
{
    popAtMostTwice(ui);
    if (home)
        co_await home->_importBackup();
}

// The add-account screen's keep: the vault's add, before the screen closes. A
// failure carries the sentence that screen shows, about the storage, never the
// connection, and leaves `kept` empty.
QCoro::Task<void> keepAddedAccount(std::shared_ptr<SecureAccountVault> vault,
                                   std::shared_ptr<std::optional<MailAccount>> kept, MailAccount account)
{
    std::exception_ptr failure;
    try {
        co_await vault->add(account);
    } catch (...) {
        failure = std::current_exception();
    }
    // `kept` is written only once the vault's add has finished without throwing, so a filled value
    // tells _addAccount that the account is already stored.
    if (!failure) {
        *kept = std::move(account);
        co_return;
    }
    // Rethrown here to sort the failure by type: the account limit gets its own sentence, and
    // anything else is worded from the storage problem found in the exception.
    try {
        std::rethrow_exception(failure);
    } catch (const AccountLimitReachedException&) {
        throw MailConnectionException(QStringLiteral("You can add up to 25 accounts."));
    } catch (...) {
        throw MailConnectionException(secureStorageSaveFailureText(secureStorageProblemOf(failure)));
    }
}

QCoro::Task<bool> settingsSignOut(QPointer<MailHomeController> home, UiPort* ui, int index)
{
    if (!home)
        co_return false;
    // The index refers to the account list as it stands at the time of the call; _removeAccount
    // checks its range and asks the user before anything is removed.
    const bool removed = co_await home->_removeAccount(index);
    // One page is popped, and only after a completed sign-out. A refused or failed one leaves the
    // settings open, and the returned false tells them so.
    if (removed && home && ui && ui->canPop())
        ui->pop();
    co_return removed;
}

}  // namespace

void MailHomeController::setAppearance(MailAppearance appearance)
{
    // An equal appearance is dropped before update(), so repeated calls with the same value cause
    // no redraw.
    if (_appearance == appearance)
        return;
    _appearance = std::move(appearance);
    update();
}

QCoro::Task<void> MailHomeController::_retrySecureConnection()
{
    // Reading the accounts again makes sense only when none are listed, no restore is running and
    // an error is shown. In every other case a retry is an ordinary refresh of the shown mail.
    if (!_state.accounts.isEmpty() || _state.restoring || !_state.error) {
        co_await _refresh();
        co_return;
    }
    // The accounts could not be read at start: read them again.
    _state.error.reset();
    _state.notificationError.reset();
    _state.restoreFailure.reset();
    // Set, and shown through update(), before the restore is awaited; a second retry during that
    // wait then takes the refresh branch above instead of starting another restore.
    _state.restoring = true;
    _askKeyringAgain = true;
    update();
    co_await _restore();
}

// Puts the shown mail back to an empty first page of the inbox. It leaves `loading` set and
// neither redraws nor fetches, so a caller has to call update() and start a load afterwards. The
// error and the account list are left alone.
void MailHomeController::_resetShownMail()
{
    _state.folderPath = inboxPath;
    _state.loadedCount = pageSize;
    _state.totalCount = 0;
    _state.hasMore = false;
    _state.messages.clear();
    _state.loading = true;
    _state.preview.reset();
    _state.folders.clear();
    _state.selectedIds.clear();
    _state.selectionMode = false;
}

void MailHomeController::_showAccount(int index)
{
    // An account that has vanished arrives here as -1 from the picker's lookup and is ignored.
    if (index < 0 || index >= _state.accounts.size())
        return;
    // The account is selected before the old mail is cleared and the screen redrawn, so the
    // previous account's messages are not shown under the new one while its folders load.
    _selectAccount(index);
    _resetShownMail();
    update();
    spawn(loadAndRefresh(QPointer<MailHomeController>(this)));
}

QCoro::Task<void> MailHomeController::_addAccount()
{
    // Adding, importing, exporting and signing out exclude one another, as each works on the
    // account list. Only a running import is explained to the user; the other cases return
    // silently.
    if (_state.addingAccount || _state.importingBackup || _state.exportingBackup || _state.signingOut) {
        if (_state.importingBackup)
            _notice(QStringLiteral("Finish importing the backup first."));
        co_return;
    }
    if (_state.accounts.size() >= maxAccounts) {
        _notice(QStringLiteral("You can add up to 25 accounts."));
        co_return;
    }
    QPointer<MailHomeController> self(this);
    _state.addingAccount = true;
    update();

    std::optional<MailAccount> added;
    // Shared between this frame and the page's callback. The page can store the account and then
    // close without returning it, and this is how the account is still found.
    auto kept = std::make_shared<std::optional<MailAccount>>();
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    // The callback captures the vault and `kept` by value and not the controller, so an account
    // being saved is still stored if the home screen goes away meanwhile.
    AddAccountPageArguments arguments{std::nullopt, _services.service,
                                      [vault, kept](MailAccount account) {
                                          return keepAddedAccount(vault, kept, std::move(account));
                                      }};
    try {
        const std::any result = co_await _openPage(addAccountPageName, std::move(arguments));
        // A page closed without a result gives an empty std::any, for which the cast returns null;
        // `added` then stays empty.
        if (const MailAccount* account = std::any_cast<MailAccount>(&result))
            added = *account;
    } catch (...) {
        MailDiagnostics::recordLater(QStringLiteral("account_wizard"), std::current_exception());
    }
    if (!self)
        co_return;
    // Kept, and the screen closed before it could hand the account back.
    if (!added && *kept)
        added = **kept;
    // Cancelled, or failed before anything was stored: the flag has to be cleared here, because
    // _finishAdd, which clears it otherwise, is not reached.
    if (!added) {
        _state.addingAccount = false;
        update();
        co_return;
    }
    // The ids are compared because the page may return a different account from the one it stored.
    // In that case `stored` is false and the returned account is still written to the vault.
    const bool stored = *kept && (*kept)->id() == added->id();
    co_await _finishAdd(*added, stored);
}

// Second half of adding, shared by _addAccount and by an edit that changed the address. Both set
// `addingAccount` before calling, and it is cleared here whether or not the store succeeded.
QCoro::Task<void> MailHomeController::_finishAdd(MailAccount account, bool stored)
{
    QPointer<MailHomeController> self(this);
    const bool reached = co_await _storeAddedAccount(std::move(account), stored);
    if (!self)
        co_return;
    _state.addingAccount = false;
    update();
    if (reached)
        co_await _refresh();
}

// True means that the account is listed and selected and its folders were requested, so the caller
// should refresh. False covers a failure, a controller that has gone, and the path that reads all
// accounts again, which does its own loading.
QCoro::Task<bool> MailHomeController::_storeAddedAccount(MailAccount account, bool stored)
{
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    const std::shared_ptr<MailNotifications> notifications = _services.notifications;
    try {
        // The vault comes before the list on screen: if the write throws, the shown accounts are
        // unchanged and the user gets the error sentence.
        if (!stored)
            co_await vault->add(account);
        if (!self)
            co_return false;
        if (_state.restoreFailure) {
            // The accounts could not be read at start, yet the store took this one:
            // all of them are read now, with it shown, so none looks gone.
            try {
                // A failed write of the selection is ignored on purpose: it decides only which
                // account is shown, and the accounts must be read again either way.
                co_await vault->writeSelectedAccountId(account.id());
            } catch (...) {
            }
            if (self)
                co_await _retrySecureConnection();
            co_return false;
        }
        QList<MailAccount> accounts;
        // An account with the same id is replaced and moves to the end. Adding B to A, B, C gives
        // A, C, B, with index 2 selected; no id is listed twice.
        for (const MailAccount& existing : _state.accounts) {
            if (existing.id() != account.id())
                accounts.append(existing);
        }
        accounts.append(account);
        _listAccounts(accounts);
        _selectAccount(int(accounts.size()) - 1);
        _resetShownMail();
        update();
        // The first account of a program that started without one.
        _resumeForegroundSync();

        if (!_state.permissionRequested && notifications) {
            // Marked before the request is awaited, so another account added while the question is
            // open does not ask again. A failed request is ignored, since mail works without
            // notifications.
            _state.permissionRequested = true;
            try {
                co_await notifications->requestPermission();
            } catch (...) {
            }
            if (!self)
                co_return false;
        }
        spawn(_seedUnreadCounts());
        co_await _loadFolders();
        co_return bool(self);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (self)
            _notice(friendlyMailError(failure));
    }
    co_return false;
}

QCoro::Task<void> MailHomeController::_editAccount(MailAccount account)
{
    // Changing the servers under a running sync, deletion or older-page load would mix two
    // configurations, so the edit is refused with a notice.
    if (_state.syncing || _state.deleting || _state.loadingOlder) {
        _notice(QStringLiteral("Complete the current mail action before changing servers."));
        co_return;
    }
    QPointer<MailHomeController> self(this);
    std::optional<MailAccount> edited;
    {
        // The page gets an empty keep callback here, so it hands the edited account back unstored
        // and the writing is left to the code below.
        const std::any result =
            co_await _openPage(addAccountPageName, AddAccountPageArguments{account, _services.service, {}});
        if (const MailAccount* returned = std::any_cast<MailAccount>(&result))
            edited = *returned;
    }
    if (!edited || !self)
        co_return;

    if (edited->id() != account.id()) {
        // Another address is another account: it is added as any other, never
        // stored beside the list behind its back.
        if (_state.addingAccount || _state.importingBackup || _state.exportingBackup || _state.signingOut) {
            if (_state.importingBackup)
                _notice(QStringLiteral("Finish importing the backup first."));
            co_return;
        }
        // At the limit an address already in the list is still accepted, because
        // _storeAddedAccount replaces that entry and the count does not grow.
        if (_state.accounts.size() >= maxAccounts && !hasAccount(edited->id())) {
            _notice(QStringLiteral("You can add up to 25 accounts."));
            co_return;
        }
        _state.addingAccount = true;
        update();
        co_await _finishAdd(*edited);
        co_return;
    }

    // Signed out while the page was open: storing it would bring it back.
    if (!hasAccount(account.id()))
        co_return;
    try {
        co_await _services.vault->add(*edited);
        if (!self)
            co_return;
        // The position is looked up after the vault write, not before it: accounts may have been
        // added or signed out during the wait, and an earlier index could point at another
        // account.
        int position = -1;
        for (int i = 0; i < _state.accounts.size() && position < 0; ++i) {
            if (_state.accounts[i].id() == edited->id())
                position = i;
        }
        if (position < 0)
            co_return;
        // Taken before the list is replaced, because it decides whether the mail on screen belongs
        // to the edited account. For an account in the background, only its entry changes and no
        // reload follows.
        const bool shown = position == active();
        QList<MailAccount> accounts = _state.accounts;
        accounts[position] = *edited;
        _listAccounts(accounts);
        if (shown) {
            // The folders and the current message stay until the reload.
            const QList<MailFolder> folders = _state.folders;
            // Copies are needed because _resetShownMail clears both fields.
            const std::optional<MailItem> preview = _state.preview;
            _resetShownMail();
            _state.folders = folders;
            _state.preview = preview;
            _state.error.reset();
        }
        update();
        if (shown) {
            co_await _loadFolders();
            if (self)
                co_await _refresh();
        }
        if (self)
            _notice(QStringLiteral("Secure server settings updated."));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (self)
            _notice(friendlyMailError(failure));
    }
}

QCoro::Task<bool> MailHomeController::_removeAccount(int index)
{
    // A negative or too large index is refused quietly; _removeAccountById relies on this for an
    // id that is no longer listed.
    if (_state.signingOut || _state.addingAccount || _state.importingBackup || _state.exportingBackup || index < 0
        || index >= _state.accounts.size() || !_ports.ui)
        co_return false;
    QPointer<MailHomeController> self(this);
    UiPort* ui = _ports.ui;
    // Copied, not referenced: the list may change while the question is open, and the id in this
    // copy still names the account the user was asked about.
    const MailAccount account = _state.accounts[index];
    const QString email = account.email();

    const std::optional<QString> answer = co_await ui->showMailDialog(
        _question(QStringLiteral("Sign out of this account?"),
                  QStringLiteral("Sign out of %1 on this device? Its saved login and locally cached mail will be "
                                 "removed. Messages on your email server will not be deleted.")
                      .arg(email),
                  QStringLiteral("Sign out"), QStringLiteral("sign-out-dialog")));
    // The state is tested again because the dialog suspended this call and another sign-out may
    // have begun meanwhile. A dismissed dialog gives an empty answer, which also differs from
    // "yes".
    if (answer != u"yes" || !self || _state.signingOut)
        co_return false;

    _state.signingOut = true;
    update();
    ui->clearSnackBars();
    ui->showSnackBar(UiSnackBar{.text = QStringLiteral("Signing out of %1…").arg(email),
                                .duration = 120s,
                                .progress = true,
                                .objectName = QStringLiteral("home-signing-out")});
    // Becomes true only after _signOut returns without throwing, so the caller learns the real
    // outcome even when the controller has gone by then.
    bool removed = false;
    try {
        co_await _signOut(account.id());
        removed = true;
        if (self)
            _notice(QStringLiteral("Signed out of %1 on this device.").arg(email));
    } catch (...) {
        MailDiagnostics::recordLater(QStringLiteral("account_sign_out"), std::current_exception());
        if (self)
            _notice(QStringLiteral("Could not sign out. Please try again."));
    }
    if (self) {
        ui->removeCurrentSnackBar();
        _state.signingOut = false;
        update();
    }
    co_return removed;
}

// Takes an id where positions may have shifted, and turns it into a current index just before the
// removal. An unknown id stays -1.
QCoro::Task<bool> MailHomeController::_removeAccountById(QString id)
{
    int index = -1;
    for (int i = 0; i < _state.accounts.size() && index < 0; ++i) {
        if (_state.accounts[i].id() == id)
            index = i;
    }
    co_return co_await _removeAccount(index);
}

QCoro::Task<void> MailHomeController::_accountPicker()
{
    if (!_ports.ui)
        co_return;
    QPointer<MailHomeController> self(this);
    UiChoiceRequest sheet;
    sheet.heading = QStringLiteral("Your accounts");
    sheet.objectName = QStringLiteral("profile-accounts");
    for (int i = 0; i < _state.accounts.size(); ++i) {
        const MailAccount& account = _state.accounts[i];
        const QString id = account.id();
        const MailAccountBadgeStyle badge = mailAccountBadgeStyle(account.email(), account.effectiveImapHost());
        UiChoiceEntry row;
        // Each value joins an action to the account's id, so the single string returned by the
        // sheet says both what to do and to whom. Ids are used because positions can change while
        // the sheet is open.
        row.value = QStringLiteral("show:") + id;
        row.label = account.email();
        row.avatar = UiAvatar{badge.glyph, badge.color, badge.accessibleName()};
        row.objectName = QStringLiteral("profile-account-") + id;
        row.selected = i == active();
        row.trailing = {
            UiAction{.value = QStringLiteral("edit:") + id,
                     .label = QStringLiteral("Edit IMAP and SMTP server settings"),
                     .objectName = QStringLiteral("profile-edit-") + id,
                     .icon = QStringLiteral("settings")},
            UiAction{.value = QStringLiteral("sign-out:") + id,
                     .label = QStringLiteral("Sign out of ") + account.email(),
                     .objectName = QStringLiteral("profile-sign-out-") + id,
                     .icon = QStringLiteral("power")},
        };
        sheet.entries.append(row);
    }
    sheet.entries.append(UiChoiceEntry{.value = QStringLiteral("add"),
                                       .label = QStringLiteral("Add new account"),
                                       .subtitle = QStringLiteral("Connect another email address"),
                                       .icon = QStringLiteral("add"),
                                       .objectName = QStringLiteral("profile-add-new-account")});

    const std::optional<QString> chosen = co_await _ports.ui->choose(std::move(sheet));
    if (!chosen || !self)
        co_return;
    // Searches the list as it is after the choice and returns -1 for an account that has gone in
    // the meantime.
    const auto indexOf = [this](const QString& id) {
        for (int i = 0; i < _state.accounts.size(); ++i) {
            if (_state.accounts[i].id() == id)
                return i;
        }
        return -1;
    };
    if (*chosen == u"add") {
        co_await _addAccount();
    } else if (chosen->startsWith(u"show:")) {
        // The prefix is cut off by its length: "show:" and "edit:" have 5 characters, "sign-out:"
        // has 9, so "sign-out:42" leaves "42". A changed prefix needs its number changed too.
        _showAccount(indexOf(chosen->mid(5)));
    } else if (chosen->startsWith(u"edit:")) {
        const int index = indexOf(chosen->mid(5));
        if (index >= 0)
            co_await _editAccount(_state.accounts[index]);
    } else if (chosen->startsWith(u"sign-out:")) {
        co_await _removeAccountById(chosen->mid(9));
    }
}

QCoro::Task<void> MailHomeController::_openSettings()
{
    QPointer<MailHomeController> self(this);
    UiPort* ui = _ports.ui;
    MailSettingsPageArguments arguments;
    arguments.appearance = _appearance;
    // Copied out of the hooks so that the callback below can still report a new appearance after
    // the controller is destroyed.
    const auto onChanged = _rootHooks.onAppearanceChanged;
    // The controller gets a copy first and the outer hook takes the original by move; in the
    // opposite order the controller would receive a moved-from value.
    arguments.onAppearanceChanged = [self, onChanged](MailAppearance appearance) {
        if (self)
            self->setAppearance(appearance);
        if (onChanged)
            onChanged(std::move(appearance));
    };
    arguments.onAddAccount = [self, ui]() { return settingsAddAccount(self, ui); };
    arguments.onExportBackup = [self, ui]() { return settingsExportBackup(self, ui); };
    arguments.onImportBackup = [self, ui]() { return settingsImportBackup(self, ui); };
    for (const MailAccount& account : _state.accounts)
        arguments.accountEmails.append(account.email());
    // Unlike the list filled above, which is fixed when the settings open, this is read at each
    // call and so follows accounts added or removed since. It gives an empty list once the
    // controller has gone.
    arguments.currentAccountEmails = [self]() {
        QStringList emails;
        if (self) {
            for (const MailAccount& account : self->state().accounts)
                emails.append(account.email());
        }
        return emails;
    };
    arguments.onSignOut = [self, ui](int index) { return settingsSignOut(self, ui, index); };
    arguments.appLockEnabled = _rootHooks.lockEnabled;
    arguments.onAppLockChanged = _rootHooks.onLockSettingChanged;
    co_await _openPage(mailSettingsPageName, std::move(arguments));
}

QCoro::Task<void> MailHomeController::_openSmartAutomation()
{
    QPointer<MailHomeController> self(this);
    MailAutomationPageArguments arguments;
    for (const MailAccount& account : _state.accounts)
        arguments.accountIds.append(account.id());
    co_await _openPage(mailAutomationPageName, std::move(arguments));
    // The automation page may have changed the preferences, so they are loaded again once it
    // closes.
    if (self)
        co_await _loadSmartPreferences();
}
