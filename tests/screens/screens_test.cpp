/*
 * Renders real widgets and stores what they look like as PNG files, with few checks beyond the
 * picture having been written. The welcome screen is drawn through a started app controller, in
 * several appearances and window sizes; the brand marks and the kit widgets are drawn once in the
 * light and once in the dark theme. The kit test fills one window with a gallery and then puts one
 * overlay after another on it. Each overlay is opened as a task, saved while that task is still
 * pending, then ended, and its task is run out before the next one opens.
 */
#include "core/app_assets.h"
#include "core/async.h"
#include "data/appearance/mail_appearance_store.h"
#include "main/vorn_mail_app.h"
#include "main/vorn_mail_app_controller.h"
#include "tests/support/kit_view_test.h"
#include "tests/screens/screens_support.h"
#include "tests/support/coro.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/memory_secure_store.h"
#include "ui/chip_row.h"
#include "ui/floating_action_button.h"
#include "ui/kit_modal.h"
#include "ui/kit_motion.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/pull_to_refresh.h"
#include "ui/resize_bar.h"
#include "ui/show_mail_dialog.h"
#include "ui/snack_bar_host.h"
#include "ui/spinner.h"
#include "ui/tile_delegate.h"
#include "ui/window_layers.h"
#include "widgets/mail_account_badge.h"
#include "widgets/mail_floating_actions.h"
#include "widgets/mail_loading_indicator.h"
#include "widgets/quillet_brand_mark.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using screens::save;
using screens::settle;

// Adds nothing to KitViewTest. The separate name groups these tests, so a filter such as Screens.*
// runs just the pictures.
class Screens : public KitViewTest {
};

// An appearance that carries both a named palette and custom values, so the picture shows what a
// custom style does on top of rose and the lora font. Radius, card style and text scale are set as
// well as the colours.
MailAppearance customStyle()
{
    MailCustomStyle custom;
    custom.background = 0xFFF6E4EE;
    custom.surface = 0xFFFFFFFF;
    custom.accent = 0xFF6D46AF;
    custom.text = 0xFF223049;
    custom.radius = 8;
    custom.cardStyle = MailCardStyle::elevated;
    custom.textScale = 1.1;
    return MailAppearance{.palette = MailPalette::rose, .font = MailFont::lora, .custom = custom};
}

TEST_F(Screens, WelcomeView)
{
    const std::pair<const char*, MailAppearance> appearances[] = {
        {"pearl", MailAppearance{}},
        {"midnight", MailAppearance::fromPreset(MailThemePreset::midnight)},
        {"custom", customStyle()},
    };
    for (const auto& [name, appearance] : appearances) {
        // A new store for each appearance, so nothing written during one pass is read in the next.
        auto store = std::make_shared<MemorySecureStore>();
        // The appearance goes in as stored JSON before the controller exists. It therefore takes
        // the same road as a saved preference, from store to controller to widgets, instead of
        // being applied to the theme by hand.
        store->values.insert(MailAppearanceStore::key, jsonText(appearance.toJson()));
        FakeAppLifecycle lifecycle;
        // The appearance store and the app lock share one secure store. The lifecycle is handed
        // over by address, so it is declared first and destroyed after the controller.
        VornMailAppController controller(std::make_shared<MailAppearanceStore>(store),
                                         std::make_shared<MailAppLock>(store), &lifecycle);
        controller.start();
        // Waits for the stored preferences before the widgets are built; a picture taken earlier
        // could show the state from before the restore.
        runTask(controller.restored());
        // Declared after the controller it points to, so it is destroyed first.
        VornMailApp root(&controller);
        // The same window is used for both sizes. The second pass resizes it while it is visible,
        // and save() lets the layouts catch up before the picture is taken. File names come out
        // like welcome-pearl-1280x720.png.
        for (const QSize size : {QSize(1280, 720), QSize(960, 640)}) {
            root.resize(size);
            root.show();
            save(&root, QStringLiteral("welcome-%1-%2x%3").arg(QLatin1String(name)).arg(size.width()).arg(size.height()));
        }
    }
}

