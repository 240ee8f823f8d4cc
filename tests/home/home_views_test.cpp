// The home screen's views offscreen, found by their control keys.

#include "tests/home/home_views_fixture.h"

#include "main/mail_home_list.h"
#include "main/mail_home_pages.h"
#include "main/mail_home_tile.h"
#include "ui/tile_delegate.h"
#include "main/mail_home_views.h"
#include "ui/chip_row.h"
#include "ui/kit_modal.h"
#include "ui/resize_bar.h"
#include "widgets/mail_detail_controller.h"
#include "widgets/mail_first_account_welcome.h"
#include "widgets/mail_loading_indicator.h"

#include "data/mail/records/mail_presentation.h"

#include <QAbstractButton>
#include <QToolButton>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

namespace {

// Drives the home screen's real widgets offscreen and checks what they show against the
// controller's state. A test fills the scripted answers (folders, pageItems, fetchFailure or
// fetchHeld) before open(), because the controller starts and fetches there. It then acts on
// widgets found by object name and calls settle() before looking, as refreshes are asynchronous
// and list rows are made on a worker. find() also returns hidden widgets, while shown() asks for
// visibility, so the choice between them matters in each check. The geometry and tile tests call
// the calculations directly, without a window.
QList<MailFolder> standardFolders()
{
    return {
        {.displayName = QStringLiteral("INBOX"), .path = QStringLiteral("INBOX"), .unreadCount = 3},
        {.displayName = QStringLiteral("Sent"), .path = QStringLiteral("Sent"), .isSent = true},
        {.displayName = QStringLiteral("Trash"), .path = QStringLiteral("Trash")},
        {.displayName = QStringLiteral("Work/Projects"), .path = QStringLiteral("Work/Projects"), .unreadCount = 12},
        {.displayName = QStringLiteral("[Gmail]"), .path = QStringLiteral("[Gmail]")},
    };
}

// No account is stored here, so the welcome takes the body even at a desktop width.
TEST_F(HomeViewsTest, TheBodyFollowsTheWidthAndTheAccounts)
{
    open(QSize(1280, 720));
    EXPECT_EQ(page->body()->objectName(), QStringLiteral("home-welcome"));
    EXPECT_FALSE(shown(QStringLiteral("compose-email")));
    EXPECT_TRUE(shown(QStringLiteral("desktop-quit-app")));
    EXPECT_FALSE(shown(QStringLiteral("accounts-button")));
    EXPECT_FALSE(shown(QStringLiteral("home-title"))) << "desktop mode shows the brand mark and the search field";
    EXPECT_TRUE(shown(QStringLiteral("desktop-mail-search")));
    // Without a drawer, Settings (and so a backup's import) is in the app bar.
    ASSERT_TRUE(shown(QStringLiteral("desktop-settings")));
    // An optional tells "the page was not opened" apart from "opened with an empty account list",
    // which is the expected result here.
    std::optional<MailSettingsPageArguments> opened;
    // The factory stands in for the settings page: it keeps the arguments and returns a bare page,
    // so the test checks what the home screen passes on and not what the settings page does with
    // it.
    kitUi->registerPage(mailSettingsPageName, [&opened](const std::any& arguments) -> KitPage* {
        opened = std::any_cast<MailSettingsPageArguments>(arguments);
        return new KitPage;
    });
    find<QAbstractButton>(QStringLiteral("desktop-settings"))->click();
    settle();
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->accountEmails.isEmpty());
    // The import callback has to be set even with no account, since a backup may be what brings
    // the accounts in.
    EXPECT_TRUE(opened->onImportBackup);
}

// 960 px is the first desktop width and 959 the last narrow one, so one pixel of resizing swaps
// the whole body. The search text is then carried from one layout to the other.
TEST_F(HomeViewsTest, BreakpointsChooseTheLayout)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Quarterly report"), 2), mail(QStringLiteral("Lunch?"), 1)};
    open(QSize(960, 640));
    EXPECT_EQ(page->body()->objectName(), QStringLiteral("home-desktop"));
    // Uses findChild and not shown(), because a hidden welcome would also be wrong: it must not
    // have been built.
    EXPECT_FALSE(page->findChild<MailFirstAccountWelcome*>()) << "the welcome is made only to be shown";
    EXPECT_TRUE(shown(QStringLiteral("desktop-quit-app")));
    EXPECT_FALSE(shown(QStringLiteral("desktop-settings"))) << "with an account the sidebar has Settings";
    EXPECT_FALSE(shown(QStringLiteral("home-drawer-button")));
    resize(QSize(959, 640));
    EXPECT_EQ(page->body()->objectName(), QStringLiteral("home-narrow"));
    EXPECT_TRUE(shown(QStringLiteral("home-drawer-button")));
    EXPECT_FALSE(shown(QStringLiteral("desktop-quit-app")));
    EXPECT_EQ(text(QStringLiteral("home-title-account")), QStringLiteral("ann@example.test"));
    EXPECT_TRUE(shown(QStringLiteral("compose-email")));

    // Ctrl+F does nothing in narrow mode; the Search action opens the inline field.
    QTest::keyClick(find(QStringLiteral("home-narrow")), Qt::Key_F, Qt::ControlModifier);
    EXPECT_FALSE(state().searchOpen);
    find<QAbstractButton>(QStringLiteral("toggle-search"))->click();
    settle();
    EXPECT_TRUE(state().searchOpen);
    EXPECT_EQ(page->body()->objectName(), QStringLiteral("home-search-results"));
    EXPECT_TRUE(shown(QStringLiteral("inline-mail-search-field")));
    EXPECT_TRUE(shown(QStringLiteral("close-search")));
    EXPECT_FALSE(shown(QStringLiteral("compose-email")));
    EXPECT_FALSE(shown(QStringLiteral("accounts-button")));
    // Neither subject contains the typed word, so the list is empty and its message quotes the
    // text back.
    QTest::keyClicks(find<QLineEdit>(QStringLiteral("inline-mail-search-field")), QStringLiteral("zebra"));
    settle();
    EXPECT_EQ(text(QStringLiteral("mail-list-empty")), QStringLiteral("No messages match \u201czebra\u201d."));
    find<QAbstractButton>(QStringLiteral("close-search"))->click();
    settle();
    EXPECT_FALSE(state().searchOpen);
    EXPECT_EQ(state().searchText, QStringLiteral("zebra")) << "closing the search keeps its text";

    // In desktop mode Escape clears the text; Ctrl+F focuses the field.
    resize(QSize(1280, 720));
    // The button is there because "zebra", typed in the narrow layout, is still the search text
    // after the switch to desktop.
    EXPECT_TRUE(shown(QStringLiteral("clear-search")));
    auto* field = find<QLineEdit>(QStringLiteral("desktop-mail-search"));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Escape);
    // There is no settle() after the key, so the text must be cleared and the button hidden by the
    // time the key click returns.
    EXPECT_EQ(state().searchText, QString());
    EXPECT_FALSE(shown(QStringLiteral("clear-search")));
}

