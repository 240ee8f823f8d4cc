/*
 * Reads the mail home controller's state to decide what its views show, and writes a few view
 * changes back. Pane widths, filtered messages, preview, cards and texts are worked out afresh at
 * each call, with nothing cached here. The setters change `_state` and call `update()`, so the
 * next reading gives the new picture. The coroutines take the controller as a QPointer, because it
 * may be destroyed while they wait.
 */
#include "main/mail_home_view_state.h"

#include "core/async.h"
#include "data/mail/records/mail_compose_template.h"
#include "data/mail/records/mail_conversations.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "ui/ui_port.h"
#include "widgets/mail_detail_controller.h"
#include "widgets/mail_print_flow.h"

#include <algorithm>

// The sidebar takes its width first and the list gets what is left, so the order matters. At width
// 1000, stored widths of 400 and 600 give a sidebar of 340 and a list of 1000 - 340 - 310 = 350. A
// collapsed pane keeps 0 and frees its room.
MailDesktopGeometry MailDesktopGeometry::of(const MailHomeController::State& state, double width)
{
    MailDesktopGeometry geometry;
    geometry.compactHeader = width < 1360;
    // std::clamp needs its lower bound no higher than its upper one: with an open sidebar, 0.34 *
    // width must reach 170, so the width must be at least about 500.
    if (!state.sidebarCollapsed)
        geometry.sidebar = std::clamp(state.sidebarWidth, minSidebar, maxSidebarShare * width);
    // The inner max keeps the bounds in order when little room is left: at width 700 with a
    // sidebar of 238, only 152 remains, and the list still gets 230.
    if (!state.listCollapsed)
        geometry.list = std::clamp(state.listWidth, minList, std::max(minList, width - geometry.sidebar - readingReserve));
    return geometry;
}

bool MailHomeViewState::inboxOpen(const MailHomeController::State& state)
{
    return state.folderPath.toUpper() == u"INBOX";
}

QList<MailItem> MailHomeViewState::smartFiltered(const MailHomeController& home)
{
    const MailHomeController::State& state = home.state();
    const std::optional<MailAccount> account = home.activeAccount();
    if (!account || !inboxOpen(state))
        return state.messages;
    return state.smartPreferences.filter(account->email().trimmed().toLower(), state.messages, state.smartView);
}

std::optional<MailItem> MailHomeViewState::shownPreview(const MailHomeController::State& state,
                                                        const QList<MailListRow>& rows)
{
    if (rows.isEmpty())
        return std::nullopt;
    // The row's own message is returned, not the stored copy, so the pane follows what the list
    // holds now. A preview that the filter hides gives way to the first row, but stays in the
    // state and returns when its row does.
    if (state.preview) {
        const QString wanted = state.preview->identity();
        for (const MailListRow& row : rows) {
            if (row.key == wanted)
                return row.message;
        }
    }
    return rows.first().message;
}

// The smart-view test repeats the condition of smartFiltered(): outside the Inbox, or without an
// account, a smart view filters nothing, so it need not hold the preview back. Change both
// together.
std::optional<MailItem> MailHomeViewState::previewAheadOfRows(const MailHomeController& home)
{
    const MailHomeController::State& state = home.state();
    if (state.preview)
        return state.preview;
    // A smart view or a search puts other conversations first.
    if ((home.activeAccount() && inboxOpen(state) && state.smartView != MailSmartView::all)
        || !state.searchText.trimmed().isEmpty())
        return std::nullopt;
    return newestConversationLatest(state.messages);
}

MailTileListStyle MailHomeViewState::narrowListStyle(MailLayout layout, bool swipe)
{
    const bool compact = layout == MailLayout::compact;
    return MailTileListStyle{.compactTiles = true,
                             .swipe = swipe,
                             .maxWidth = 900,
                             .spacing = compact ? 2 : layout == MailLayout::cards ? 13 : 7,
                             .padding = QMargins(compact ? 9 : 14, 2, compact ? 9 : 14, 100)};
}

MailTileListStyle MailHomeViewState::desktopListStyle(MailLayout layout)
{
    return MailTileListStyle{.compactTiles = false,
                             .swipe = false,
                             .spacing = layout == MailLayout::compact ? 3 : 8,
                             .padding = QMargins(0, 2, 4, 12)};
}