TEST_F(Screens, BrandMarks)
{
    for (const auto& [name, appearance] : {std::pair{"light", MailAppearance{}},
                                           std::pair{"dark", MailAppearance::fromPreset(MailThemePreset::midnight)}}) {
        // The theme object is shared by the whole process, so each pass sets its own appearance,
        // and does so before any widget of that pass is built.
        KitTheme::instance().apply(appearance);
        KitPage page;
        auto* row = new QHBoxLayout(&page);
        row->setContentsMargins(32, 32, 32, 32);
        row->setSpacing(48);
        for (double size : {36.0, 104.0, 170.0})
            row->addWidget(new QuilletBrandMark(size), 0, Qt::AlignBottom);
        // Aligned to the bottom like the marks before it, so different sizes stand on one line.
        row->addWidget(new QuilletBrandIdentity(104), 0, Qt::AlignBottom);
        // Takes up the width that is left over; without it the layout would spread the marks
        // across the 820 pixels.
        row->addStretch();
        page.resize(820, 300);
        page.show();
        save(&page, QStringLiteral("brand-marks-%1").arg(QLatin1String(name)));
    }
}

// Every kit widget once.
QWidget* gallery(KitWindowLayers* layers)
{
    // The page is a grid of two columns. Rows 0 to 2 hold the widgets, and row 3 has only a
    // minimum height, so that what floats at the bottom does not cover them.
    auto* page = new KitPage;
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(16);

    auto* type = new QVBoxLayout;
    // Each sample line begins with the name of its own role, so the picture can be read without
    // the code.
    for (MailTextRole role : {MailTextRole::headlineMedium, MailTextRole::titleLarge, MailTextRole::titleMedium,
                              MailTextRole::bodyLarge, MailTextRole::bodyMedium, MailTextRole::labelMedium}) {
        type->addWidget(new KitLabel(mailTextRoleName(role) + QStringLiteral(" \u00b7 Your email, together."), role));
    }
    type->addWidget(new KitLabel(QStringLiteral("Muted secondary text"), MailTextRole::bodyMedium, KitTone::muted));
    type->addWidget(new KitLabel(QStringLiteral("Accent text"), MailTextRole::labelLarge, KitTone::accent));
    grid->addLayout(type, 0, 0);

    auto* card = new KitCard;
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(18, 16, 18, 16);
    cardColumn->addWidget(new KitLabel(QStringLiteral("Card"), MailTextRole::titleMedium));
    cardColumn->addWidget(new KitLabel(QStringLiteral("A card in the theme's card style."), MailTextRole::bodyMedium,
                                       KitTone::muted));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new KitButton(QStringLiteral("Filled"), KitButtonKind::filled, KitIcon::add));
    buttons->addWidget(new KitButton(QStringLiteral("Tonal"), KitButtonKind::tonal));
    buttons->addWidget(new KitButton(QStringLiteral("Outlined"), KitButtonKind::outlined));
    buttons->addWidget(new KitButton(QStringLiteral("Text"), KitButtonKind::text));
    auto* disabled = new KitButton(QStringLiteral("Disabled"), KitButtonKind::filled);
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    buttons->addWidget(new KitIconButton(KitIcon::search, QStringLiteral("Search")));
    buttons->addStretch();
    cardColumn->addLayout(buttons);
    auto* field = new QLineEdit;
    // A dynamic property, not one that QLineEdit declares. Qt stores it under this name, where
    // style rules can match on it; a misspelt name would raise no error.
    field->setProperty("kitInput", true);
    field->setPlaceholderText(QStringLiteral("Search this folder \u00b7 Ctrl+F"));
    cardColumn->addWidget(field);
    grid->addWidget(card, 0, 1);

    auto* chips = new KitChipRow;
    QList<KitChip> smartViews;
    // A chip's id is its label in lower case, so "Clean up" gets "clean up" and "All" gets "all".
    // The selection below names the chip by that id.
    for (const char* label : {"All", "Priority", "People", "Receipts", "Updates", "Newsletters", "Clean up"})
        smartViews.append({QString::fromLatin1(label).toLower(), QString::fromLatin1(label), QString()});
    chips->setChips(smartViews);
    chips->setSelected(QStringLiteral("all"));
    grid->addWidget(chips, 1, 0);

    auto* badges = new QHBoxLayout;
    badges->addWidget(new MailAccountBadge(QStringLiteral("ann@gmail.com"), std::nullopt));
    badges->addWidget(new MailAccountBadge(QStringLiteral("ann@yahoo.com"), std::nullopt));
    badges->addWidget(new MailAccountBadge(QStringLiteral("ann@mail.com"), std::nullopt));
    // The badges above get an address alone. This one and the next also get a server name, so both
    // ways of building a badge are in the picture.
    badges->addWidget(new MailAccountBadge(QStringLiteral("ann@contoso.test"), QStringLiteral("outlook.office365.com")));
    badges->addWidget(new MailAccountBadge(QStringLiteral("ann@example.org"), QStringLiteral("imap.example.org")));
    badges->addSpacing(24);
    badges->addWidget(new KitSpinner(36, 4));
    badges->addWidget(new KitResizeBar(QStringLiteral("gallery")));
    badges->addStretch();
    grid->addLayout(badges, 1, 1);

    // Owned by the page, because QListView::setModel does not take ownership of a model.
    auto* model = new QStandardItemModel(page);
    const char* rows[][2] = {{"Alex Rivera", "Your project is ready for review"},
                             {"Billing", "Receipt for your subscription"},
                             {"Priya Shah", "Lunch on Thursday?"}};
    for (const auto& row : rows) {
        auto* item = new QStandardItem(QString::fromLatin1(row[0]));
        // The name is the item's display text, and the subject line is kept under the first role
        // after Qt::UserRole.
        item->setData(QString::fromLatin1(row[1]), Qt::UserRole + 1);
        model->appendRow(item);
    }
    auto* list = new QListView;
    list->setModel(model);
    list->setFrameShape(QFrame::NoFrame);
    list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    auto* gestures = new KitTileGestures(list);
    // A view does not own its delegate either, so the list is passed as the parent too.
    list->setItemDelegate(new KitTileDelegate(gestures, list));
    // The refresh sleeps for an hour, far longer than the test runs, so the pictures show it under
    // way once triggerRefresh() has started it.
    auto* pull = new KitPullToRefresh(list, []() -> QCoro::Task<void> { co_await sleep(std::chrono::hours(1)); });
    pull->setMinimumHeight(230);
    grid->addWidget(pull, 2, 0);
    pull->triggerRefresh();

    auto* right = new QVBoxLayout;
    right->addWidget(new MailLoadingIndicator(QStringLiteral("Loading inbox\u2026")));
    // The callbacks are empty because nothing is pressed here; the buttons only have to be drawn.
    right->addWidget(new MailFloatingActions([] {}, [] {}, nullptr, [](QString) {}, {}));
    grid->addLayout(right, 2, 1);

    grid->setRowMinimumHeight(3, 72);  // room for the snack bar
    auto* fab = new KitFloatingActionButton(KitIcon::compose, QStringLiteral("Compose email"));
    // Floats over the page and has no cell in the grid, so it takes no room from the other
    // widgets.
    fab->floatOver(page, 24);
    layers->pages()->setRoot(static_cast<KitPage*>(page));
    layers->snackBars()->show({.text = QStringLiteral("Message sent."), .duration = std::chrono::milliseconds(0),
                               .actionLabel = QStringLiteral("View Sent")});
    return page;
}