// Follows one selection through three widths: at 700 px the bar at the list has the actions alone,
// at 800 px the app bar has them too, and at 1280 px the app bar alone. The selection must survive
// each resize.
TEST_F(HomeViewsTest, SelectionActionsAppearInTheAppBarAbove700)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("One"), 3), mail(QStringLiteral("Two"), 2), mail(QStringLiteral("Three"), 1)};
    open(QSize(700, 640));
    MailHomeNarrowView* narrow = page->narrow();
    ASSERT_EQ(narrow->list()->count(), 3);
    // A long press (500 ms of virtual time) starts selection mode.
    press(narrow->list(), 0);
    // The time has to pass between press and release. Releasing first would make this an ordinary
    // tap, and the virtual clock does not move by itself.
    time.advance(std::chrono::milliseconds(KitTileGestures::longPressMs));
    release(narrow->list(), 0);
    settle();
    EXPECT_TRUE(state().selectionMode);
    // The pressed row is itself selected, so selection mode starts with one message and not with
    // none.
    EXPECT_EQ(state().selectedIds.size(), 1);
    EXPECT_EQ(text(QStringLiteral("home-title-account")), QStringLiteral("1 selected"));
    EXPECT_TRUE(shown(QStringLiteral("mobile-selection-bar")));
    EXPECT_FALSE(shown(QStringLiteral("exit-selection"))) << "at 700 px only the selection bar offers them";
    EXPECT_FALSE(shown(QStringLiteral("bulk-delete")));

    // A tap in selection mode toggles; the tile shows the check.
    click(narrow->list(), 1);
    settle();
    // The tap added the second row to the one from the long press; in the normal mode the same tap
    // would have opened the message.
    EXPECT_EQ(state().selectedIds.size(), 2);
    EXPECT_TRUE(narrow->list()->model()->entry(1).inSelection);

    resize(QSize(800, 640));
    EXPECT_TRUE(shown(QStringLiteral("exit-selection")));
    EXPECT_TRUE(shown(QStringLiteral("bulk-delete")));
    EXPECT_TRUE(shown(QStringLiteral("select-all-visible")));
    EXPECT_TRUE(shown(QStringLiteral("mobile-selection-bar")));

    // The desktop layout has no selection bar, only the app bar's actions.
    resize(QSize(1280, 720));
    EXPECT_FALSE(shown(QStringLiteral("mobile-selection-bar")));
    EXPECT_TRUE(shown(QStringLiteral("exit-selection")));
    // A tap there toggles the selection instead of previewing.
    const std::optional<MailItem> previewed = page->desktop()->shown();
    // The two messages selected in the narrow layout are still selected here, so this third row
    // makes three. The preview was read beforehand so that its identity can be compared after the
    // tap.
    click(page->desktop()->list(), 2);
    settle();
    EXPECT_EQ(state().selectedIds.size(), 3);
    ASSERT_TRUE(page->desktop()->shown());
    EXPECT_EQ(page->desktop()->shown()->identity(), previewed->identity());

    find<QAbstractButton>(QStringLiteral("exit-selection"))->click();
    settle();
    EXPECT_FALSE(state().selectionMode);
    EXPECT_TRUE(state().selectedIds.isEmpty());
}

// Checks the pane calculation on its own, without a window: wanted widths and collapse flags go
// in, and the widths to show come out.
TEST_F(HomeViewsTest, PaneWidthsAreClampedAndCollapse)
{
    MailHomeController::State layout;
    // The first five fields are the input, in the order window width, stored sidebar, stored list
    // and the two collapse flags; the last three are the expected results.
    struct Case {
        double width, sidebar, list;
        bool sidebarCollapsed, listCollapsed;
        double shownSidebar, shownList;
        bool compactHeader;
    };
    // The sidebar is held between 170 and 0.34 of the width, then the list between 230 and what
    // remains after the sidebar and 310 px for reading. For 960, 330 and 900 the sidebar gets 0.34
    // x 960 = 326.4 and the list 960 - 326.4 - 310 = 323.6. A collapsed pane counts as 0. The
    // header is compact below 1360, hence the pair 1360 and 1359.
    const Case cases[] = {
        {960, 240, 390, false, false, 240, 390, true},  // the list may take 960 - 240 - 310 = 410
        {960, 240, 500, false, false, 240, 410, true},
        {1000, 400, 390, false, false, 340, 350, true},  // 0.34 of the width; the list leaves 310
        {960, 150, 150, false, false, 170, 230, true},   // the minimums
        {960, 240, 100, false, false, 240, 230, true},
        {960, 300, 390, false, false, 300, 350, true},
        {960, 330, 900, false, false, 326.4, 323.6, true},
        {1360, 240, 390, false, false, 240, 390, false},
        {1359, 240, 390, true, false, 0, 390, true},
        {960, 240, 390, true, true, 0, 0, true},
    };
    // The same layout object serves all cases, so each pass sets all four fields; one left out
    // would carry over from the case before.
    for (const Case& c : cases) {
        layout.sidebarWidth = c.sidebar;
        layout.listWidth = c.list;
        layout.sidebarCollapsed = c.sidebarCollapsed;
        layout.listCollapsed = c.listCollapsed;
        const MailDesktopGeometry geometry = MailDesktopGeometry::of(layout, c.width);
        // Compared with a tolerance, as products such as 0.34 x 960 need not be exact in floating
        // point.
        EXPECT_NEAR(geometry.sidebar, c.shownSidebar, 0.01) << c.width << " " << c.sidebar;
        EXPECT_NEAR(geometry.list, c.shownList, 0.01) << c.width << " " << c.list;
        EXPECT_EQ(geometry.compactHeader, c.compactHeader) << c.width;
    }
}

// Follows the stored widths and the shown widths separately. A drag changes the stored value,
// while the boxes show it after clamping, so the two may differ, and a later drag goes on from the
// stored one.
TEST_F(HomeViewsTest, DraggingAndDoubleClickingTheResizeBars)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("One"), 1)};
    open(QSize(1000, 700));
    MailHomeDesktopView* desktop = page->desktop();
    ASSERT_EQ(page->body(), desktop);
    // The starting widths fit as they are: with 240 for the sidebar and 310 for reading, 1000 px
    // leaves up to 450 for the list, more than its 390.
    EXPECT_EQ(desktop->sidebarBox()->width(), 240);
    EXPECT_EQ(desktop->listBox()->width(), 390);
    EXPECT_EQ(desktop->sidebarBar()->toolTip(), QStringLiteral("Drag to resize \u00b7 Double-click to collapse"));

    // To the maximum: 0.34 x 1000.
    Q_EMIT desktop->sidebarBar()->dragged(500);
    settle();
    // The drag asks for 240 + 500 = 740. The limit is applied to the stored value as well as to
    // the box, so the next drag starts from 340.
    EXPECT_DOUBLE_EQ(state().sidebarWidth, 340);
    EXPECT_EQ(desktop->sidebarBox()->width(), 340);

    // Below 130 it collapses; a double click reopens it at no less than 170.
    Q_EMIT desktop->sidebarBar()->dragged(-220);
    settle();
    // 340 - 220 = 120, which is below the collapse limit of 130.
    EXPECT_TRUE(state().sidebarCollapsed);
    EXPECT_EQ(desktop->sidebarBox()->width(), 0);
    EXPECT_EQ(desktop->sidebarBar()->toolTip(), QStringLiteral("Drag to resize \u00b7 Double-click to expand"));
    QTest::mouseDClick(desktop->sidebarBar(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(state().sidebarCollapsed);
    // The box shows the minimum of 170 although the stored width is still 120. That is why the
    // next drag, by just one pixel to 119, collapses the sidebar again.
    EXPECT_EQ(desktop->sidebarBox()->width(), 170);
    Q_EMIT desktop->sidebarBar()->dragged(-1);
    settle();
    EXPECT_TRUE(state().sidebarCollapsed) << "the stored width is still below 130";

    // The list: stored up to the width, shown leaving the reading pane 310 px.
    Q_EMIT desktop->listBar()->dragged(2000);
    settle();
    // 390 + 2000 is stored as 1000, the window's width. The box shows 690, since the collapsed
    // sidebar takes 0 and the reading pane keeps its 310.
    EXPECT_DOUBLE_EQ(state().listWidth, 1000);
    EXPECT_EQ(desktop->listBox()->width(), 1000 - 0 - 310);
    Q_EMIT desktop->listBar()->dragged(-900);
    settle();
    // The drag starts from the stored 1000 and leaves 100, too little to keep the list open.
    EXPECT_TRUE(state().listCollapsed);
    // A collapsed list is hidden altogether, and the reading pane has to stay visible beside it.
    EXPECT_FALSE(desktop->listBox()->isVisible());
    EXPECT_TRUE(desktop->readingPane()->isVisible());
}

TEST_F(HomeViewsTest, PanesMadeAtOneWidthFollowTheWidthTheyAreShownAt)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("One"), 1)};
    // Opening below 960 px makes the narrow layout the visible one, so the desktop panes are first
    // laid out while hidden.
    open(QSize(800, 640));
    // A new appearance renders every layout, the hidden desktop one at the width it last had.
    KitTheme::instance().apply(MailAppearance{.layout = MailLayout::cards});
    settle();
    resize(QSize(1280, 720));
    ASSERT_EQ(page->body(), page->desktop());
    // The widths must be worked out again for 1280 px. Kept from an 800 px layout, the list would
    // be limited to 800 - 240 - 310 = 250 instead of its stored 390.
    EXPECT_EQ(page->desktop()->sidebarBox()->width(), 240);
    EXPECT_EQ(page->desktop()->listBox()->width(), 390);
}

