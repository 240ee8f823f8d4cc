// The three-pane layout's own controls: Empty Trash where the real Trash is
// open, floating controls that cover no other control at any width from
// 960 px, and the sidebar's folders in one order whatever the server's.

#include "tests/home/home_views_fixture.h"

#include "main/mail_home_views.h"
#include "ui/kit_modal.h"
#include "ui/snack_bar_host.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QLineEdit>

namespace {

// Drives the three-pane page through button clicks, resizes and controller calls, then measures
// what stands where in window coordinates. The fixture's helpers reduce the widget tree to clipped
// rectangles, a list of usable controls and the sidebar's folders from top to bottom, and the
// tests compare those. Messages and folders come from the inherited `pageItems` and `folders`, so
// a test sets them before open(), or before the controller call that is to read them again.
const QString inbox = QStringLiteral("INBOX");
const QString trash = QStringLiteral("Trash");

// Projects/Bin is there as a decoy: its name suggests a trash folder, but Empty Trash must not
// appear in it. Only Sent carries a flag; Trash is known by its name and path alone.
QList<MailFolder> foldersWithTrash()
{
    return {
        {.displayName = QStringLiteral("INBOX"), .path = inbox},
        {.displayName = QStringLiteral("Sent"), .path = QStringLiteral("Sent"), .isSent = true},
        {.displayName = QStringLiteral("Trash"), .path = trash},
        {.displayName = QStringLiteral("Projects/Bin"), .path = QStringLiteral("Projects/Bin")},
    };
}

// Each helper maps to the window's coordinates, since rectangles of widgets under different
// parents could not be intersected otherwise.
class DesktopControlsTest : public HomeViewsTest {
protected:
    // The part of `widget` that shows in the window: its rectangle clipped by
    // every parent (a scrolled-away control shows nothing).
    QRect visibleRect(const QWidget* widget) const
    {
        // A button 40 px high at y 700, in a pane that ends at y 720, comes out 20 px high. Once a
        // parent shares no pixel with it the rectangle is empty and stays so through the remaining
        // parents.
        QRect shown(widget->mapTo(window, QPoint(0, 0)), widget->size());
        for (const QWidget* parent = widget->parentWidget(); parent && parent != window; parent = parent->parentWidget())
            shown &= QRect(parent->mapTo(window, QPoint(0, 0)), parent->size());
        return shown;
    }
    // Every control a person can press or type into that shows now, but
    // those inside `except`.
    QList<const QWidget*> controls(const QList<const QWidget*>& except) const
    {
        QList<const QWidget*> found;
        for (const QWidget* widget : window->findChildren<QWidget*>()) {
            // The casts match subclasses too, so tool buttons count as buttons and scroll bars as
            // sliders.
            const bool control = qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLineEdit*>(widget)
                                 || qobject_cast<const QComboBox*>(widget)
                                 || qobject_cast<const QAbstractSlider*>(widget);
            // isVisibleTo() still holds for a widget that is scrolled out of its pane, so the
            // empty rectangle has to be tested as well.
            if (!control || !widget->isVisibleTo(window) || visibleRect(widget).isEmpty())
                continue;
            // Widgets inside a floating control go with it; otherwise a button within the snack
            // bar would be reported as covered by the bar.
            const bool inside = std::any_of(except.begin(), except.end(), [widget](const QWidget* floating) {
                return floating == widget || floating->isAncestorOf(widget);
            });
            if (!inside)
                found.append(widget);
        }
        return found;
    }
    // findChildren() does not promise the order on screen, so each name is prefixed with its y
    // position and the strings are sorted. Padding to five digits makes text order match number
    // order: "00096 Sent" comes before "00128 Bulk", while "128" would sort before "96". The 19
    // cut off is the length of "desktop-nav-folder-".
    QStringList sidebarFolders() const
    {
        QStringList keys;
        for (const QWidget* widget : window->findChildren<QWidget*>()) {
            if (widget->objectName().startsWith(QLatin1String("desktop-nav-folder-")) && widget->isVisibleTo(window))
                keys.append(QStringLiteral("%1 %2")
                                .arg(widget->mapTo(window, QPoint(0, 0)).y(), 5, 10, QLatin1Char('0'))
                                .arg(widget->objectName().mid(19)));
        }
        keys.sort();
        // Takes everything after the first space, so a folder name that has spaces itself stays
        // whole.
        for (QString& key : keys)
            key = key.section(QLatin1Char(' '), 1);
        return keys;
    }
};

TEST_F(DesktopControlsTest, EmptyTrashStandsBesideTheFolderNameWhileTheRealTrashIsOpen)
{
    storedAccount();
    folders = foldersWithTrash();
    pageItems = {mail(QStringLiteral("Kept"), 1), mail(QStringLiteral("Thrown away"), 2, QStringLiteral("Sam"),
                                                       QStringLiteral("Gone."), trash)};
    open(QSize(1280, 720));
    // The sidebar's folder buttons may come after open() returns, and the clicks below use what
    // find() gives without a null check.
    ASSERT_TRUE(testutil::waitUntil([&] {
        settle();
        return find(QStringLiteral("desktop-nav-folder-Projects/Bin"));
    }));
    for (const QSize size : {QSize(1280, 720), QSize(960, 640)}) {
        SCOPED_TRACE(size.width());
        resize(size);
        find<QAbstractButton>(QStringLiteral("desktop-nav-inbox"))->click();
        settle();
        EXPECT_FALSE(find(QStringLiteral("empty-trash-button"))) << "not in the Inbox";
        find<QAbstractButton>(QStringLiteral("desktop-nav-folder-Projects/Bin"))->click();
        settle();
        EXPECT_FALSE(find(QStringLiteral("empty-trash-button"))) << "a folder named Bin is no Trash";

        find<QAbstractButton>(QStringLiteral("desktop-nav-folder-Trash"))->click();
        settle();
        auto* empty = find<QAbstractButton>(QStringLiteral("empty-trash-button"));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(find(QStringLiteral("desktop-header"))->isAncestorOf(empty));
        EXPECT_TRUE(empty->isVisibleTo(window));
        EXPECT_EQ(empty->text(), QStringLiteral("Empty Trash"));
        EXPECT_TRUE(empty->isEnabled());
        const QRect title = visibleRect(find(QStringLiteral("desktop-folder-title")));
        // Centres are compared because the button and the title may differ in height: centres at
        // 30 and 45 pass, at 30 and 50 they fail.
        EXPECT_LT(std::abs(visibleRect(empty).center().y() - title.center().y()), 20) << "on the folder name's line";

        // It asks as the narrow column's does; Cancel keeps the Trash.
        empty->click();
        settle();
        // The cast gives null both for no overlay and for one of another kind, so the next check
        // covers both.
        auto* dialog = qobject_cast<KitModal*>(layers->topOverlay());
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->objectName(), QStringLiteral("empty-trash-dialog"));
        bool asked = false;
        for (const QLabel* label : dialog->findChildren<QLabel*>())
            asked = asked || label->text() == QStringLiteral("Permanently empty Trash?");
        EXPECT_TRUE(asked);
        QAbstractButton* cancel = nullptr;
        for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
            cancel = button->text() == QStringLiteral("Cancel") ? button : cancel;
        ASSERT_TRUE(cancel);
        cancel->click();
        settle();
        EXPECT_FALSE(layers->topOverlay());
        EXPECT_FALSE(state().deleting);
        EXPECT_EQ(state().folderPath, trash);

        // While the Trash is being fetched it cannot be emptied.
        fetchHeld = std::make_shared<KitCompletion>();
        // Spawned, not run to its end: the refresh cannot finish while its fetch is held.
        spawn(home->_refresh());
        settle();
        // Proves the refresh is under way; on an idle page the disabled button would mean
        // something else.
        ASSERT_TRUE(state().syncing);
        EXPECT_FALSE(find<QAbstractButton>(QStringLiteral("empty-trash-button"))->isEnabled());
        // Completing wakes the held refresh; clearing the member leaves no old completion for the
        // next size's fetches.
        fetchHeld->complete();
        fetchHeld.reset();
        settle();
        EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("empty-trash-button"))->isEnabled());
    }
}

