// The message list's rows: made on a worker from the controller's state,
// and applied to the list by difference.

#include "tests/home/home_views_fixture.h"

#include "main/mail_home_views.h"
#include "tests/support/mail_seed.h"
#include "widgets/mail_link_text.h"
#include "tests/support/mail_tile_list_check.h"
#include "tests/ui/kit_test_support.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimeZone>

namespace {

MailListRows rowsOf(const QList<MailItem>& messages)
{
    auto rows = std::make_shared<QList<MailListRow>>();
    for (const MailItem& message : messages) {
        MailListRow row;
        row.key = message.identity();
        row.message = message;
        row.conversation = {message};
        row.content = MailTileContent::of(message, 1, false, false);
        row.version = qHash(message.subject()) ^ (message.unread() ? 1 : 0);
        rows->append(row);
    }
    return rows;
}

QStringList subjectsIn(const MailTileListModel& model)
{
    QStringList subjects;
    for (int i = 0; i < model.rowCount(); ++i)
        subjects.append(model.isLoadMore(i) ? QStringLiteral("<more>") : model.entry(i).row->message.subject());
    return subjects;
}

MailItem note(const QString& subject, qint64 uid, bool unread = false)
{
    MailItem::Fields fields;
    fields.subject = subject;
    fields.uid = uid;
    fields.uidValidity = 1;
    fields.unread = unread;
    return MailItem(fields);
}

TEST(MailTileListModel, NewRowsAreAppliedByDifference)
{
    MailTileListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    const MailItem a = note(QStringLiteral("A"), 1), b = note(QStringLiteral("B"), 2), c = note(QStringLiteral("C"), 3),
                   d = note(QStringLiteral("D"), 4), e = note(QStringLiteral("E"), 5);
    model.apply(rowsOf({a, b, c}), {}, {}, MailLoadMoreRow{QStringLiteral("Load more")});
    EXPECT_EQ(subjectsIn(model), (QStringList{"A", "B", "C", "<more>"}));
    const QPersistentModelIndex pressed = model.index(1);  // B

    struct Step {
        QList<MailItem> rows;
        bool more;
        QStringList shown;
        int inserts, removes, moves;
    };
    const Step steps[] = {
        {{e, d, a, b, c}, true, {"E", "D", "A", "B", "C", "<more>"}, 1, 0, 0},  // new mail above: one run
        {{e, d, a, b, c}, false, {"E", "D", "A", "B", "C"}, 0, 1, 0},           // the last page came
        {{e, a, b, c}, false, {"E", "A", "B", "C"}, 0, 1, 0},                   // one deleted
        {{b, e, a, c}, false, {"B", "E", "A", "C"}, 0, 0, 1},                   // one moved up
        {{b, e, a, c, d}, false, {"B", "E", "A", "C", "D"}, 1, 0, 0},           // an older page
    };
    for (const Step& step : steps) {
        inserted.clear();
        removed.clear();
        moved.clear();
        model.apply(rowsOf(step.rows), {}, {}, step.more ? std::optional(MailLoadMoreRow{QStringLiteral("Load more")})
                                                         : std::nullopt);
        EXPECT_EQ(subjectsIn(model), step.shown);
        EXPECT_EQ(inserted.size(), step.inserts) << step.shown.join(u' ').toStdString();
        EXPECT_EQ(removed.size(), step.removes) << step.shown.join(u' ').toStdString();
        EXPECT_EQ(moved.size(), step.moves) << step.shown.join(u' ').toStdString();
        ASSERT_TRUE(pressed.isValid());
        EXPECT_EQ(model.entry(pressed.row()).row->message.subject(), QStringLiteral("B")) << "the pressed row follows";
    }
    EXPECT_EQ(resets.size(), 0);

    // Marks and content change in place; a card whose fill changes fades.
    changed.clear();
    const MailItem readA = note(QStringLiteral("A"), 1, true);
    const MailTileListModel::Applied applied =
        model.apply(rowsOf({b, e, readA, c, d}), e.identity(), {c.identity()}, std::nullopt);
    EXPECT_EQ(subjectsIn(model), (QStringList{"B", "E", "A", "C", "D"}));
    EXPECT_FALSE(applied.structure);
    EXPECT_TRUE(applied.resized);
    EXPECT_EQ(applied.refilled, (QStringList{e.identity(), readA.identity(), c.identity()}));
    EXPECT_EQ(changed.size(), 1);
    EXPECT_TRUE(model.entry(1).selected);
    EXPECT_TRUE(model.entry(3).inSelection);
    EXPECT_TRUE(model.entry(2).row->content.unread);
}

// Rows given one list after another, a key given twice included (a server
// can list one message twice): after each the model shows what a fresh model
// of the same rows shows, and its signals told the view so.
TEST(MailTileListModel, AnyRowsShowWhatAFreshModelShows)
{
    MailTileListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    MailTileListMirror mirror(model);
    const struct {
        const char* name;
        QList<int> uids;
        bool more;
        int preview;  // 0: none
        QList<int> selected;
    } steps[] = {
        {"a page listing one message twice", {5, 5}, false, 0, {}},
        {"then one more above it", {6, 5}, false, 5, {}},
        {"repeats apart, and the load-more row", {6, 5, 7, 6, 5}, true, 6, {5}},
        {"a repeat moved up", {5, 6, 5, 7}, true, 7, {5, 7}},
        {"one key only", {7, 7, 7}, false, 7, {7}},
        {"nothing", {}, true, 0, {}},
        {"repeats around", {1, 2, 3, 2, 1}, false, 2, {1}},
        {"reversed", {3, 2, 1}, true, 0, {}},
        {"rotated, with repeats", {1, 3, 1, 2, 3}, false, 1, {2, 3}},
        {"moves only", {2, 1, 3}, false, 0, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        QList<MailItem> messages;
        for (const int uid : step.uids)
            messages.append(note(QStringLiteral("Message %1").arg(uid), uid, uid % 2 == 0));
        const MailListRows rows = rowsOf(messages);
        const QString preview = step.preview ? note(QString(), step.preview).identity() : QString();
        QSet<QString> selection;
        for (const int uid : step.selected)
            selection.insert(note(QString(), uid).identity());
        const std::optional<MailLoadMoreRow> more =
            step.more ? std::optional(MailLoadMoreRow{QStringLiteral("Load more")}) : std::nullopt;
        mirror.remember();
        const MailTileListModel::Applied applied = model.apply(rows, preview, selection, more);
        EXPECT_EQ(mailTileListDifference(model, mirror, applied, rows, preview, selection, more), QString());
    }
}

// A long list is laid out in batches from its top; a list scrolled far
// down must keep the row at its top where it was whatever lays it out again.
TEST_F(HomeViewsTest, ALongScrolledListKeepsItsPlace)
{
    QList<MailItem> messages;
    for (int i = 300; i >= 1; --i)
        messages.append(note(QStringLiteral("Message %1 ").arg(i).repeated(1 + i % 7), i, i % 3 == 0));
    struct Case {
        const char* name;
        std::function<void(MailTileList&)> change;
    };
    const MailTileListStyle plain{.padding = QMargins(8, 8, 8, 80)};
    const QList<Case> cases = {
        {"new mail above",
         [&](MailTileList& list) {
             list.setRows(rowsOf(QList<MailItem>{note(QStringLiteral("New"), 302), note(QStringLiteral("Newer"), 301)} + messages), {},
                          {}, plain, std::nullopt);
         }},
        {"compact tiles",
         [&](MailTileList& list) {
             MailTileListStyle compact = plain;
             compact.compactTiles = true;
             list.setRows(rowsOf(messages), {}, {}, compact, std::nullopt);
         }},
        {"a narrower window", [](MailTileList& list) { list.resize(520, list.height()); }},
        {"a row from below moved to the top",
         [&](MailTileList& list) {
             QList<MailItem> moved = messages;
             moved.prepend(moved.takeAt(290));
             list.setRows(rowsOf(moved), {}, {}, plain, std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailTileList list(QStringLiteral("pull"), [] () -> QCoro::Task<void> { co_return; }, {}, {}, &time);
        list.resize(800, 640);
        list.show();
        list.setRows(rowsOf(messages), {}, {}, plain, std::nullopt);
        QListView* view = list.view();
        // The rows in view paint at once; the rest are laid out as the loop turns.
        EXPECT_TRUE(view->visualRect(list.model()->index(0)).isValid());
        testutil::waitUntil([&] { return view->visualRect(list.model()->index(299)).isValid(); });
        QScrollBar* bar = view->verticalScrollBar();
        ASSERT_GE(bar->maximum() + view->viewport()->height(), view->visualRect(list.model()->index(299)).bottom());
        bar->setValue(view->visualRect(list.model()->index(250)).top() + bar->value() - 30);
        QCoreApplication::processEvents();
        const QModelIndex first = view->indexAt(QPoint(view->viewport()->width() / 2, 0));
        const QString key = first.data(MailTileListModel::keyRole).toString();
        const int top = view->visualRect(first).top();
        ASSERT_GT(first.row(), 200);

        c.change(list);
        QCoreApplication::processEvents();
        const QModelIndex now = list.model()->index(list.model()->rowOfKey(key));
        EXPECT_EQ(view->visualRect(now).top(), top);
        EXPECT_EQ(view->indexAt(QPoint(view->viewport()->width() / 2, 0)).data(MailTileListModel::keyRole).toString(), key);
    }
}

// The list view paints no row of its own until the last batch of a long list
// is laid out: the first frame must hold the rows in view all the same.
TEST_F(HomeViewsTest, ALongListPaintsItsFirstRowsBeforeItIsLaidOutWhole)
{
    QList<MailItem> messages;
    for (int i = 3000; i >= 1; --i)
        messages.append(note(QStringLiteral("Message %1 ").arg(i).repeated(1 + i % 7), i, i % 3 == 0));
    MailTileList list(QStringLiteral("pull"), [] () -> QCoro::Task<void> { co_return; }, {}, {}, &time);
    list.resize(800, 640);
    list.show();
    QListView* view = list.view();
    const QImage empty = view->viewport()->grab().toImage();
    list.setRows(rowsOf(messages), {}, {}, MailTileListStyle{.padding = QMargins(8, 8, 8, 80)}, std::nullopt);
    ASSERT_FALSE(view->visualRect(list.model()->index(2999)).isValid()) << "laid out whole at once";
    const QImage first = view->viewport()->grab().toImage();
    testutil::waitUntil([&] { return view->visualRect(list.model()->index(2999)).isValid(); });
    QCoreApplication::processEvents();
    const QImage settled = view->viewport()->grab().toImage();
    const QRect top = view->visualRect(list.model()->index(0)) & view->viewport()->rect();
    ASSERT_FALSE(top.isEmpty());
    const QRect pixels(top.topLeft() * first.devicePixelRatio(), top.size() * first.devicePixelRatio());
    EXPECT_NE(first.copy(pixels), empty.copy(pixels));
    EXPECT_EQ(first.copy(pixels), settled.copy(pixels));
}

TEST_F(HomeViewsTest, RowsAreMadeForTheNewestStateOnly)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Invoice March"), 4), mail(QStringLiteral("Invoice April"), 3),
                 mail(QStringLiteral("Lunch"), 2), mail(QStringLiteral("Receipt for your order"), 1)};
    open(QSize(800, 640));
    MailListRowsProducer* rows = page->rows();
    ASSERT_TRUE(rows->current());
    EXPECT_EQ(rows->digest().rows->size(), 4);
    EXPECT_EQ(rows->digest().allConversations, 4);

    // Typing on: whatever runs meanwhile, the rows end as the last text's.
    QSignalSpy ready(rows, &MailListRowsProducer::ready);
    for (const char* typed : {"i", "in", "inv", "invoice a"})
        home->setSearchText(QString::fromLatin1(typed));
    settle();
    EXPECT_TRUE(rows->current());
    EXPECT_GE(ready.size(), 1);
    ASSERT_EQ(rows->digest().rows->size(), 1);
    EXPECT_EQ(rows->digest().rows->first().message.subject(), QStringLiteral("Invoice April"));
    EXPECT_EQ(rows->digest().allConversations, 4) << "the header counts the whole folder";
    EXPECT_EQ(page->narrow()->list()->count(), 1);

    // The smart view filters the Inbox; the inline search looks at every message.
    home->setSearchText(QString());
    MailHomeViewState::setSmartView(*home, MailSmartView::receipts);
    MailHomeViewState::setSearchOpen(*home, true);
    settle();
    QStringList receipts;
    for (const MailListRow& row : *rows->digest().rows)
        receipts.append(row.message.subject());
    EXPECT_EQ(receipts, (QStringList{"Invoice March", "Invoice April", "Receipt for your order"}));
    EXPECT_EQ(rows->digest().searchRows->size(), 4);
    EXPECT_EQ(rows->digest().allConversations, 4);
    EXPECT_EQ(page->searchList()->count(), 4);
}

TEST_F(HomeViewsTest, PullingDownTheListRefreshesAndTapsNothing)
{
    storedAccount();
    pageItems = {mail(QStringLiteral("Newest"), 3), mail(QStringLiteral("Middle"), 2), mail(QStringLiteral("Oldest"), 1)};
    open(QSize(1280, 720));
    MailTileList* list = page->desktop()->list();
    click(list, 1);
    settle();
    ASSERT_EQ(page->desktop()->shown()->subject(), QStringLiteral("Middle"));
    const qsizetype before = fetched.size();

    // Pressed on the first tile, pulled down slowly past the threshold, let go.
    QWidget* surface = list->view()->viewport();
    const QPoint start = list->tileRect(0).center();
    const auto send = [surface](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(at), surface->mapToGlobal(QPointF(at)),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(surface, &event);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    for (int step = 1; step <= 10; ++step) {
        send(QEvent::MouseMove, start + QPoint(0, 20 * step), Qt::LeftButton);
        time.advance(std::chrono::milliseconds(100));
    }
    send(QEvent::MouseButtonRelease, start + QPoint(0, 200), Qt::NoButton);
    settle();
    EXPECT_EQ(fetched.size(), before + 1) << "one refresh";
    EXPECT_FALSE(state().selectionMode) << "a slow pull is no long press";
    EXPECT_EQ(page->desktop()->shown()->subject(), QStringLiteral("Middle")) << "and no tap";
}

// `message` sent at `when`.
MailItem sentAt(const MailItem& message, DateTime when)
{
    MailItem::Fields fields = message.fields();
    fields.sentAt = when;
    return MailItem(fields);
}

// "Message <count>" (newest) down to "Message 1", a minute apart.
QList<MailItem> inbox(int count)
{
    QList<MailItem> items;
    for (int uid = count; uid >= 1; --uid)
        items.append(sentAt(note(QStringLiteral("Message %1").arg(uid), uid, uid % 2 == 0),
                            DateTime::utc(2026, 3, 1, 8).add(std::chrono::minutes(uid))));
    return items;
}

// IMAP pages go by sequence number, so a server that lists one UID twice
// gives a message twice, as a Graph page repeating an id does: the list
// shows it once, from a page and from the stored list alike.
TEST_F(HomeViewsTest, AMessageListedTwiceIsShownOnce)
{
    storedAccount();
    storeCache(QStringLiteral("ann@example.test"), QStringLiteral("INBOX"),
               {mail(QStringLiteral("Five"), 5), mail(QStringLiteral("Five"), 5), mail(QStringLiteral("Four"), 4)});
    fetchHeld = std::make_shared<KitCompletion>();
    open(QSize(800, 640));
    MailTileList* list = page->narrow()->list();
    EXPECT_EQ(subjects(state().messages), (QStringList{"Five", "Four"})) << "the stored list";
    EXPECT_EQ(list->model()->rowCount(), 2);

    pageItems = {mail(QStringLiteral("Five"), 5), mail(QStringLiteral("Five"), 5)};
    fetchHeld->complete();
    fetchHeld.reset();
    settle();
    EXPECT_EQ(subjects(state().messages), QStringList{"Five"});
    EXPECT_FALSE(state().hasMore) << "the server's total counts the repeat too";
    EXPECT_EQ(list->model()->rowCount(), 1);

    pageItems = {mail(QStringLiteral("Six"), 6), mail(QStringLiteral("Five"), 5)};
    runTask(home->_refresh());
    settle();
    EXPECT_EQ(subjects(state().messages), (QStringList{"Six", "Five"}));
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(list->row(1).message.subject(), QStringLiteral("Five"));
    list->view()->viewport()->repaint();
}

// The one-time codes of a long list's first rows are found before it is
// shown, the others' right after: every code is there once the rows settle,
// and a row without one gets no chip.
TEST_F(HomeViewsTest, EveryRowOfALongListGetsItsCode)
{
    storedAccount();
    QList<MailItem> items = inbox(100);
    const auto withCode = [](MailItem item, const QString& code) {
        MailItem::Fields fields = item.fields();
        fields.body = QStringLiteral("Your one-time sign-in code is ") + code + QStringLiteral(". It expires soon.");
        return MailItem(fields);
    };
    items[2] = withCode(items[2], QStringLiteral("482913"));
    items[90] = withCode(items[90], QStringLiteral("730146"));
    storeCache(QStringLiteral("ann@example.test"), QStringLiteral("INBOX"), items);
    pageItems = items;
    fetchHeld = std::make_shared<KitCompletion>();
    open(QSize(1280, 720));
    settle();
    const MailListRows rows = page->rows()->digest().rows;
    ASSERT_EQ(rows->size(), 100);
    EXPECT_FALSE(page->rows()->digest().codesLeft);
    for (qsizetype i = 0; i < rows->size(); ++i) {
        const MailListRow& row = rows->at(i);
        EXPECT_TRUE(row.codeSought) << i;
        const std::optional<QString> code = i == 2    ? std::optional<QString>(QStringLiteral("482913"))
                                            : i == 90 ? std::optional<QString>(QStringLiteral("730146"))
                                                      : std::nullopt;
        EXPECT_EQ(row.content.code, code) << i;
    }
    MailTileList* list = page->desktop()->list();
    ASSERT_EQ(list->count(), 100);
    EXPECT_EQ(list->row(90).content.code, QStringLiteral("730146")) << "the list shows the later rows' codes";
    fetchHeld->complete();
    fetchHeld.reset();
    settle();
}

// The codes of a long list's rows past the first are sought once the list
// has drawn the first ones, not on every core beside that first paint; a
// list that never draws (a window kept hidden) has them a second later.
class HomeViewsOtherCodesTest : public HomeViewsTest {
protected:
    struct Seen {
        qint64 restAfterMs = -1;  // from the first rows to the rest's codes
        int drawnBefore = -1;     // paints of the list between them
    };
    Seen openLongList(bool shown)
    {
        storedAccount();
        QList<MailItem> items = inbox(100);
        MailItem::Fields fields = items[90].fields();
        fields.body = QStringLiteral("Your one-time sign-in code is 730146. It expires soon.");
        items[90] = MailItem(fields);
        storeCache(QStringLiteral("ann@example.test"), QStringLiteral("INBOX"), items);
        pageItems = items;
        fetchHeld = std::make_shared<KitCompletion>();
        showWindow = shown;
        beforeStart = [this] {
            page->desktop()->list()->view()->viewport()->installEventFilter(&_paints);
            QObject::connect(page->rows(), &MailListRowsProducer::ready, window, [this] {
                const MailListDigest& digest = page->rows()->digest();
                if (digest.rows->size() != 100)
                    return;
                if (digest.codesLeft && !_first.isValid()) {
                    _first.start();
                    _paints.count = 0;
                } else if (!digest.codesLeft && _first.isValid() && _seen.restAfterMs < 0) {
                    _seen.restAfterMs = _first.elapsed();
                    _seen.drawnBefore = _paints.count;
                }
            });
        };
        open(QSize(1280, 720));
        settle();
        EXPECT_TRUE(_first.isValid()) << "the first rows came before the rest's codes";
        EXPECT_EQ(page->rows()->digest().rows->at(90).content.code, QStringLiteral("730146"));
        fetchHeld->complete();
        fetchHeld.reset();
        settle();
        return _seen;
    }

private:
    struct Paints : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                ++count;
            return false;
        }
    } _paints;
    QElapsedTimer _first;
    Seen _seen;
};

TEST_F(HomeViewsOtherCodesTest, AfterTheListDrewItsFirstRows)
{
    EXPECT_GT(openLongList(true).drawnBefore, 0);
}

TEST_F(HomeViewsOtherCodesTest, ASecondLaterWhenNoListDraws)
{
    EXPECT_GE(openLongList(false).restAfterMs, 900);
}

// Mail moved, migrated or delivered late has the newest UID but an old date:
// the server lists it first, the list far down by its date. Until the user
// picks a conversation the pane shows the list's first one.
TEST_F(HomeViewsTest, TheReadingPaneShowsTheFirstConversationUntilOneIsPicked)
{
    storedAccount();
    const QList<MailItem> items =
        QList<MailItem>{sentAt(mail(QStringLiteral("Moved from the old server"), 90), DateTime::utc(2025, 6, 1))} + inbox(49);
    storeCache(QStringLiteral("ann@example.test"), QStringLiteral("INBOX"), items);
    pageItems = items;
    fetchHeld = std::make_shared<KitCompletion>();
    // What the window shows as the restore shows the stored list: the pane is
    // made then, beside the rows on other threads, not after them, where it
    // would hold back the list's first paint.
    std::optional<QString> paneAtRestore;
    int rowsAtRestore = -1;
    beforeStart = [&] {
        QObject::connect(home.get(), &MailHomeController::changed, window, [&] {
            if (paneAtRestore || state().restoring || state().messages.isEmpty())
                return;
            paneAtRestore = text(QStringLiteral("preview-subject"));
            rowsAtRestore = page->desktop()->list()->count();
        });
    };
    open(QSize(1280, 720));
    EXPECT_EQ(rowsAtRestore, 0) << "the rows are made on a worker";
    EXPECT_EQ(paneAtRestore, QStringLiteral("Message 49"));
    MailTileList* list = page->desktop()->list();
    const auto showsTheFirst = [&] {
        const int last = list->count() - 1;
        ASSERT_GE(last, 48);
        EXPECT_EQ(list->row(0).message.subject(), QStringLiteral("Message 49"));
        EXPECT_EQ(list->row(last).message.subject(), QStringLiteral("Moved from the old server"));
        EXPECT_EQ(text(QStringLiteral("preview-subject")), QStringLiteral("Message 49"));
        EXPECT_TRUE(list->model()->entry(0).selected);
        EXPECT_FALSE(list->model()->entry(last).selected);
    };
    {
        SCOPED_TRACE("the stored list at start");
        showsTheFirst();
    }
    fetchHeld->complete();
    fetchHeld.reset();
    settle();
    {
        SCOPED_TRACE("the fetched page");
        showsTheFirst();
    }

    // A pick stays while its message is listed, then the first one shows again.
    click(list, 3);
    settle();
    EXPECT_EQ(text(QStringLiteral("preview-subject")), QStringLiteral("Message 46"));
    runTask(home->_refresh());
    settle();
    EXPECT_EQ(text(QStringLiteral("preview-subject")), QStringLiteral("Message 46"));
    pageItems.removeAt(4);
    runTask(home->_refresh());
    settle();
    SCOPED_TRACE("the picked one gone");
    showsTheFirst();
}

// Part of the folder is loaded: the inline search, over every loaded
// message, ends in the load-more row as the column does.
TEST_F(HomeViewsTest, TheInlineSearchEndsInTheLoadMoreRowWhileOlderMailRemains)
{
    storedAccount();
    pageItems = inbox(60);
    open(QSize(800, 640));
    MailHomeViewState::setSearchOpen(*home, true);
    settle();
    ASSERT_EQ(page->body()->objectName(), QStringLiteral("home-search-results"));
    MailTileList* search = page->searchList();
    MailTileListModel* model = search->model();
    ASSERT_EQ(search->count(), 50);
    ASSERT_EQ(model->rowCount(), 51);
    EXPECT_TRUE(model->isLoadMore(50));
    EXPECT_EQ(model->index(50).data(Qt::AccessibleTextRole).toString(), QStringLiteral("Load more emails (50 of 60)"));

    // Nothing matches: the text alone.
    home->setSearchText(QStringLiteral("nothing like it"));
    settle();
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(text(QStringLiteral("mail-list-empty")), QStringLiteral("No messages match \u201cnothing like it\u201d."));

    home->setSearchText(QString());
    settle();
    ASSERT_EQ(model->rowCount(), 51);
    search->view()->scrollTo(model->index(50));
    settle();
    const QRect button = search->loadMoreRect();
    ASSERT_TRUE(search->view()->viewport()->rect().contains(button.center()));
    QTest::mouseClick(search->view()->viewport(), Qt::LeftButton, {}, button.center());
    settle();
    EXPECT_TRUE(fetched.contains(QStringLiteral("INBOX 50 50"))) << fetched.join(u',').toStdString();
    EXPECT_EQ(search->count(), 60);
    EXPECT_EQ(model->rowCount(), 60) << "no older pages are left";
}

// The narrow tiles against a Dovecot of their own.
class ListDovecotTest : public WithOwnDovecot<HomeViewsTest> {
protected:
    ListDovecotTest() { realMail = true; }
    // Drags the card of `row` sideways by `share` of its width (positive: to the end) and lets go.
    void swipe(MailTileList* list, int row, double share)
    {
        QWidget* surface = list->view()->viewport();
        const QPoint start = list->tileRect(row).center();
        const int dx = int(list->tileRect(row).width() * share);
        kittest::mouse(surface, QEvent::MouseButtonPress, start);
        for (int step = 1; step <= 4; ++step)
            kittest::mouse(surface, QEvent::MouseMove, start + QPoint(dx * step / 4, 0));
        kittest::mouse(surface, QEvent::MouseButtonRelease, start + QPoint(dx, 0));
    }
};

// Start to end marks read, end to start deletes; the card slides back and
// the list changes only by what the action did.
TEST_F(ListDovecotTest, ASwipeToTheEndMarksReadAndOneToTheStartDeletes)
{
    seed(alice(), QStringLiteral("INBOX"), 2);
    storeCountedAccounts({account()});
    open(QSize(800, 640));
    MailTileList* list = page->narrow()->list();
    ASSERT_EQ(list->count(), 2);
    ASSERT_EQ(list->row(0).message.subject(), QStringLiteral("Message 2"));
    ASSERT_TRUE(list->row(0).message.unread());

    swipe(list, 0, 0.6);
    ASSERT_TRUE(testutil::waitUntil([&] {
        settle();
        return !list->row(0).message.unread() || list->count() != 2;
    }));
    ASSERT_EQ(list->count(), 2) << "marked read, not deleted";
    EXPECT_FALSE(list->row(0).message.unread());
    EXPECT_TRUE(list->row(1).message.unread());

    swipe(list, 1, -0.6);
    ASSERT_TRUE(testutil::waitUntil([&] {
        settle();
        return list->count() != 2 || !list->row(1).message.unread();
    }));
    ASSERT_EQ(list->count(), 1) << "deleted, not marked read";
    EXPECT_EQ(list->row(0).message.subject(), QStringLiteral("Message 2"));

    // What the server holds now.
    runTask(home->_refresh());
    settle();
    ASSERT_EQ(subjects(state().messages), QStringList{"Message 2"});
    EXPECT_FALSE(state().messages.first().unread());
}

// A message over the literal cap (a 70 MB film) does not stop the inbox: it
// is listed among the others and the reading pane shows it.
TEST_F(ListDovecotTest, AMessageTooLargeToHoldIsListedAndRead)
{
    SeedMessage film;
    film.subject = QStringLiteral("The whole film");
    film.textBody = QStringLiteral("Here it is, all of it.");
    film.date = QDateTime(QDate(2024, 3, 2), QTime(9, 0), QTimeZone::utc());
    QByteArray video(52'000'000, Qt::Uninitialized);
    for (qsizetype i = 0; i < video.size(); ++i)
        video[i] = char((i * 7919) >> 3);
    film.attachments = {{QStringLiteral("film.mp4"), QStringLiteral("video/mp4"), video, {}}};
    mailseed::appendMessages(server(), bob(), QStringLiteral("INBOX"),
                             {mailseed::numberedMessages(1, QStringLiteral("Earlier")).front(), film});
    storeCountedAccounts({account(TestMailUsers::bob())});
    open(QSize(1280, 720));
    MailTileList* list = page->desktop()->list();
    ASSERT_EQ(list->count(), 2) << state().error.value_or(QString()).toStdString();
    EXPECT_FALSE(state().error);
    EXPECT_EQ(list->row(0).message.subject(), QStringLiteral("The whole film"));
    EXPECT_EQ(list->row(1).message.subject(), QStringLiteral("Earlier 1"));

    click(list, 0);
    settle();
    EXPECT_EQ(text(QStringLiteral("preview-subject")), QStringLiteral("The whole film"));
    QStringList shownText;
    for (const MailLinkText* body : window->findChildren<MailLinkText*>())
        if (body->isVisibleTo(window))
            shownText.append(body->text());
    EXPECT_TRUE(shownText.contains(QStringLiteral("Here it is, all of it."))) << shownText.join(u'|').toStdString();
}

}  // namespace