std::optional<MailErrorCardModel> MailHomeViewState::errorCard(const MailHomeController& home)
{
    const MailHomeController::State& state = home.state();
    if (!state.error)
        return std::nullopt;
    MailErrorCardModel card;
    // A scheduled retry counts as reconnecting, so the card does not fall back to the failure text
    // between two attempts.
    card.reconnecting = state.reconnecting || home.retryScheduled();
    const bool hasAccount = !state.accounts.isEmpty();
    // This case returns early and so outranks the connection texts below, but a notification error
    // outranks it.
    if (hasAccount && state.storageFailure && !state.notificationError) {
        // No server setting is at fault: the card says what is, and offers Retry only.
        card.reconnecting = false;
        card.storage = true;
        card.title = QStringLiteral("Secure account storage is unavailable");
        card.subtitle = *state.storageFailure == SecureStorageProblem::diskFull
                            ? QStringLiteral("The disk is full. Saved emails remain available. Free some disk space, "
                                             "then retry.")
                            : QStringLiteral("Its folder was moved or removed while Quillet Pro was running. Saved "
                                             "emails remain available. Reopen Quillet Pro.");
        card.buttons = true;
        card.retryEnabled = !state.syncing;
        return card;
    }
    // The title puts reconnecting first, while the subtitle below puts the notification error
    // first. With both set, the card reads "Trying to reconnect…" over the notification's own
    // text.
    if (card.reconnecting)
        card.title = QStringLiteral("Trying to reconnect\u2026");
    else if (!state.notificationError)
        card.title = QStringLiteral("Could not sync just now");
    else
        card.title = QStringLiteral("Could not open this notification");
    if (state.notificationError)
        card.subtitle = *state.notificationError;
    else if (hasAccount && card.reconnecting)
        card.subtitle = QStringLiteral("Saved emails remain available. The app will refresh automatically when the "
                                       "connection returns.");
    else if (hasAccount)
        card.subtitle = QStringLiteral("Saved emails remain available, but may be out of date. Check the connection "
                                       "or account settings, then retry.");
    card.buttons = !state.notificationError;
    card.editEnabled = hasAccount;
    card.retryEnabled = !state.syncing;
    return card;
}

std::optional<MailRestoreProblemModel> MailHomeViewState::restoreProblem(const MailHomeController& home)
{
    const MailHomeController::State& state = home.state();
    // `restoring` is tested as well, so a failure still set from an earlier try does not show
    // during the next one.
    if (state.restoring || !state.accounts.isEmpty() || !state.restoreFailure)
        return std::nullopt;
    const QString kept = QStringLiteral("Your accounts and saved mail are kept. ");
    switch (*state.restoreFailure) {
    case SecureStorageProblem::keyringLocked:
        return MailRestoreProblemModel{
            QStringLiteral("The desktop keyring is locked"),
            QStringLiteral("Quillet Pro keeps the key to your accounts in the desktop keyring, and the keyring is "
                           "locked. ") + kept + QStringLiteral("Unlock the keyring, then choose Retry.")};
    case SecureStorageProblem::noKeyring:
        return MailRestoreProblemModel{
            QStringLiteral("No desktop keyring answers"),
            QStringLiteral("Quillet Pro keeps the key to your accounts in the desktop keyring, and no keyring answers "
                           "now. ") + kept + QStringLiteral("Start or unlock the desktop keyring, then choose Retry.")};
    case SecureStorageProblem::keyringRefused:
        return MailRestoreProblemModel{
            QStringLiteral("The desktop keyring did not give the key"),
            QStringLiteral("Quillet Pro keeps the key to your accounts in the desktop keyring, and the keyring did not "
                           "give it. ") + kept + QStringLiteral("Unlock the keyring and allow access, then choose Retry.")};
    case SecureStorageProblem::keyMissing:
        return MailRestoreProblemModel{
            QStringLiteral("The desktop keyring holds no key"),
            QStringLiteral("The desktop keyring answers, but holds no key to your accounts. ") + kept
                + QStringLiteral("Unlock the keyring that holds it, then choose Retry.")};
    case SecureStorageProblem::keyFileMissing:
        return MailRestoreProblemModel{
            QStringLiteral("The key file is missing"),
            QStringLiteral("Quillet Pro keeps the key to your accounts in a key file while no desktop keyring holds "
                           "it, and that file is missing. Your accounts and saved mail are kept, and no new storage "
                           "is made in their place. Put the key file back from a copy of your home folder, then "
                           "choose Retry.")};
    case SecureStorageProblem::diskFull:
        return MailRestoreProblemModel{
            QStringLiteral("The disk is full"),
            QStringLiteral("The disk that holds the secure storage of your accounts is full, so Quillet Pro cannot "
                           "open it. ") + kept + QStringLiteral("Free some disk space, then choose Retry.")};
    case SecureStorageProblem::storeMoved:
        return MailRestoreProblemModel{
            QStringLiteral("The secure storage was moved"),
            QStringLiteral("The folder that holds the secure storage of your accounts was moved or removed while "
                           "Quillet Pro was running, and no new one is made in its place. Reopen Quillet Pro, or "
                           "move the folder back, then choose Retry.")};
    // Leaves the switch for the general text below, which also catches a value that has no case
    // here.
    case SecureStorageProblem::other:
        break;
    }
    return MailRestoreProblemModel{
        QStringLiteral("Secure account storage is unavailable"),
        QStringLiteral("Quillet Pro could not open the secure storage of your accounts. Nothing was removed. Choose "
                       "Retry, or reopen Quillet Pro.")};
}