// Checks the table of tile measures, then that the measures really reach the height the delegate
// gives a tile.
TEST_F(HomeViewsTest, TileSizesFollowTheLayout)
{
    struct Case {
        MailLayout layout;
        bool compactTile;
        int avatar, padX, padY, radius, previewLines;
        double sender, subject, preview;
    };
    // The compactTile flag matters for the comfortable layout, where the avatar goes from 46 to 43
    // and the padding from 15 to 13. The two compact rows are equal whatever the flag says, and
    // zizeVava has the same numbers as comfortable with full tiles.
    const Case cases[] = {
        {MailLayout::compact, true, 34, 10, 8, 10, 2, 13, 12.5, 10},
        {MailLayout::compact, false, 34, 10, 8, 10, 2, 13, 12.5, 10},
        {MailLayout::cards, false, 52, 19, 20, 23, 4, 16, 15, 13},
        {MailLayout::comfortable, true, 43, 13, 13, 17, 2, 14, 13.5, 12},
        {MailLayout::comfortable, false, 46, 15, 15, 17, 2, 15, 14, 12},
        {MailLayout::zizeVava, false, 46, 15, 15, 17, 2, 15, 14, 12},
    };
    for (const Case& c : cases) {
        const MailTileMetrics metrics = MailTileMetrics::of(c.layout, c.compactTile);
        EXPECT_EQ(metrics.avatar, c.avatar);
        EXPECT_EQ(metrics.padX, c.padX);
        EXPECT_EQ(metrics.padY, c.padY);
        EXPECT_EQ(metrics.radius, c.radius);
        EXPECT_EQ(metrics.previewLines, c.previewLines);
        EXPECT_DOUBLE_EQ(metrics.senderSize, c.sender);
        EXPECT_DOUBLE_EQ(metrics.subjectSize, c.subject);
        EXPECT_DOUBLE_EQ(metrics.previewSize, c.preview);
    }

    // The same message is taller as a card than in the compact layout.
    const MailItem message = mail(QStringLiteral("Plans"), 4, QStringLiteral("Ann"),
                                  QString(QStringLiteral("A long line of preview text. ")).repeated(20));
    // Filled in the order of the loop below: index 0 is compact, index 1 is cards.
    int heights[2] = {};
    int i = 0;
    MailTileListModel model;
    // The delegate is used without a list view, as only its height calculation is asked for.
    MailTileDelegate delegate(&model, nullptr, nullptr, nullptr);
    delegate.setStyle(MailTileListStyle{.compactTiles = true});
    for (MailLayout layout : {MailLayout::compact, MailLayout::cards}) {
        KitTheme::instance().apply(MailAppearance{.layout = layout});
        // The delegate stands alone here, so the test itself tells it that the theme has changed
        // before asking for a height.
        delegate.themeChanged();
        // Both heights are taken at 420 px, so the difference comes from the layout. The body is
        // long enough to use up the preview, which has two lines in compact and four in cards.
        heights[i++] = delegate.tileHeight(MailTileContent::of(message, 1, false, false), 420);
    }
    EXPECT_LT(heights[0], heights[1]);
}

// Builds tile contents straight from messages: first one with nearly everything missing, then a
// dated one made by changing the same fields.
TEST_F(HomeViewsTest, TileContent)
{
    const DateTime sent = DateTime::utc(2026, 3, 2, 8);
    // The subject is empty, the sender is two spaces and the body has line breaks, a tab and extra
    // spaces, so each fallback below has something to act on. The even uid makes it unread.
    MailItem::Fields fields = mail(QStringLiteral(""), 2, QStringLiteral("  "), QStringLiteral("Line one\n\n  line\ttwo ")).fields();
    MailItem blank(fields);
    // The arguments after the message are the number of messages in the conversation and two
    // flags. The last flag both checks and highlights the tile; the one before it, set for the
    // dated message below, highlights without a check.
    const MailTileContent content = MailTileContent::of(blank, 2, false, true);
    EXPECT_EQ(content.avatarLetter, QStringLiteral("?"));
    // The colour must come from the sender alone: a different count and other flags still give the
    // same one.
    EXPECT_EQ(content.avatarColor, MailTileContent::of(blank, 1, false, false).avatarColor);
    EXPECT_EQ(content.subject, QStringLiteral("(No subject)"));
    EXPECT_EQ(content.preview, QStringLiteral("Line one line two"));
    EXPECT_EQ(content.badge, QStringLiteral("2 replies"));
    EXPECT_TRUE(content.unread);
    EXPECT_TRUE(content.checked);
    EXPECT_TRUE(content.highlighted);
    EXPECT_EQ(content.time, fields.time) << "without sentAt the stored text";
    // The spoken name uses the raw fields, not the fallbacks: the two blanks of the sender stand
    // before the first full stop and nothing stands for the empty subject.
    EXPECT_EQ(content.accessibleName, QStringLiteral("Email from   . . ") + fields.time);

    fields.sender = QStringLiteral("zoe");
    fields.sentAt = sent;
    fields.unread = false;
    fields.starred = true;
    const MailTileContent dated = MailTileContent::of(MailItem(fields), 1, true, false);
    EXPECT_EQ(dated.avatarLetter, QStringLiteral("Z"));
    // Once sentAt is set, the tile formats that date instead of showing the stored text. The
    // accessible name below still ends with the stored text.
    EXPECT_EQ(dated.time, formatInboxTimestamp(sent));
    EXPECT_TRUE(dated.badge.isEmpty());
    EXPECT_TRUE(dated.highlighted);
    EXPECT_FALSE(dated.checked);
    EXPECT_TRUE(dated.starred);
    EXPECT_TRUE(dated.accessibleName.endsWith(fields.time));

    // The colour follows the code units of the untrimmed sender: four colours in turn.
    QSet<QRgb> colors;
    // The four letters have consecutive code units, 97 to 100, so they fall on different colours.
    // Two senders sharing one would leave the set smaller than four.
    for (const QString& sender : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}) {
        fields.sender = sender;
        colors.insert(MailTileContent::of(MailItem(fields), 1, false, false).avatarColor.rgba());
    }
    EXPECT_EQ(colors.size(), 4);
}

