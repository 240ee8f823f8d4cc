#pragma once

#include "data/mail/records/mail_conversations.h"
#include "data/mail/records/mail_item.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_rows.h"
#include "main/mail_tile_list_model.h"
#include "widgets/mail_reading_services.h"
#include "widgets/mail_server_search_controller.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

// The shown widths of the desktop panes for a layout W pixels wide.
struct MailDesktopGeometry {
    static constexpr double minSidebar = 170;
    static constexpr double maxSidebarShare = 0.34;
    static constexpr double minList = 230;
    static constexpr double readingReserve = 310;  // the reading pane and both resize bars
    static constexpr double collapseBelow = 130;

    double sidebar = 0;  // 0 while collapsed
    double list = 0;
    bool compactHeader = false;  // narrower side margins below 1360

    static MailDesktopGeometry of(const MailHomeController::State& state, double width);
};

// What the sync-problem card shows; none while no error is set.
struct MailErrorCardModel {
    bool reconnecting = false;  // a spinner instead of the cloud
    QString title;
    QString subtitle;           // empty: none
    bool buttons = false;       // edit and retry (retry alone for storage)
    bool storage = false;       // the secure storage, not the connection, failed
    bool editEnabled = false;
    bool retryEnabled = false;
};

// What stands in place of the first-account welcome while the saved accounts
// could not be read at start: why, and what to do before Retry.
struct MailRestoreProblemModel {
    QString title;
    QString text;
};

// The advanced server search page, opened with the account, the open folder,
// the mail service and how to open a found message (MailServerSearchPageArguments). No result.
inline const QString mailServerSearchPageName = QStringLiteral("server-search");

// The home screen's view decisions over its controller's state: which
// layout a width gets, what the lists show, and the few view flags the views
// flip (search open, smart view, preview, pane widths, the sidebar's Inbox
// entry). Each change is one state update.
class MailHomeViewState {
public:
    MailHomeViewState() = delete;

    static constexpr int desktopFromWidth = 960;
    // Above this width the app bar offers the selection actions too.
    static constexpr int barSelectionAboveWidth = 700;

    static bool desktopMode(int windowWidth) { return windowWidth >= desktopFromWidth; }
    static bool inboxOpen(const MailHomeController::State& state);
    // The Inbox filtered by the smart view; every other folder whole.
    static QList<MailItem> smartFiltered(const MailHomeController& home);
    // The previewed conversation's latest message among `rows`, else the newest one.
    static std::optional<MailItem> shownPreview(const MailHomeController::State& state, const QList<MailListRow>& rows);
    // What shownPreview will give once the rows of the state are made, where
    // that is plain without them: the picked message, else the one message
    // newer than all others of an unfiltered list. None otherwise.
    static std::optional<MailItem> previewAheadOfRows(const MailHomeController& home);
    // How the narrow column and its inline search lay out their tiles.
    static MailTileListStyle narrowListStyle(MailLayout layout, bool swipe);
    // How the desktop list lays out its tiles.
    static MailTileListStyle desktopListStyle(MailLayout layout);

    static std::optional<MailErrorCardModel> errorCard(const MailHomeController& home);
    // None unless the restore failed and no account is shown.
    static std::optional<MailRestoreProblemModel> restoreProblem(const MailHomeController& home);
    // The title's second line: the address, or "<n> selected".
    static QString accountLine(const MailHomeController& home);
    // "SYNCING YOUR MAIL" or "<n> CONVERSATIONS" of the whole loaded folder.
    static QString folderStatus(const MailHomeController::State& state, int conversations);
    // What a list with no conversation says: the query, the folder (search only) or the smart view.
    static QString listEmptyText(const MailHomeController& home, bool searchOnly);
    static QString loadingText(const MailHomeController& home, const QString& verb);
    // The narrow lists' last row while older pages remain; a list without
    // rows shows its empty text alone.
    static std::optional<MailLoadMoreRow> loadMoreRow(const MailHomeController& home, const MailListRows& rows);
    static ITimerSource* timers(const MailHomeController& home) { return &home.timers(); }
    // Opens a page by name when this window has it.
    static void openPage(MailHomeController& home, const QString& name, std::any arguments = {});
    static void openServerSearch(MailHomeController& home);

    static void setSmartView(MailHomeController& home, MailSmartView view);
    static void setSearchOpen(MailHomeController& home, bool open);
    static void setPreview(MailHomeController& home, const MailItem& message);

    static void dragSidebar(MailHomeController& home, double delta, double width);
    static void dragList(MailHomeController& home, double delta, double width);
    static void toggleSidebar(MailHomeController& home);
    static void toggleList(MailHomeController& home);

    // The sidebar's Inbox entry: the Inbox fetched afresh, the smart view kept.
    static QCoro::Task<void> openInbox(QPointer<MailHomeController> home);

    // The reading pane's print and save: style, PDF, then the printer or the
    // save dialog; failures become one notice.
    static QCoro::Task<void> desktopPrintOrSave(QPointer<MailHomeController> home, MailReadingServices services,
                                                MailItem message, bool save);
    // Reply or forward from the reading pane; refreshes after a send.
    static QCoro::Task<void> desktopWrite(QPointer<MailHomeController> home, MailItem message, bool forward);
};