// The compose button and the "Message sent." bar, which stays until it is
// dismissed, cover no button, field or list of the three panes, and not each
// other: the button keeps to the band under the panes, the bar sits above the
// reading pane's actions.
TEST_F(DesktopControlsTest, FloatingControlsCoverNoOtherControlFrom960Pixels)
{
    storedAccount();
    folders = foldersWithTrash();
    // Sixty messages, highest uid first, are more than one page takes, which the hasMore check
    // confirms.
    for (int uid = 60; uid >= 1; --uid)
        pageItems.append(mail(QStringLiteral("Message %1").arg(uid), uid));
    open(QSize(960, 640));
    KitSnackBarHost* bar = layers->snackBars();
    // With the load-more button under the panes, and without it (a short band).
    for (const bool more : {true, false}) {
        if (!more) {
            // Three messages fit one page, so the refresh turns hasMore off. The long list must be
            // tested first, as it is cut down here for good.
            pageItems = pageItems.mid(0, 3);
            runTask(home->_refresh());
            settle();
        }
        ASSERT_EQ(state().hasMore, more);
        for (const QSize size : {QSize(960, 640), QSize(1024, 700), QSize(1280, 720), QSize(1600, 900)}) {
            for (const bool snackBar : {true, false}) {
                SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << (more ? " more" : "")
                                                << (snackBar ? " bar" : ""));
                // The bar is shown or removed before the resize, so a bar already on screen has to
                // find its place again at the new size.
                if (snackBar)
                    home->_showSentShortcut();
                else
                    bar->removeCurrent();
                resize(size);
                if (snackBar) {
                    ASSERT_TRUE(bar->isVisible());
                    ASSERT_EQ(bar->currentText(), QStringLiteral("Message sent."));
                }
                auto* compose = find(QStringLiteral("compose-email"));
                ASSERT_TRUE(compose && compose->isVisibleTo(window));
                // Without the reading pane's actions on screen, the check that the bar misses them
                // would pass on nothing.
                ASSERT_TRUE(find(QStringLiteral("message-floating-more"))->isVisibleTo(window));
                EXPECT_EQ(shown(QStringLiteral("desktop-load-more")), more);
                // The button as painted, without its shadow.
                const QRect button = visibleRect(compose).adjusted(4, 3, -4, -5);
                // Both floating controls are left out of the list below, as each would overlap
                // itself; the bar joins only while it shows.
                QList<const QWidget*> floating{compose};
                if (snackBar) {
                    floating.append(bar);
                    const QRect placed = visibleRect(bar);
                    EXPECT_FALSE(placed.intersects(button)) << "the bar and the button";
                    EXPECT_TRUE(visibleRect(page->desktop()->readingPane()).contains(placed));
                }
                for (const QWidget* control : controls(floating)) {
                    SCOPED_TRACE(control->objectName().toStdString());
                    EXPECT_FALSE(button.intersects(visibleRect(control))) << "under the compose button";
                    if (snackBar)
                        EXPECT_FALSE(visibleRect(bar).intersects(visibleRect(control))) << "under the bar";
                }
                // Tested against the whole panes, not just their controls, so the button may not
                // lie over empty list space either.
                EXPECT_FALSE(button.intersects(visibleRect(page->desktop()->readingPane())));
                EXPECT_FALSE(button.intersects(visibleRect(page->desktop()->listBox())));
            }
        }
    }
}