// Three messages must make two rows, because the reply names the first message in its reply
// headers.
TEST_F(HomeViewsTest, ConversationsShowOneTileWithTheReplyBadge)
{
    storedAccount();
    MailItem::Fields first = mail(QStringLiteral("Trip"), 1).fields();
    first.messageId = QStringLiteral("<trip@x>");
    first.sentAt = DateTime::utc(2026, 3, 1, 8);
    MailItem::Fields reply = mail(QStringLiteral("Re: Trip"), 2).fields();
    reply.messageId = QStringLiteral("<trip-reply@x>");
    reply.sentAt = DateTime::utc(2026, 3, 1, 9);
    // This id matches the messageId of the first message exactly; it is what ties the two
    // together.
    reply.inReplyTo = QStringLiteral("<trip@x>");
    reply.references = QStringLiteral("<trip@x>");
    pageItems = {MailItem(reply), MailItem(first), mail(QStringLiteral("Other"), 3)};
    open(QSize(800, 640));
    MailTileList* list = page->narrow()->list();
    ASSERT_EQ(list->count(), 2);
    // The badges are collected and looked up by content, so the test does not depend on which
    // conversation comes first.
    QStringList badges;
    for (int i = 0; i < list->count(); ++i)
        badges.append(list->row(i).content.badge);
    // The badge counts the messages of the conversation, here the first one and its reply. The
    // single message has an empty badge.
    EXPECT_TRUE(badges.contains(QStringLiteral("2 replies")));
    EXPECT_TRUE(badges.contains(QString()));
    // The status line counts conversations, so it says 2 although three messages were fetched.
    EXPECT_EQ(text(QStringLiteral("home-folder-status")), QStringLiteral("2 CONVERSATIONS"));
}

TEST_F(HomeViewsTest, TheDrawerListsFoldersAccountsAndCounts)
{
    storedAccount();
    folders = standardFolders();
    pageItems = {mail(QStringLiteral("One"), 1)};
    open(QSize(800, 640));
    find<QAbstractButton>(QStringLiteral("home-drawer-button"))->click();
    settle();
    // An ASSERT, because the drawer is dereferenced further down.
    ASSERT_TRUE(page->drawer());
    EXPECT_EQ(text(QStringLiteral("drawer-workspace-count")), QStringLiteral("1 connected accounts"));
    // The object names hold the folder path or the account address unchanged, slash and brackets
    // included, so a test can find an entry by its path.
    for (const char* key : {"drawer-folder-INBOX", "drawer-folder-Sent", "drawer-folder-Trash",
                            "drawer-folder-Work/Projects", "drawer-folder-[Gmail]", "drawer-subscriptions",
                            "drawer-smart-mail", "drawer-create-folder", "drawer-account-ann@example.test",
                            "drawer-settings", "drawer-about", "drawer-credit"})
        EXPECT_TRUE(find(QString::fromLatin1(key))) << key;
    EXPECT_FALSE(find(QStringLiteral("drawer-empty-trash"))) << "only while the Trash is open";
    QStringList counts;
    // Five folders give two labels: a folder without unread mail gets no label at all, not one
    // with a zero.
    for (const QLabel* label : page->drawer()->findChildren<QLabel*>(QStringLiteral("drawer-folder-unread")))
        counts.append(label->text());
    EXPECT_EQ(counts, (QStringList{QStringLiteral("3"), QStringLiteral("12")}));

    // Choosing a folder closes the drawer and opens it.
    find<QAbstractButton>(QStringLiteral("drawer-folder-Work/Projects"))->click();
    settle();
    EXPECT_FALSE(page->drawer());
    EXPECT_EQ(state().folderPath, QStringLiteral("Work/Projects"));
    // The header shows the last part of the nested path, while the state keeps the whole path.
    EXPECT_EQ(text(QStringLiteral("home-folder-name")), QStringLiteral("Projects"));
}

// Nothing inside the drawer's card paints itself opaque: the card draws the
// drawer's background. An opaque part (the scroll area's content fills its
// background unless told otherwise) made X11 windows without a window manager
// skip the card and keep showing the list under it, a fault only a real
// display shows; the pictures under Xvfb show the drawer itself.
TEST_F(HomeViewsTest, NothingInTheDrawerPaintsItselfOpaque)
{
    storedAccount();
    folders = standardFolders();
    pageItems = {mail(QStringLiteral("One"), 1)};
    open(QSize(700, 900));
    page->openDrawer();
    settle();
    ASSERT_TRUE(page->drawer());
    QStringList opaque;
    // findChildren goes through all levels below the card but leaves out the card itself, which is
    // the one widget meant to paint the background.
    for (const QWidget* part : page->drawer()->card()->findChildren<QWidget*>()) {
        const QBrush fill = part->palette().brush(part->backgroundRole());
        // A part counts as opaque in two ways: it promises Qt to paint all its pixels, or it fills
        // its background with an opaque brush. A part that fills with a transparent brush passes.
        if (part->testAttribute(Qt::WA_OpaquePaintEvent) || (part->autoFillBackground() && fill.isOpaque()))
            opaque.append(QString::fromLatin1(part->metaObject()->className()) + u' ' + part->objectName());
    }
    // Comparing the whole list makes a failure print the class and object name of each opaque
    // part.
    EXPECT_EQ(opaque, QStringList());
}

// With no account the drawer still opens. The entry that depends on an account is not created,
// while settings, about and credit stay reachable.
TEST_F(HomeViewsTest, TheDrawerWithoutAccounts)
{
    open(QSize(800, 640));
    page->openDrawer();
    settle();
    ASSERT_TRUE(page->drawer());
    EXPECT_EQ(text(QStringLiteral("drawer-workspace-count")), QStringLiteral("0 connected accounts"));
    EXPECT_FALSE(find(QStringLiteral("drawer-subscriptions")));
    EXPECT_TRUE(find(QStringLiteral("drawer-settings")));
    EXPECT_TRUE(find(QStringLiteral("drawer-about")));
    EXPECT_TRUE(find(QStringLiteral("drawer-credit")));
}

// The Inbox has its own fixed entry in the sidebar, so listing it again among the folders would
// show it twice.
TEST_F(HomeViewsTest, TheSidebarLeavesOutTheInboxAndGmailsRoot)
{
    MailAccount gmail = offlineAccount(QStringLiteral("ann@gmail.com"));
    storeCountedAccounts({gmail});
    folders = standardFolders();
    pageItems = {mail(QStringLiteral("One"), 1)};
    open(QSize(1280, 720));
    EXPECT_TRUE(find(QStringLiteral("desktop-nav-inbox")));
    EXPECT_FALSE(find(QStringLiteral("desktop-nav-folder-INBOX")));
    EXPECT_TRUE(find(QStringLiteral("desktop-nav-folder-Work/Projects")));
    EXPECT_TRUE(find(QStringLiteral("desktop-nav-account-ann@gmail.com")));

    // The Inbox entry fetches the Inbox again, also when it is open.
    const qsizetype before = fetched.size();
    // The count was taken after open(), which fetches by itself, so this measures the click alone:
    // exactly one more fetch, even though the Inbox is already the open folder.
    find<QAbstractButton>(QStringLiteral("desktop-nav-inbox"))->click();
    settle();
    EXPECT_EQ(fetched.size(), before + 1);
}