QString MailHomeViewState::accountLine(const MailHomeController& home)
{
    const MailHomeController::State& state = home.state();
    if (!state.selectedIds.isEmpty())
        return QString::number(state.selectedIds.size()) + QStringLiteral(" selected");
    const std::optional<MailAccount> account = home.activeAccount();
    return account ? account->email() : QString();
}

QString MailHomeViewState::folderStatus(const MailHomeController::State& state, int conversations)
{
    if (state.syncing)
        return QStringLiteral("SYNCING YOUR MAIL");
    return QString::number(conversations) + QStringLiteral(" CONVERSATIONS");
}

QString MailHomeViewState::listEmptyText(const MailHomeController& home, bool searchOnly)
{
    // Trimmed, so a search of spaces alone counts as no search and the folder or smart-view text
    // shows.
    const QString query = home.state().searchText.trimmed();
    if (!query.isEmpty())
        return QStringLiteral("No messages match \u201c") + query + QStringLiteral("\u201d.");
    if (searchOnly)
        return QStringLiteral("No emails in ") + home._activeFolderName().toLower();
    return QStringLiteral("No messages in ") + mailSmartViewLabel(home.state().smartView);
}

QString MailHomeViewState::loadingText(const MailHomeController& home, const QString& verb)
{
    return verb + QLatin1Char(' ') + home._activeFolderName().toLower() + QStringLiteral("\u2026");
}

std::optional<MailLoadMoreRow> MailHomeViewState::loadMoreRow(const MailHomeController& home, const MailListRows& rows)
{
    if (!home.state().hasMore || !rows || rows->isEmpty())
        return std::nullopt;
    const MailHomeController::LoadMoreButton button = home._loadMoreMessagesButton();
    return MailLoadMoreRow{button.label, button.busy, button.enabled};
}

void MailHomeViewState::openPage(MailHomeController& home, const QString& name, std::any arguments)
{
    // The lambda captures nothing and takes its values as parameters. Parameters live in the
    // coroutine's frame as long as it runs, whereas captures would stay in the lambda object,
    // which is destroyed at the end of this statement.
    spawn([](QPointer<MailHomeController> self, QString page, std::any values) -> QCoro::Task<void> {
        if (self)
            co_await self->_openPage(std::move(page), std::move(values));
    }(&home, name, std::move(arguments)));
}

void MailHomeViewState::openServerSearch(MailHomeController& home)
{
    const std::optional<MailAccount> account = home.activeAccount();
    if (!account)
        return;
    // A found message may be opened after the home screen is gone; the callback's QPointer is null
    // then and it does nothing. Account, folder and service are taken now, so a later switch at
    // home does not change the open page.
    const QPointer<MailHomeController> self(&home);
    openPage(home, mailServerSearchPageName,
             MailServerSearchPageArguments{
                 .account = *account,
                 .folderPath = home.state().folderPath,
                 .service = home.service(),
                 .onOpen =
                     [self](MailItem message) -> QCoro::Task<void> {
                         if (self)
                             co_await self->_open(std::move(message));
                     },
             });
}

void MailHomeViewState::setSmartView(MailHomeController& home, MailSmartView view)
{
    home._state.smartView = view;
    home.update();
}

void MailHomeViewState::setSearchOpen(MailHomeController& home, bool open)
{
    // An unchanged flag causes no update, so a handler that an update sets off can call this
    // without starting a loop.
    if (home._state.searchOpen == open)
        return;
    home._state.searchOpen = open;
    home.update();
}