// Servers list folders in no promised order; the sidebar shows them in one.
TEST_F(DesktopControlsTest, SidebarFoldersAreInOneOrderWhateverTheServersOrder)
{
    storedAccount();
    // INBOX is not first in this order, nor in the two made from it, so its place at the front
    // must come from sorting. One display name, "archive", differs in case from its path.
    const QList<MailFolder> listed{
        {.displayName = QStringLiteral("Projects"), .path = QStringLiteral("Projects")},
        {.displayName = QStringLiteral("Bulk"), .path = QStringLiteral("Bulk")},
        {.displayName = QStringLiteral("Trash"), .path = trash},
        {.displayName = QStringLiteral("Drafts"), .path = QStringLiteral("Drafts")},
        {.displayName = QStringLiteral("Sent"), .path = QStringLiteral("Sent"), .isSent = true},
        {.displayName = QStringLiteral("INBOX"), .path = inbox},
        {.displayName = QStringLiteral("Junk"), .path = QStringLiteral("Junk")},
        {.displayName = QStringLiteral("archive"), .path = QStringLiteral("Archive")},
        {.displayName = QStringLiteral("bills"), .path = QStringLiteral("bills")},
    };
    // Paths, not display names. The last three are alphabetical without regard to case: by
    // character code Bulk and Projects would come before bills. INBOX is absent because its
    // sidebar button has a name without the folder prefix.
    const QStringList expected{QStringLiteral("Drafts"), QStringLiteral("Sent"), QStringLiteral("Archive"),
                               QStringLiteral("Junk"),   QStringLiteral("Trash"), QStringLiteral("bills"),
                               QStringLiteral("Bulk"),   QStringLiteral("Projects")};
    QList<QList<MailFolder>> orders{listed, listed, listed};
    std::reverse(orders[1].begin(), orders[1].end());
    // Starts the third order at the fifth entry: Sent, INBOX, Junk, and so on round to Drafts.
    std::rotate(orders[2].begin(), orders[2].begin() + 4, orders[2].end());
    open(QSize(1280, 720));
    for (const QList<MailFolder>& order : orders) {
        folders = order;
        // The page stays open between orders, so each list has to replace the sidebar rows of the
        // one before.
        runTask(home->_loadFolders());
        settle();
        EXPECT_EQ(sidebarFolders(), expected);
        QStringList paths;
        for (const MailFolder& folder : state().folders)
            paths.append(folder.path);
        // The controller's own list must be sorted too, INBOX first, so the order is not something
        // only the sidebar applies.
        EXPECT_EQ(paths, QStringList{inbox} + expected) << "every folder list reads the same";
    }
}

}  // namespace