// Without a choice the pane previews the newest conversation. Choosing a row moves both the
// preview and the selected mark, and a filter without matches empties the pane.
TEST_F(HomeViewsTest, TheReadingPaneShowsTheNewestThenTheChosenConversation)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Newest"), 3), mail(QStringLiteral("Middle"), 2), mail(QStringLiteral(""), 1)};
    open(QSize(1280, 720));
    MailHomeDesktopView* desktop = page->desktop();
    EXPECT_EQ(text(QStringLiteral("preview-subject")), QStringLiteral("Newest"));
    EXPECT_EQ(text(QStringLiteral("desktop-conversation-count")), QStringLiteral("3"));
    click(desktop->list(), 2);
    settle();
    // The third message has an empty subject, so the preview must show the same fallback text as a
    // tile does.
    EXPECT_EQ(text(QStringLiteral("preview-subject")), QStringLiteral("(No subject)"));
    EXPECT_TRUE(desktop->list()->model()->entry(2).selected);
    EXPECT_FALSE(desktop->list()->model()->entry(0).selected);
    EXPECT_FALSE(state().selectionMode) << "a tap previews; nothing is opened";

    // A search that matches nothing: the folder's empty view and a count of 0.
    home->setSearchText(QStringLiteral("nothing like it"));
    settle();
    EXPECT_EQ(text(QStringLiteral("empty-inbox-title")), QStringLiteral("No messages in Inbox"));
    EXPECT_EQ(text(QStringLiteral("desktop-conversation-count")), QStringLiteral("0"));
    // The earlier preview must go when its message is filtered out, or the pane would show mail
    // that the list no longer has.
    EXPECT_TRUE(find(QStringLiteral("desktop-preview-empty")));
    EXPECT_TRUE(shown(QStringLiteral("desktop-clear-filter")));
    find<QAbstractButton>(QStringLiteral("desktop-clear-filter"))->click();
    settle();
    EXPECT_EQ(state().searchText, QString());
    EXPECT_EQ(text(QStringLiteral("desktop-status-line")), QStringLiteral("3 messages \u00b7 Background checks enabled"));
}

// Smart views belong to the Inbox. Leaving it has to reset the chosen view as well as remove the
// chips, or an unseen filter would go on hiding mail in the next folder.
TEST_F(HomeViewsTest, SmartChipsOnlyInTheInbox)
{
    storedAccount();
    folders = standardFolders();
    // The scripted fetch returns the messages whose path matches the folder asked for, so the
    // second one appears in Sent and not in the Inbox.
    pageItems = {mail(QStringLiteral("One"), 1), mail(QStringLiteral("Sent one"), 2, QStringLiteral("Me"),
                                                       QStringLiteral("x"), QStringLiteral("Sent"))};
    open(QSize(800, 640));
    auto* chips = find<KitChipRow>(QStringLiteral("smart-inbox-filters"));
    ASSERT_TRUE(chips);
    EXPECT_EQ(chips->count(), 7);
    EXPECT_TRUE(chips->chip(QStringLiteral("all")));
    chips->chip(QStringLiteral("receipts"))->click();
    settle();
    EXPECT_EQ(state().smartView, MailSmartView::receipts);
    // The one Inbox message is an ordinary mail and no receipt, so the view is empty and the text
    // names the chip.
    EXPECT_EQ(text(QStringLiteral("mail-list-empty")), QStringLiteral("No messages in Receipts"));
    find<KitChipRow>(QStringLiteral("home-folder-chips"))->chip(QStringLiteral("Sent"))->click();
    settle();
    EXPECT_EQ(state().folderPath, QStringLiteral("Sent"));
    EXPECT_EQ(state().smartView, MailSmartView::all) << "a folder switch sets the smart view back";
    // Looked up with find(), so the chips must be gone and not just hidden.
    EXPECT_FALSE(find(QStringLiteral("smart-inbox-filters")));
}

// Takes the card through its whole life: reconnecting while a retry is scheduled, waiting for the
// user once the retries are used up, and gone after a successful one.
TEST_F(HomeViewsTest, TheErrorCardAndItsRetryState)
{
    storedAccount();
    // The scripted service rethrows this on each fetch until it is set back to null.
    fetchFailure = std::make_exception_ptr(SocketException(QStringLiteral("Connection refused")));
    open(QSize(800, 640));
    // A transient failure schedules the retry: the card reconnects.
    EXPECT_TRUE(home->retryScheduled());
    EXPECT_EQ(text(QStringLiteral("sync-error-title")), QStringLiteral("Trying to reconnect\u2026"));
    EXPECT_TRUE(find(QStringLiteral("sync-error-spinner")));
    EXPECT_EQ(text(QStringLiteral("sync-error-subtitle")),
              QStringLiteral("Saved emails remain available. The app will refresh automatically when the connection returns."));
    // Nothing was saved before the failure, so the list is empty. It must say that the mailbox
    // could not be reached, not that there is no mail.
    EXPECT_EQ(text(QStringLiteral("empty-inbox-title")), QStringLiteral("Mailbox unavailable"));

    // After the three retries the card waits for the user.
    for (int i = 0; i < 4; ++i) {
        // Time moves in steps with a settle() after each, so that a retry started by the timer can
        // fail and the next one be scheduled before the clock goes on. One long jump would not
        // allow for that.
        time.advance(std::chrono::seconds(61));
        settle();
    }
    EXPECT_FALSE(home->retryScheduled());
    EXPECT_EQ(text(QStringLiteral("sync-error-title")), QStringLiteral("Could not sync just now"));
    EXPECT_EQ(text(QStringLiteral("sync-error-subtitle")),
              QStringLiteral("Saved emails remain available, but may be out of date. Check the connection or account "
                             "settings, then retry."));
    auto* retry = find<QAbstractButton>(QStringLiteral("retry-secure-connection"));
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->isEnabled());
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("edit-server-settings"))->isEnabled());

    // Retrying with the server back clears the card.
    fetchFailure = nullptr;
    // The message gives the successful fetch something to show, so the last check can tell a
    // loaded list from an empty one.
    pageItems = {mail(QStringLiteral("Back"), 1)};
    retry->click();
    settle();
    EXPECT_FALSE(find(QStringLiteral("sync-error-card")));
    EXPECT_EQ(page->narrow()->list()->count(), 1);
}