void MailHomeViewState::setPreview(MailHomeController& home, const MailItem& message)
{
    // shownPreview() compares only the identity of this message, so a refreshed version of the
    // same mail still matches its row.
    home._state.preview = message;
    home.update();
}

void MailHomeViewState::dragSidebar(MailHomeController& home, double delta, double width)
{
    MailHomeController::State& state = home._state;
    // The stored width may go below the 170 at which the sidebar is shown, so a slow drag can add
    // up to a collapse. From 180, a drag of -40 stores 140 and the pane stays at 170; another -20
    // stores 120, below 130, and it collapses. Dragging 15 back stores 135 and opens it at 170
    // again.
    state.sidebarWidth = std::clamp(state.sidebarWidth + delta, 0.0, MailDesktopGeometry::maxSidebarShare * width);
    state.sidebarCollapsed = state.sidebarWidth < MailDesktopGeometry::collapseBelow;
    home.update();
}

void MailHomeViewState::dragList(MailHomeController& home, double delta, double width)
{
    MailHomeController::State& state = home._state;
    // The whole width is allowed here; of() cuts it to the room beside the sidebar and the reading
    // pane. From 130 up to 230 the list is shown at 230, and below 130 it collapses.
    state.listWidth = std::clamp(state.listWidth + delta, 0.0, width);
    state.listCollapsed = state.listWidth < MailDesktopGeometry::collapseBelow;
    home.update();
}

void MailHomeViewState::toggleSidebar(MailHomeController& home)
{
    // Only the flag flips; the width is kept for reopening. A sidebar dragged shut at 120 comes
    // back at 170, since of() raises it. The next drag sets the flag anew from the width.
    home._state.sidebarCollapsed = !home._state.sidebarCollapsed;
    home.update();
}

void MailHomeViewState::toggleList(MailHomeController& home)
{
    home._state.listCollapsed = !home._state.listCollapsed;
    home.update();
}

namespace {

// The shown mail of a folder about to be fetched afresh.
void resetShownMail(MailHomeController::State& state)
{
    state.folderPath = QStringLiteral("INBOX");
    state.loadedCount = MailHomeController::pageSize;
    state.totalCount = 0;
    state.hasMore = false;
    state.messages = {};
    state.loading = true;
    // Preview and selection refer to the messages just dropped; a selection left here would keep
    // accountLine() at "<n> selected".
    state.preview.reset();
    state.selectedIds.clear();
    state.selectionMode = false;
}

}  // namespace

QCoro::Task<void> MailHomeViewState::openInbox(QPointer<MailHomeController> home)
{
    if (!home)
        co_return;
    resetShownMail(home->_state);
    // Done before the wait, so the views can leave the old folder at once and not when the fetch
    // ends.
    home->update();
    co_await home->_refresh();
}

QCoro::Task<void> MailHomeViewState::desktopPrintOrSave(QPointer<MailHomeController> home,
                                                        MailReadingServices services, MailItem message, bool save)
{
    if (!home || !services.ui)
        co_return;
    // The check copies the QPointer, so the print flow can ask during its own waits whether the
    // home screen still exists.
    co_await printOrSaveMail(std::move(services), std::move(message), save, QStringLiteral("desktop_print_pdf"),
                             [home] { return !home.isNull(); });
}

QCoro::Task<void> MailHomeViewState::desktopWrite(QPointer<MailHomeController> home, MailItem message, bool forward)
{
    if (!home || !home->_ports.ui)
        co_return;
    const std::optional<MailAccount> account = home->activeAccount();
    if (!account)
        co_return;
    // The request takes a pointer to a mutable service while the controller hands out a const one,
    // so the const is cast away; ownership is still shared.
    MailComposeRequest request{
        .account = *account,
        .service = std::const_pointer_cast<CpanelMailService>(home->service()),
        .draft = buildMailComposeTemplate(message, forward ? MailComposeKind::forward : MailComposeKind::reply, {},
                                          MailComposeTemplateOptions{.emptySubject = QStringLiteral("(No subject)")}),
    };
    UiPort* ui = home->_ports.ui;
    // Waits for the compose page's result. The controller may be gone by then, so `home` is tested
    // again; a page that gives no result counts as not sent.
    const std::optional<bool> sent = co_await ui->pushPage<bool>(MailDetailController::composePage, request);
    if (sent.value_or(false) && home)
        co_await home->_refresh();
}
