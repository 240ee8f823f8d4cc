// The message lists for a person at the keyboard and for assistive
// technology: where the current row is, and the one-time code of a row.

#include "tests/home/home_views_fixture.h"

#include "main/mail_home_views.h"
#include "ui/choice_sheet.h"
#include "ui/kit_modal.h"

#include <QAccessible>
#include <QImage>
#include <QScrollBar>

namespace {

class HomeListKeysTest : public HomeViewsTest {
protected:
    MailReadingServices reading() override { return MailReadingServices{.ui = kitUi.get(), .clipboard = clipboard}; }

    // A sign-in code that stands only in the message's HTML part.
    static MailItem codeInHtmlOnly()
    {
        MailItem::Fields fields = mail(QStringLiteral("Your sign-in"), 2, QStringLiteral("Acme Bank"),
                                       QStringLiteral("Open the formatted message to see it."))
                                      .fields();
        fields.htmlBody = QStringLiteral("<p>Your one-time sign-in code is <b>482913</b>.</p>");
        return MailItem(fields);
    }
    static bool desktop(QSize size) { return size.width() >= 1000; }
    MailTileList* listAt(QSize size)
    {
        resize(size);
        return desktop(size) ? page->desktop()->list() : page->narrow()->list();
    }
    KitModal* sheet() const { return qobject_cast<KitModal*>(layers->topOverlay()); }
    QAbstractButton* sheetEntry(const QString& name) const
    {
        return sheet() ? sheet()->findChild<QAbstractButton*>(name) : nullptr;
    }
};

// In the narrow and the desktop list alike, the current row's code is copied
// by the copy key, by an entry of its actions and by the row's accessible
// action named as the chip is; nothing is opened meanwhile.
TEST_F(HomeListKeysTest, TheCurrentRowsCodeIsCopiedByKeyByItsActionsAndByAssistiveTechnology)
{
    storedAccount();
    pageItems = {codeInHtmlOnly(), mail(QStringLiteral("Lunch?"), 1)};
    open(QSize(800, 640));
    const QString label = QStringLiteral("Copy code \u00B7 482913");
    for (const QSize size : {QSize(800, 640), QSize(1280, 720)}) {
        SCOPED_TRACE(size.width());
        clipboard->texts.clear();
        MailTileList* list = listAt(size);
        ASSERT_EQ(list->count(), 2);
        ASSERT_EQ(list->row(0).content.code, QStringLiteral("482913"));
        const std::optional<MailItem> previewed = desktop(size) ? page->desktop()->shown() : std::nullopt;
        const int pages = layers->pages()->depth();

        list->view()->setFocus();
        QTest::keyClick(list->view(), Qt::Key_Home);
        QTest::keyClick(list->view(), Qt::Key_C, Qt::ControlModifier);
        settle();
        EXPECT_EQ(clipboard->texts, QStringList{QStringLiteral("482913")});
        QTest::keyClick(list->view(), Qt::Key_Down);
        QTest::keyClick(list->view(), Qt::Key_C, Qt::ControlModifier);  // a row without a code
        settle();
        EXPECT_EQ(clipboard->texts.size(), 1);

        // Assistive technology: the rows of the list, the code row's action named as its chip.
        QAccessibleInterface* rows = QAccessible::queryAccessibleInterface(list->view());
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->role(), QAccessible::List);
        ASSERT_EQ(rows->childCount(), list->model()->rowCount());
        QAccessibleInterface* first = rows->child(0);
        ASSERT_TRUE(first && first->actionInterface());
        EXPECT_EQ(first->text(QAccessible::Name), list->row(0).content.accessibleName);
        EXPECT_TRUE(first->actionInterface()->actionNames().contains(label));
        EXPECT_EQ(first->actionInterface()->keyBindingsForAction(label),
                  QStringList{QKeySequence(QKeySequence::Copy).toString(QKeySequence::NativeText)});
        EXPECT_FALSE(rows->child(1)->actionInterface()->actionNames().contains(label));
        EXPECT_EQ(rows->focusChild(), rows->child(1));
        first->actionInterface()->doAction(label);
        settle();
        EXPECT_EQ(clipboard->texts.size(), 2);

        // The actions of the row (the menu key) offer the code too; a row without one does not.
        QTest::keyClick(list->view(), Qt::Key_Menu);
        settle();
        ASSERT_TRUE(sheet());
        EXPECT_FALSE(sheetEntry(QStringLiteral("mail-action-copy_code")));
        sheet()->finish();
        settle();
        QTest::keyClick(list->view(), Qt::Key_Up);
        QTest::keyClick(list->view(), Qt::Key_Menu);
        settle();
        QAbstractButton* copy = sheetEntry(QStringLiteral("mail-action-copy_code"));
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->text(), label);
        copy->click();
        settle();
        EXPECT_FALSE(sheet());
        EXPECT_EQ(clipboard->texts, QStringList(3, QStringLiteral("482913")));