// After a failed start the card stands above why the accounts cannot be read,
// which takes the welcome's place (no "Add email account" to suggest they are
// gone) until a retry reads them.
TEST_F(HomeViewsTest, TheErrorCardAboveWhyTheAccountsCannotBeReadAfterAFailedStart)
{
    // A label for the trace, the exception the store throws and the title the user should read.
    struct Case {
        const char* what;
        std::exception_ptr failure;
        QString title;
    };
    // Each reason of a StoreKeyError has a title of its own, since the user must do something
    // different about it. The FormatException stands for damaged data and gets the general title.
    const QList<Case> cases{
        {"a locked keyring",
         std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::keyringLocked, QStringLiteral("locked"))),
         QStringLiteral("The desktop keyring is locked")},
        {"no keyring", std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::noKeyring, QStringLiteral("none"))),
         QStringLiteral("No desktop keyring answers")},
        {"a lost key file",
         std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::keyFileMissing, QStringLiteral("missing"))),
         QStringLiteral("The key file is missing")},
        {"a damaged store", std::make_exception_ptr(FormatException(QStringLiteral("damaged"))),
         QStringLiteral("Secure account storage is unavailable")},
    };
    // Stored once, before the first failure rule is set. The loop then shows that a failed read
    // leaves the account in place, as the same id comes back after each retry.
    const MailAccount account = storedAccount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rule fails reads of the accounts entry and nothing else, so the rest of the start
        // goes through the store as usual.
        store->failWhen(
            [](const FaultySecureStore::Call& call) {
                return call.operation == FaultySecureStore::Operation::read && call.key == SecureAccountVault::accountsKey;
            },
            c.failure);
        open(QSize(800, 640));
        EXPECT_EQ(page->body()->objectName(), QStringLiteral("home-welcome"));
        EXPECT_EQ(text(QStringLiteral("sync-error-title")), QStringLiteral("Could not sync just now"));
        // The card has no subtitle here, because the explanation stands in the body below it.
        EXPECT_FALSE(find(QStringLiteral("sync-error-subtitle")));
        // Without readable accounts there is no server to edit, so this button is disabled while
        // the retry works.
        EXPECT_FALSE(find<QAbstractButton>(QStringLiteral("edit-server-settings"))->isEnabled());
        EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("retry-secure-connection"))->isEnabled());
        EXPECT_FALSE(shown(QStringLiteral("first-account-welcome")));
        EXPECT_FALSE(shown(QStringLiteral("welcome-add-account")));
        ASSERT_TRUE(shown(QStringLiteral("secure-storage-problem")));
        EXPECT_EQ(text(QStringLiteral("secure-storage-problem-title")), c.title);
        // The text must not be read as markup, whatever the failure puts in it.
        EXPECT_EQ(find<QLabel>(QStringLiteral("secure-storage-problem-text"))->textFormat(), Qt::PlainText);
        auto* retry = find<QAbstractButton>(QStringLiteral("secure-storage-problem-retry"));
        ASSERT_TRUE(retry && retry->isEnabled());
        EXPECT_EQ(retry->text(), QStringLiteral("Retry"));
        EXPECT_NE(retry->focusPolicy() & Qt::TabFocus, 0) << "reached by the keyboard";

        // Retry once the store answers: the account's list, nothing of the problem left.
        store->clearRules();
        retry->click();
        settle();
        // settle() waits for syncing to end but not for the accounts to be restored, so it is
        // repeated here until the restore is over and an account has appeared.
        EXPECT_TRUE(testutil::waitUntil([&] {
            settle();
            return !state().restoring && !state().accounts.isEmpty();
        }));
        EXPECT_FALSE(shown(QStringLiteral("secure-storage-problem")));
        EXPECT_EQ(home->activeAccount()->id(), account.id());
        // open() makes a new window and controller on each pass, so the old ones are removed here,
        // the window first as in the fixture's destructor. The exchange leaves a null pointer,
        // which keeps a later delete from touching the same window twice.
        delete std::exchange(window, nullptr);
        home.reset();
    }
}

TEST_F(HomeViewsTest, TheLoadingIndicatorWhileAnEmptyFolderFetches)
{
    storedAccount();
    // With this set, the scripted fetch waits on it and settle() no longer waits for the refresh
    // to finish, so the loading state can be looked at for as long as needed.
    fetchHeld = std::make_shared<KitCompletion>();
    open(QSize(800, 640));
    EXPECT_TRUE(state().loading);
    auto* loading = page->narrow()->filling();
    // The name is asserted before the cast below, which relies on the widget being the loading
    // indicator.
    ASSERT_EQ(loading->objectName(), QStringLiteral("mailbox-loading-indicator"));
    EXPECT_EQ(static_cast<MailLoadingIndicator*>(loading)->message(), QStringLiteral("Loading inbox\u2026"));
    resize(QSize(1280, 720));
    EXPECT_TRUE(shown(QStringLiteral("mailbox-loading-indicator")));
    // Completing lets the waiting fetch go on; it holds its own reference, so dropping the
    // fixture's is fine. The reset is needed for settle() to wait for the refresh again.
    fetchHeld->complete();
    fetchHeld.reset();
    settle();
    EXPECT_FALSE(state().loading);
    // The fetch returned no messages, so the indicator gives way to the empty view.
    EXPECT_TRUE(find(QStringLiteral("empty-inbox-title")));
}

// Folder names, senders and subjects come from outside. A QLabel guesses the format by default and
// would render such text as rich text, so a label showing it has to be set to plain text.
TEST_F(HomeViewsTest, OutsideTextIsPlainText)
{
    storedAccount();
    folders = {{.displayName = QStringLiteral("<b>Bold</b>"), .path = QStringLiteral("<b>Bold</b>")}};
    pageItems = {mail(QStringLiteral("<img src=\"file:///etc/passwd\"><b>hi</b>"), 1, QStringLiteral("<i>Eve</i>"))};
    open(QSize(1280, 720));
    // Goes through all labels of the window instead of a list of names, so a label added later is
    // covered as soon as it shows one of these values.
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (label->text().contains(u'<'))
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    // The tags are shown letter for letter: nothing is rendered and nothing is cut out.
    EXPECT_EQ(text(QStringLiteral("preview-subject")), QStringLiteral("<img src=\"file:///etc/passwd\"><b>hi</b>"));
}

// Messages "Message <from>" (oldest) to "Message <from + count - 1>", newest first, a minute apart.
QList<MailItem> numbered(int count, int from = 1)
{
    QList<MailItem> items;
    // Counts down, so numbered(3, 41) gives 43, 42, 41 and can be put in front of numbered(40).
    for (int uid = from + count - 1; uid >= from; --uid) {
        MailItem::Fields fields;
        fields.subject = QStringLiteral("Message %1").arg(uid);
        fields.sender = QStringLiteral("Sam Sender");
        fields.senderAddress = QStringLiteral("sam@sender.test");
        fields.body = QStringLiteral("Hello there.");
        fields.uid = uid;
        fields.uidValidity = 7;
        // The minute is the uid padded to two digits, 5 becoming 09:05. It is display text and no
        // real time: uid 60 gives 09:60.
        fields.time = QStringLiteral("Mar 2, 09:%1").arg(uid, 2, 10, QLatin1Char('0'));
        fields.unread = uid % 2 == 0;
        // The date grows with the uid, so sorting by date and by uid give the same order.
        fields.sentAt = DateTime::utc(2026, 3, 1, 8).add(std::chrono::minutes(uid));
        items.append(MailItem(fields));
    }
    return items;
}

QString keyAt(MailTileList* list, QPoint at)
{
    // The point is in viewport coordinates. Where there is no row the index is invalid and the
    // result is an empty string, which callers can test for.
    return list->view()->indexAt(at).data(MailTileListModel::keyRole).toString();
}

TEST_F(HomeViewsTest, ABackgroundRefreshLeavesAScrolledListWhereItWas)
{
    storedAccount();
    pageItems = numbered(40);
    open(QSize(800, 640));
    MailTileList* list = page->narrow()->list();
    ASSERT_EQ(list->count(), 40);
    QScrollBar* bar = list->view()->verticalScrollBar();
    // Halfway down there is room above and below, so a shift in either direction would show.
    bar->setValue(bar->maximum() / 2);
    settle();
    const QPoint at(list->view()->viewport()->width() / 2, 200);
    const QString under = keyAt(list, at);
    ASSERT_FALSE(under.isEmpty());
    // The exact pixel is kept besides the key, because the same row could still be under the
    // pointer after a small jump.
    const int top = list->view()->visualRect(list->model()->index(list->model()->rowOfKey(under))).top();

    // New mail above, and one message further down read elsewhere.
    QList<MailItem> next = numbered(3, 41) + numbered(40);
    // Index 20 is Message 23: the three new ones take 0 to 2 and Message 40 stands at 3. Flipping
    // its unread flag makes the refresh change an existing row as well as add rows.
    next[20] = next[20].copyWith(std::nullopt, !next[20].unread());
    pageItems = next;
    runTask(home->_refresh());
    settle();
    ASSERT_EQ(list->count(), 43);
    EXPECT_EQ(keyAt(list, at), under) << "the same message stays under the pointer";
    // Three rows were added above, so the scroll position itself has to change for this message to
    // stay at the same pixel.
    EXPECT_EQ(list->view()->visualRect(list->model()->index(list->model()->rowOfKey(under))).top(), top);

    // A tap there is for that message.
    home->_startSelection(state().messages.last());
    settle();
    // Selection was started on the last message, so this tap toggles a row instead of opening it,
    // and the selected ids tell which row it reached.
    QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, {}, at);
    settle();
    EXPECT_TRUE(state().selectedIds.contains(under));

    // At the top the list stays at the top, so new mail shows.
    home->_exitSelection();
    bar->setValue(0);
    settle();
    // One more message than before. A list resting at the top has to show it and not hold on to
    // the old first row.
    pageItems = numbered(44);
    runTask(home->_refresh());
    settle();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(list->row(0).message.subject(), QStringLiteral("Message 44"));
}