TEST_F(Screens, KitGallery)
{
    for (const auto& [name, appearance] : {std::pair{"light", MailAppearance{}},
                                           std::pair{"dark", MailAppearance::fromPreset(MailThemePreset::midnight)}}) {
        KitTheme::instance().apply(appearance);
        QWidget window;
        auto* layers = new KitWindowLayers(&window);
        window.resize(1280, 720);
        // The window has no layout set here, so the layers are given its size by hand.
        layers->resize(1280, 720);
        gallery(layers);
        window.show();
        save(&window, QStringLiteral("kit-gallery-%1").arg(QLatin1String(name)));

        KitUiPort port(layers);
        // A QCoro task starts running when it is called, so the dialog is already open when this
        // line returns. The task is kept in a variable because its answer is still to come.
        QCoro::Task<bool> confirm = port.confirm({.title = QStringLiteral("Sign out of this account?"),
                                                  .text = QStringLiteral("Sign out of ann@example.com on this device? Its saved login and locally cached mail will be removed. Messages on your email server will not be deleted."),
                                                  .confirmLabel = QStringLiteral("Sign out")});
        save(&window, QStringLiteral("kit-dialog-%1").arg(QLatin1String(name)));
        // Dismissing answers the question, and running the task to its end lets the dialog finish
        // before the sheet opens on the same layers.
        layers->topOverlay()->requestDismiss();
        runTask(std::move(confirm));

        // The entries differ on purpose: one selected with two trailing actions, one with only an
        // avatar, and one with an icon and a subtitle.
        QCoro::Task<std::optional<QString>> sheet = port.choose(UiChoiceRequest{
            .heading = QStringLiteral("Your accounts"),
            .entries = {UiChoiceEntry{.value = QStringLiteral("0"), .label = QStringLiteral("ann@gmail.com"),
                                      .avatar = UiAvatar{QStringLiteral("G"), 0xFF4285F4, {}}, .selected = true,
                                      .trailing = {UiAction{.value = QStringLiteral("edit"), .label = QStringLiteral("Edit IMAP and SMTP server settings"), .icon = QStringLiteral("settings")},
                                                   UiAction{.value = QStringLiteral("out"), .label = QStringLiteral("Sign out of ann@gmail.com"), .icon = QStringLiteral("close")}}},
                        UiChoiceEntry{.value = QStringLiteral("1"), .label = QStringLiteral("ann@yahoo.com"),
                                      .avatar = UiAvatar{QStringLiteral("Y!"), 0xFF6001D2, {}}},
                        UiChoiceEntry{.value = QStringLiteral("add"), .label = QStringLiteral("Add new account"),
                                      .subtitle = QStringLiteral("Connect another email address"), .icon = QStringLiteral("add")}}});
        save(&window, QStringLiteral("kit-sheet-%1").arg(QLatin1String(name)));
        layers->topOverlay()->requestDismiss();
        runTask(std::move(sheet));

        // Holds the operation open. It is declared before the task because the lambda refers to
        // it, and it must live until the task has ended.
        KitCompletion done;
        QCoro::Task<void> blocking = runBlockingMailOperation(layers, QStringLiteral("Updating mailbox"),
                                                              [&done](ProgressReport report) -> QCoro::Task<void> {
                                                                  // Reported before the wait, so that the saved
                                                                  // picture has a progress text to show.
                                                                  report(QStringLiteral("Deleting 40 of 120 messages\u2026"));
                                                                  co_await done.wait();
                                                              });
        save(&window, QStringLiteral("kit-progress-%1").arg(QLatin1String(name)));
        // Lets the operation return; without it the next line would wait for a task that never
        // ends.
        done.complete();
        runTask(std::move(blocking));

        auto* drawerContent = new QWidget;
        auto* drawerColumn = new QVBoxLayout(drawerContent);
        drawerColumn->setContentsMargins(20, 24, 20, 24);
        drawerColumn->addWidget(new KitLabel(QStringLiteral("MAILBOXES"), MailTextRole::labelMedium, KitTone::accent));
        drawerColumn->addWidget(new KitLabel(QStringLiteral("Inbox"), MailTextRole::bodyLarge));
        drawerColumn->addWidget(new KitLabel(QStringLiteral("Sent"), MailTextRole::bodyLarge));
        drawerColumn->addStretch();
        auto* drawer = new KitModal(layers, KitModal::Placement::start, drawerContent);
        QCoro::Task<std::any> drawn = drawer->open();
        save(&window, QStringLiteral("kit-drawer-%1").arg(QLatin1String(name)));
        // Ends the drawer from code, where the dialog and the sheet were dismissed through the top
        // overlay. The task from open() can then complete.
        drawer->finish();
        runTask(std::move(drawn));
    }
}

}  // namespace