        EXPECT_EQ(layers->pages()->depth(), pages) << "no message was opened";
        if (previewed)
            EXPECT_EQ(page->desktop()->shown()->identity(), previewed->identity());
    }
}

// The current row shows where it is as the kit shows focus (a ring in the
// on-surface colour) in every list layout and theme, narrow and desktop,
// while the keyboard moves it; a click leaves no mark.
TEST_F(HomeListKeysTest, TheCurrentRowIsMarkedAsTheKitMarksFocus)
{
    storedAccount();
    for (int uid = 4; uid >= 1; --uid)
        pageItems.append(mail(QStringLiteral("Message %1").arg(uid), uid));
    open(QSize(1280, 720));
    MailCustomStyle flat;
    flat.cardStyle = MailCardStyle::flat;
    MailCustomStyle elevated;
    elevated.cardStyle = MailCardStyle::elevated;
    elevated.radius = 8;
    const MailAppearance looks[] = {
        {},
        {.layout = MailLayout::compact},
        {.layout = MailLayout::cards},
        {.custom = elevated},
        {.palette = MailPalette::midnight},
        {.palette = MailPalette::midnight, .layout = MailLayout::compact},
        {.palette = MailPalette::midnight, .layout = MailLayout::cards},
        {.palette = MailPalette::midnight, .custom = flat},
    };
    for (const QSize size : {QSize(1280, 720), QSize(800, 640)}) {
        for (const MailAppearance& look : looks) {
            SCOPED_TRACE(QStringLiteral("%1 wide, layout %2, dark %3, custom %4")
                             .arg(size.width())
                             .arg(int(look.layout))
                             .arg(look.isDark())
                             .arg(bool(look.custom))
                             .toStdString());
            KitTheme::instance().apply(look);
            MailTileList* list = listAt(size);
            settle();
            const QColor ring = KitTheme::qcolor(KitTheme::instance().scheme().onSurface);
            // On the ring: 3 px inside the card's left edge, half way down.
            const auto marked = [&](int row) {
                const QRect card = list->tileRect(row);
                const QImage shot = list->view()->viewport()->grab().toImage();
                return shot.pixelColor(card.left() + 3, card.center().y()) == ring;
            };
            list->view()->setFocus();
            QTest::keyClick(list->view(), Qt::Key_Home);
            QTest::keyClick(list->view(), Qt::Key_Down);
            ASSERT_EQ(list->view()->currentIndex().row(), 1);
            EXPECT_TRUE(marked(1));
            EXPECT_FALSE(marked(0));
            QTest::keyClick(list->view(), Qt::Key_Down);
            EXPECT_TRUE(marked(2));
            EXPECT_FALSE(marked(1));
            // In selection mode, so that the tap opens nothing.
            home->_startSelection(state().messages.first());
            settle();
            click(list, 3);
            settle();
            EXPECT_FALSE(marked(3)) << "a click leaves no mark";
            EXPECT_FALSE(marked(2));
            home->_exitSelection();
            settle();
        }
    }
}

}  // namespace