// A long press starts selection and "Exit selection" ends it; neither moves
// a row on screen, so the next tap is for the row under the pointer, in the
// Inbox with its chips and in Trash with its Empty Trash button.
TEST_F(HomeViewsTest, StartingOrEndingSelectionMovesNoRow)
{
    storedAccount();
    folders = standardFolders();
    pageItems = numbered(30);
    // These uids start at 101, clear of the Inbox's 1 to 30, and their path makes them appear in
    // Trash.
    for (int uid = 1; uid <= 12; ++uid)
        pageItems.append(mail(QStringLiteral("Binned %1").arg(uid), 100 + uid, QStringLiteral("Sam Sender"),
                              QStringLiteral("Hello there."), QStringLiteral("Trash")));
    open(QSize(800, 640));
    // The widths cover a narrow app bar without selection actions, one with them, and the last
    // width before the desktop layout.
    for (const QSize size : {QSize(700, 640), QSize(800, 640), QSize(959, 640)}) {
        for (const QString& path : {QStringLiteral("INBOX"), QStringLiteral("Trash")}) {
            SCOPED_TRACE(testing::Message() << size.width() << " px, " << str(path));
            resize(size);
            runTask(home->_selectFolder(MailFolder{.displayName = path, .path = path}));
            settle();
            ASSERT_EQ(page->body()->objectName(), QStringLiteral("home-narrow"));
            MailTileList* list = page->narrow()->list();
            ASSERT_GE(list->count(), 5);
            QWidget* viewport = list->view()->viewport();
            // Positions are mapped to the window and not left relative to the list. A bar that
            // pushed the whole list down would leave the rows' own coordinates unchanged, and the
            // test would miss it.
            const auto onScreen = [&](int row) { return QRect(viewport->mapTo(window, list->tileRect(row).topLeft()),
                                                              list->tileRect(row).size()); };
            const QList<QRect> before{onScreen(1), onScreen(2), onScreen(3)};
            // Row 2 is wholly in view: a tap on a row the view cuts scrolls it in.
            const QPoint aimed = list->tileRect(2).center();
            // The key is read before selection starts, so the later tap can be checked against the
            // message that was there when the user took aim.
            const QString aimedKey = keyAt(list, aimed);

            press(list, 1);
            time.advance(std::chrono::milliseconds(KitTileGestures::longPressMs));
            release(list, 1);
            settle();
            ASSERT_TRUE(state().selectionMode);
            ASSERT_TRUE(shown(QStringLiteral("mobile-selection-bar")));
            EXPECT_EQ((QList<QRect>{onScreen(1), onScreen(2), onScreen(3)}), before) << "selection started";
            QTest::mouseClick(viewport, Qt::LeftButton, {}, aimed);
            settle();
            EXPECT_TRUE(state().selectedIds.contains(aimedKey)) << "the tap is for the row aimed at";
            // Row 1 from the long press and row 2 from the tap.
            EXPECT_EQ(state().selectedIds.size(), 2);

            // More than one button may have this name, for instance in layouts that are hidden, so
            // the loop picks the one visible in the window.
            QAbstractButton* exit = nullptr;
            for (auto* button : window->findChildren<QAbstractButton*>(QStringLiteral("selection-exit")))
                exit = button->isVisibleTo(window) ? button : exit;
            ASSERT_NE(exit, nullptr);
            exit->click();
            settle();
            ASSERT_FALSE(state().selectionMode);
            EXPECT_FALSE(shown(QStringLiteral("mobile-selection-bar")));
            // Compared with the positions from before the selection started, so two shifts that
            // cancel each other are caught by the check in between.
            EXPECT_EQ((QList<QRect>{onScreen(1), onScreen(2), onScreen(3)}), before) << "selection ended";
        }
    }
}

// A tap or a long press on a row the narrow list cuts off at its bottom
// leaves the list where it is, so what is under the pointer stays there; the
// keyboard's moves still bring the current row wholly into view.
TEST_F(HomeViewsTest, APointerOnACutOffRowScrollsNothingAndTheKeyboardBringsItIn)
{
    storedAccount();
    pageItems = numbered(30);
    open(QSize(800, 640));
    MailTileList* list = page->narrow()->list();
    QListView* view = list->view();
    const QRect shown = view->viewport()->rect();
    // Finds the first row that is not wholly inside the viewport. The ASSERT below makes sure the
    // loop ended on such a row and not at the end of the list.
    int cut = 0;
    while (cut < list->count() && shown.contains(list->tileRect(cut)))
        ++cut;
    ASSERT_LT(cut, list->count());
    ASSERT_GT(shown.bottom() - list->tileRect(cut).top(), 20) << "room to tap the row's visible part";
    const int scrolled = view->verticalScrollBar()->value();
    const QRect before = list->tileRect(cut);
    // Aims halfway between the row's top and the bottom of the view. The row's own centre may lie
    // below the edge: with a top at 560 and a bottom edge at 600, the point is at 580.
    const QPoint aimed(before.center().x(), (before.top() + shown.bottom()) / 2);

    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, aimed);  // a long press that starts a selection
    time.advance(std::chrono::milliseconds(KitTileGestures::longPressMs));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, aimed);
    settle();
    ASSERT_TRUE(state().selectionMode);
    EXPECT_EQ(view->verticalScrollBar()->value(), scrolled) << "long press";
    EXPECT_EQ(list->tileRect(cut), before);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, aimed);  // a tap in selection mode
    settle();
    EXPECT_EQ(view->verticalScrollBar()->value(), scrolled) << "tap while selecting";
    EXPECT_EQ(list->tileRect(cut), before);
    home->_exitSelection();
    settle();
    QString opened;
    kitUi->registerPage(mailDetailPageName, [&opened](const std::any& arguments) -> KitPage* {
        opened = std::any_cast<MailDetailPageArguments>(arguments).item.subject();
        return new KitPage;
    });
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, aimed);  // a tap that opens the message
    settle();
    EXPECT_EQ(opened, list->row(cut).message.subject());
    EXPECT_EQ(view->verticalScrollBar()->value(), scrolled) << "tap";
    EXPECT_EQ(list->tileRect(cut), before);
    // Goes back to the home screen, so that the list can take the keyboard again.
    layers->pages()->pop();
    settle();

    view->setFocus();
    // Row cut - 1 is wholly in view, so making it current needs no scrolling; whatever moves after
    // this is due to the Down key.
    view->setCurrentIndex(list->model()->index(cut - 1, 0));
    QTest::keyClick(view, Qt::Key_Down);
    ASSERT_EQ(view->currentIndex().row(), cut);
    EXPECT_GT(view->verticalScrollBar()->value(), scrolled);
    // The bar having moved is not enough: the row has to be visible from top to bottom.
    EXPECT_TRUE(view->viewport()->rect().contains(view->visualRect(view->currentIndex())));
}

TEST_F(HomeViewsTest, RowsAreAnnouncedAndTheLoadMoreRowLoadsOlderMail)
{
    storedAccount();
    pageItems = numbered(60);
    // Tall enough for the whole first page, so nothing loads by scrolling.
    open(QSize(800, 6000));
    MailTileList* list = page->narrow()->list();
    // A page holds 50 messages. The model has one row more, the one that loads older mail, which
    // the list's own count leaves out.
    ASSERT_EQ(list->count(), 50);
    MailTileListModel* model = list->model();
    ASSERT_EQ(model->rowCount(), 51);
    EXPECT_TRUE(model->isLoadMore(50));
    EXPECT_EQ(model->index(0).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("Email from Sam Sender. Message 60. Mar 2, 09:60"));
    EXPECT_EQ(model->index(0).data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("button"));
    EXPECT_EQ(model->index(50).data(Qt::AccessibleTextRole).toString(), QStringLiteral("Load more emails (50 of 60)"));
    // No scroll range at all, so the fetches counted below come from the clicks.
    EXPECT_EQ(list->view()->verticalScrollBar()->maximum(), 0);

    // A click beside the button does nothing; on it, the next page comes.
    const QRect button = list->loadMoreRect();
    // This point is on the same row, 20 px left of the button, where a click has to be ignored.
    QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, {}, QPoint(button.left() - 20, button.center().y()));
    settle();
    EXPECT_EQ(fetched.size(), 1) << fetched.join(u',').toStdString();
    QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, {}, button.center());
    settle();
    ASSERT_GE(fetched.size(), 2);
    // The scripted service logs path, count and offset, so this is the second page: 50 messages
    // from offset 50, of which 10 exist.
    EXPECT_EQ(fetched[1], QStringLiteral("INBOX 50 50"));
    EXPECT_EQ(list->count(), 60);
    EXPECT_FALSE(model->isLoadMore(model->rowCount() - 1)) << "no older pages are left";
}

// The column and the inline search have separate lists, and both must follow the layout's gap.
TEST_F(HomeViewsTest, TheInlineSearchSpacesItsTilesAsTheColumnDoes)
{
    storedAccount();
    pageItems = numbered(3);
    open(QSize(800, 640));
    const struct {
        MailLayout layout;
        int gap;
    } cases[] = {{MailLayout::compact, 2}, {MailLayout::cards, 13}, {MailLayout::comfortable, 7}};
    for (const auto& c : cases) {
        KitTheme::instance().apply(MailAppearance{.layout = c.layout});
        // Each pass ends with the search open, so it is closed first to make the column the
        // visible list again.
        MailHomeViewState::setSearchOpen(*home, false);
        settle();
        const MailTileList* column = page->narrow()->list();
        // QRect::bottom() is the last pixel inside the rectangle, hence the extra 1. A tile from 0
        // to 99 followed by one at 102 gives 102 - 99 - 1 = 2.
        EXPECT_EQ(column->tileRect(1).top() - column->tileRect(0).bottom() - 1, c.gap) << int(c.layout);
        MailHomeViewState::setSearchOpen(*home, true);
        settle();
        ASSERT_EQ(page->body()->objectName(), QStringLiteral("home-search-results"));
        const MailTileList* search = page->searchList();
        ASSERT_EQ(search->count(), 3);
        EXPECT_EQ(search->tileRect(1).top() - search->tileRect(0).bottom() - 1, c.gap) << int(c.layout);
    }
}

// Closing the narrow search by its back arrow keeps its text, which goes on
// filtering the column: the column says so with "Clear filter", which brings
// every row back.
TEST_F(HomeViewsTest, AClosedNarrowSearchThatStillFiltersOffersClearFilter)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Plain words"), 3), mail(QStringLiteral("Invoice"), 2),
                 mail(QStringLiteral("Lunch"), 1)};
    open(QSize(700, 900));
    EXPECT_FALSE(find(QStringLiteral("narrow-clear-filter")));
    find<QAbstractButton>(QStringLiteral("toggle-search"))->click();
    settle();
    QTest::keyClicks(find<QLineEdit>(QStringLiteral("inline-mail-search-field")), QStringLiteral("Plain"));
    settle();
    // One of the three subjects contains the typed word; the bodies are all alike and do not.
    ASSERT_EQ(page->searchList()->count(), 1);
    find<QAbstractButton>(QStringLiteral("close-search"))->click();
    settle();
    ASSERT_EQ(page->body()->objectName(), QStringLiteral("home-narrow"));
    EXPECT_EQ(page->narrow()->list()->count(), 1) << "the text still filters";
    ASSERT_TRUE(shown(QStringLiteral("narrow-clear-filter")));

    find<QAbstractButton>(QStringLiteral("narrow-clear-filter"))->click();
    settle();
    EXPECT_EQ(state().searchText, QString());
    // All three rows return, so the filter is gone from the list as well as from the state.
    EXPECT_EQ(page->narrow()->list()->count(), 3);
    EXPECT_FALSE(shown(QStringLiteral("narrow-clear-filter")));
}

// Home goes to row 0 and Down to row 1. With Message 5 at the top, Return must open Message 4 in
// the reading pane.
TEST_F(HomeViewsTest, TheKeyboardMovesThroughTheRowsAndOpensOne)
{
    storedAccount();
    pageItems = numbered(5);
    open(QSize(1280, 720));
    MailTileList* list = page->desktop()->list();
    list->view()->setFocus();
    QTest::keyClick(list->view(), Qt::Key_Home);
    QTest::keyClick(list->view(), Qt::Key_Down);
    QTest::keyClick(list->view(), Qt::Key_Return);
    settle();
    ASSERT_TRUE(page->desktop()->shown());
    // Checked against the view's current row and then against the literal subject, so a wrong
    // current index and a wrong row for the right index both fail.
    EXPECT_EQ(page->desktop()->shown()->subject(), list->row(list->view()->currentIndex().row()).message.subject());
    EXPECT_EQ(page->desktop()->shown()->subject(), QStringLiteral("Message 4"));
    EXPECT_TRUE(list->model()->entry(1).selected);
}

// Adds a clipboard to the reading services. The override takes effect because open() calls the
// virtual reading() on the finished object, not from a constructor.
class HomeViewsClipboardTest : public HomeViewsTest {
protected:
    MailReadingServices reading() override { return MailReadingServices{.ui = kitUi.get(), .clipboard = clipboard}; }
};

TEST_F(HomeViewsClipboardTest, TheCodeChipCopiesTheCodeAndIsNotATap)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Your sign-in code"), 2, QStringLiteral("Acme Bank"),
                      QStringLiteral("Your one-time sign-in code is 482913. It expires in 10 minutes.")),
                 mail(QStringLiteral("Lunch?"), 1)};
    open(QSize(1280, 720));
    MailTileList* list = page->desktop()->list();
    ASSERT_EQ(list->count(), 2);
    // The six digits are taken from the body text. The other message has no number in it, so its
    // row has no code.
    ASSERT_EQ(list->row(0).content.code, QStringLiteral("482913"));
    EXPECT_FALSE(list->row(1).content.code);
    // Previews the other message first. Were the first one already shown, a chip click that also
    // counted as a tap would change nothing and go unnoticed.
    click(list, 1);
    settle();
    ASSERT_EQ(page->desktop()->shown()->subject(), QStringLiteral("Lunch?"));
    const QRect chip = list->chipRect(0);
    ASSERT_FALSE(chip.isEmpty());
    // The chip lies within the tile, so a click on it is also a click on the tile's area, and the
    // list has to tell the two apart.
    EXPECT_TRUE(list->tileRect(0).contains(chip));
    QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, {}, chip.center());
    settle();
    // The whole list of copied texts is compared, so a second copy of the same code would fail as
    // well.
    EXPECT_EQ(clipboard->texts, QStringList{QStringLiteral("482913")});
    EXPECT_EQ(page->desktop()->shown()->subject(), QStringLiteral("Lunch?")) << "the chip is not the tile";
}

}  // namespace
