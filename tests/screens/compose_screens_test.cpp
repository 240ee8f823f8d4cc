// Pictures of the compose screen and the quick-reply card (build/screens/).

#include "core/app_assets.h"
#include "core/async.h"
#include "core/errors.h"
#include "data/drafts/mail_draft_store.h"
#include "data/mail/records/mail_send_records.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/screens/screens_support.h"
#include "tests/support/coro.h"
#include "tests/support/kit_view_test.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/quick_smtp_limits.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/compose_page.h"
#include "widgets/inline_reply_box.h"
#include "widgets/mail_send_failure_notice.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using screens::save;
using screens::settle;

// The window's port, with files handed to the compose screen instead of a file dialog.
class PickingPort : public KitUiPort {
public:
    using KitUiPort::KitUiPort;
    // Handed out again on every request, so picking twice gives the same files twice. The list is
    // set by open.
    QList<UiPickedFile> files;
    // Completes without waiting for anything, so a task that picks files does not stall on a
    // dialog.
    QCoro::Task<QList<UiPickedFile>> pickFilesToOpen(UiOpenFileRequest) override { co_return files; }
};

// The first part goes into file names, the second is applied to the shared theme before a window
// is opened.
const std::pair<const char*, MailAppearance> kThemes[] = {
    {"light", MailAppearance{}},
    {"dark", MailAppearance::fromPreset(MailThemePreset::midnight)},
};
// The first size doubles as the one at which the restore sheet is pictured, so reordering the list
// changes that picture.
const QSize kSizes[] = {QSize(1280, 720), QSize(960, 640), QSize(420, 760)};

// QSize(960, 640) becomes "960x640", which keeps the pictures of different sizes apart.
QString sizeName(QSize size) { return QStringLiteral("%1x%2").arg(size.width()).arg(size.height()); }

// Each test opens windows through open, drives the page through its controller, saves pictures and
// resets the window before opening the next. The store belongs to the fixture, so drafts saved in
// one window are there for later windows of the same test.
class ComposeScreens : public KitViewTest {
protected:

    // A window with its layers and a compose page pushed on a home page.
    struct Window {
        // The order of these members matters: the layers need the widget as their parent, and the
        // port needs the layers. They are destroyed in reverse, so the port goes before the
        // widget, which deletes the layers with it. The page is a plain pointer into the page
        // stack and dies with the window.
        QWidget widget;
        KitWindowLayers* layers = new KitWindowLayers(&widget);
        PickingPort port{layers};
        ComposePage* page = nullptr;
    };
    // Builds the window, registers the compose page with this fixture's services, pushes it as the
    // application would and returns once it has settled. The result owns everything shown, so
    // resetting it closes the window.
    std::unique_ptr<Window> open(MailComposeRequest arguments, QSize size, QList<UiPickedFile> files = {})
    {
        auto window = std::make_unique<Window>();
        window->widget.resize(size);
        window->layers->resize(size);
        window->layers->pages()->setRoot(new KitPage);
        window->port.files = files;
        // Pages are pushed by name, so registration comes first. The preferences callback captures
        // the fixture, which therefore has to outlive the window.
        registerComposePage(window->port, ComposeServices{.store = store,
                                                          .loadPreferences = [this] { return preferences(); },
                                                          .clock = &systemClock(),
                                                          .timers = &systemTimers()});
        // Pushing yields the page's result, which arrives when the page is left, so the task is
        // spawned and not waited for.
        spawn(window->port.pushPage<bool>(mailComposePageName, arguments));
        window->widget.show();
        settle();
        window->page = qobject_cast<ComposePage*>(window->layers->pages()->top());
        // ASSERT_TRUE cannot be used in a function that returns a value, so a missing page is
        // recorded here and the caller still receives the window, with a null page.
        EXPECT_TRUE(window->page);
        return window;
    }
    // Reads the signature at the moment the page asks for it, so a test must set it before calling
    // open. An empty signature adds no entry to the map at all.
    QCoro::Task<MailSmartPreferences> preferences()
    {
        MailSmartAccountMap<QString> signatures;
        if (!signature.isEmpty())
            signatures.insert(QStringLiteral("ann@example.org"), signature);
        co_return MailSmartPreferences({.signatures = signatures});
    }

    std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
    QString signature;
    // The address is also the key of the signature map and the accountId of the saved drafts;
    // changing it here alone would separate them from the account.
    const MailAccount account{MailAccount::Fields{.email = QStringLiteral("ann@example.org")}};
};

// A reply (or a forward) as the reader opens it.
MailComposeRequest reply(const MailAccount& account, MailComposeKind kind = MailComposeKind::reply)
{
    // A fixed message with a fixed time, so that the quoted text looks the same in each run's
    // pictures. The template builder turns it into a reply or a forward according to kind.
    const MailItem lunch(MailItem::Fields{
        .sender = QStringLiteral("Priya Shah"),
        .senderAddress = QStringLiteral("priya.shah@example.com"),
        .subject = QStringLiteral("Lunch on Thursday?"),
        .body = QStringLiteral("Are you free for lunch on Thursday?\nThe new place by the station opens at noon.\n\nPriya"),
        .time = QStringLiteral("Tue, 5 Mar 2024 10:20"),
        .messageId = QStringLiteral("<lunch-1@example.com>")});
    return MailComposeRequest{.account = account, .draft = buildMailComposeTemplate(lunch, kind)};
}

}  // namespace

TEST_F(ComposeScreens, NewMessageAndReply)
{
    // Set before the first window opens, because the page loads its preferences while opening.
    signature = QStringLiteral("Ann Lee\nExample Org");
    for (const auto& [theme, appearance] : kThemes) {
        KitTheme::instance().apply(appearance);
        for (const QSize size : kSizes) {
            auto fresh = open(MailComposeRequest{.account = account}, size);
            save(&fresh->widget, QStringLiteral("compose-new-%1-%2").arg(QLatin1String(theme), sizeName(size)));
            // The first window is gone before the second opens, so focus and theme changes concern
            // one window at a time.
            fresh.reset();
            settle();

            auto answer = open(reply(account), size);
            // setField replaces the whole body, so the typed sentence is put in front of the text
            // the page already holds, and the quoted message stays below it.
            answer->page->controller()->setField(
                ComposeField::body, QStringLiteral("Thursday works. See you at noon!") + answer->page->controller()->state().body);
            save(&answer->widget, QStringLiteral("compose-reply-%1-%2").arg(QLatin1String(theme), sizeName(size)));
            answer.reset();
            settle();
        }
    }
}

// A new message before and right after its first keystroke: the draft
// status line appears under From and nothing below it moves.
TEST_F(ComposeScreens, TheDraftStatusLineAppearing)
{
    for (const auto& [theme, appearance] : kThemes) {
        KitTheme::instance().apply(appearance);
        for (const QSize size : {QSize(1280, 720), QSize(960, 640)}) {
            auto window = open(MailComposeRequest{.account = account}, size);
            save(&window->widget, QStringLiteral("compose-status-before-%1-%2").arg(QLatin1String(theme), sizeName(size)));
            // A single letter in one field is enough to make the draft worth saving; the picture
            // before it and the one after differ by that change.
            window->page->controller()->setField(ComposeField::to, QStringLiteral("p"));
            settle();
            save(&window->widget, QStringLiteral("compose-status-saving-%1-%2").arg(QLatin1String(theme), sizeName(size)));
            window.reset();
            settle();
        }
    }
}

TEST_F(ComposeScreens, RecoveryCardRestoreSheetAndAttachments)
{
    QTemporaryDir dir;
    // The picked files have to exist on disk with their stated sizes, and the temporary folder
    // keeps them until the test ends.
    QList<UiPickedFile> files;
    for (const auto& [name, bytes] : {std::pair{"Quarterly report - final version (signed).pdf", 1'843'200},
                                      std::pair{"numbers.csv", 2'310}, std::pair{"site-photo.jpg", 4'718'592}}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Growing the file to its size avoids writing megabytes of content; the pictures show
        // names and sizes, not what is inside.
        ASSERT_TRUE(file.resize(bytes));
        files.append(UiPickedFile{.path = file.fileName(), .name = QString::fromLatin1(name), .size = bytes});
    }
    // Three different shapes for the restore sheet, newest first: a long subject, a draft with
    // only a body and neither recipient nor subject, and an ordinary reply. Their accountId
    // matches the fixture's account.
    const QList<MailComposeDraft> drafts = {
        MailComposeDraft({.id = QStringLiteral("1"), .accountId = QStringLiteral("ann@example.org"),
                          .updatedAt = DateTime::utc(2024, 3, 4, 9), .to = QStringLiteral("team@example.org"),
                          .subject = QStringLiteral("Weekly update: what shipped, what slipped, and what is next")}),
        MailComposeDraft({.id = QStringLiteral("2"), .accountId = QStringLiteral("ann@example.org"),
                          .updatedAt = DateTime::utc(2024, 3, 3, 18), .body = QStringLiteral("Notes for the landlord:\nthe heating")}),
        MailComposeDraft({.id = QStringLiteral("3"), .accountId = QStringLiteral("ann@example.org"),
                          .updatedAt = DateTime::utc(2024, 3, 1, 12), .to = QStringLiteral("priya.shah@example.com"),
                          .subject = QStringLiteral("Re: Lunch on Thursday?")}),
    };
    for (const auto& [theme, appearance] : kThemes) {
        KitTheme::instance().apply(appearance);
        for (const QSize size : kSizes) {
            // The pass before this one saved a draft of its own through persistDraft, so the store
            // is emptied and each window starts with exactly these three.
            store->values.clear();
            for (const MailComposeDraft& draft : drafts)
                runTask(MailDraftStore(store).save(draft));
            auto window = open(MailComposeRequest{.account = account}, size, files);
            // Taken before a field is touched, while the page still offers the saved drafts.
            save(&window->widget, QStringLiteral("compose-recovery-%1-%2").arg(QLatin1String(theme), sizeName(size)));

            ComposePageController* compose = window->page->controller();
            compose->setField(ComposeField::to, QStringLiteral("board@example.org"));
            compose->setField(ComposeField::subject, QStringLiteral("Quarterly report"));
            compose->setField(ComposeField::body, QStringLiteral("Hello all,\n\nthe report and the numbers are attached."));
            // Asks the window's port for files and so receives the list given to open, without a
            // dialog.
            runTask(compose->pickAttachments());
            // Run to its end, so the save is over before the picture is taken.
            runTask(compose->persistDraft());
            settle();
            // The chips are at the end of the column.
            auto* scroll = window->page->findChild<QScrollArea*>(QStringLiteral("compose-scroll"));
            // The maximum is read after settle, when the new chips have been laid out and count
            // towards the height.
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            save(&window->widget, QStringLiteral("compose-attachments-%1-%2").arg(QLatin1String(theme), sizeName(size)));

            // One size is enough for the sheet, and its file name carries no size, so further
            // sizes would overwrite the picture.
            if (size == kSizes[0]) {
                // The task waits for a choice in the sheet, so it is spawned; running it to its
                // end here would block before the picture.
                spawn(compose->restoreSavedDraft());
                settle();
                save(&window->widget, QStringLiteral("compose-restore-sheet-%1").arg(QLatin1String(theme)));
                // Closes the sheet before the window goes, so that the spawned task can end while
                // its page still exists.
                window->layers->topOverlay()->requestDismiss();
                settle();
            }
            window.reset();
            settle();
        }
    }
}

// Tab once round the compose screen, in a new message, a reply and a
// forward: a sheet of each control with the focus ring Tab gave it, and the
// whole window at the read-receipt switch and at the body; light and dark at
// the three sizes.
TEST_F(ComposeScreens, TabWalk)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("site-photo.jpg")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(48'000));
    file.close();
    const QList<UiPickedFile> files{{.path = file.fileName(), .name = QStringLiteral("site-photo.jpg"), .size = 48'000}};
    // The three requests are built once and opened again for each theme and size.
    const std::pair<const char*, MailComposeRequest> kinds[] = {
        {"new", MailComposeRequest{.account = account}},
        {"reply", reply(account)},
        {"forward", reply(account, MailComposeKind::forward)},
    };
    for (const auto& [theme, appearance] : kThemes) {
        KitTheme::instance().apply(appearance);
        // Sizes of this test's own, apart from kSizes: a wide window, a middle one and a narrow,
        // tall one.
        for (const QSize size : {QSize(1400, 900), QSize(960, 700), QSize(700, 900)}) {
            for (const auto& [kind, request] : kinds) {
                auto window = open(request, size, files);
                // An attachment and the opened Cc and Bcc fields add controls that a plain message
                // does not show, so the walk covers them too.
                runTask(window->page->controller()->pickAttachments());
                window->page->findChild<QAbstractButton*>(QStringLiteral("compose-cc-bcc"))->click();
                // Qt reports a focus widget only for the active window, and without activation the
                // walk would have nothing to start from.
                QApplication::setActiveWindow(&window->widget);
                settle();
                const QString name = QStringLiteral("compose-tab-walk-%1-%2-%3")
                                         .arg(QLatin1String(kind), QLatin1String(theme), sizeName(size));
                // Wherever the page put the focus on opening. The walk ends when Tab comes back
                // here, so it works whichever field that is.
                QWidget* start = QApplication::focusWidget();
                ASSERT_TRUE(start);
                QList<std::pair<QString, QImage>> crops;
                // The limit ends the walk if focus never returns to its start, for instance when
                // two controls pass it between them.
                for (int tabs = 0; tabs < 40; ++tabs) {
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                    settle();
                    QWidget* at = QApplication::focusWidget();
                    // The control's rectangle in window coordinates, with 10 pixels around it for
                    // the focus ring, cut at the window's edge. A control at 0,50 of 100x30
                    // becomes -10,40 of 120x50, and after cutting 0,40 of 110x50.
                    const QRect area = QRect(at->mapTo(&window->widget, QPoint(0, 0)), at->size())
                                           .adjusted(-10, -10, 10, 10)
                                           .intersected(window->widget.rect());
                    // The caption is the accessible name, so the sheet also shows what a screen
                    // reader would announce, and a control without a name stands out.
                    const QAccessibleInterface* node = QAccessible::queryAccessibleInterface(at);
                    // Tall controls such as the body are cut to their top 220 pixels to keep the
                    // sheet readable. The number is the position in the walk, starting at 1.
                    crops.append({QStringLiteral("%1. %2").arg(crops.size() + 1).arg(node->text(QAccessible::Name)),
                                  window->widget.grab(area).toImage().copy(0, 0, area.width(), std::min(area.height(), 220))});
                    if (at->objectName() == u"compose-request-read-receipt" || at->objectName() == u"compose-body")
                        save(&window->widget, name + QStringLiteral("-at-") + at->objectName());
                    // Checked after the crop is added, so the starting control is the last entry,
                    // pictured with the focus Tab gave it.
                    if (at == start)
                        break;
                }
                const QString path = screens::screensDir() + QLatin1Char('/') + name + QStringLiteral(".png");
                EXPECT_TRUE(screens::contactSheet(crops).save(path)) << path.toStdString();
                window.reset();
                settle();
            }
        }
    }
}

TEST_F(ComposeScreens, Sending)
{
    // A server that takes the connection and says nothing keeps the send under way.
    QTcpServer silent;
    // Port 0 lets the system choose a free port, which is read back below, so parallel runs do not
    // collide.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    CpanelMailServiceOptions options;
    // The short limits keep the test quick, but connecting and waiting for the greeting get a full
    // second, so that the page is still sending when its picture is taken.
    options.smtpLimits = quickSmtpLimits(std::chrono::milliseconds(300));
    options.smtpLimits.connect = std::chrono::milliseconds(1000);
    options.smtpLimits.greeting = std::chrono::milliseconds(1000);
    // The fixture's account is constant, so a changed copy of its fields points the send at the
    // local server.
    MailAccount::Fields fields = account.fields();
    fields.smtpHost = QStringLiteral("127.0.0.1");
    fields.useCustomServer = true;
    fields.customSmtpPort = silent.serverPort();
    for (const auto& [theme, appearance] : kThemes) {
        KitTheme::instance().apply(appearance);
        auto window = open(MailComposeRequest{.account = MailAccount(fields),
                                              .service = std::make_shared<CpanelMailService>(options),
                                              .draft = {.to = QStringLiteral("priya.shah@example.com"),
                                                        .subject = QStringLiteral("Lunch"),
                                                        .body = QStringLiteral("See you at noon!")}},
                           QSize(960, 640));
        ComposePageController* compose = window->page->controller();
        spawn(compose->send());
        // Checked straight after spawn, with no event processed in between: send has to mark the
        // state before it first waits.
        ASSERT_TRUE(compose->state().sending);
        settle();
        auto* scroll = window->page->findChild<QScrollArea*>(QStringLiteral("compose-scroll"));
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        save(&window->widget, QStringLiteral("compose-sending-%1").arg(QLatin1String(theme)));
        // The greeting limit ends the send with a failure. Waiting for that keeps the page alive
        // for as long as the task uses it.
        ASSERT_TRUE(testutil::waitUntil([compose] { return !compose->state().sending; }));
        window.reset();
        settle();
    }
}

// A send whose delivery could not be confirmed: its warning stays over the
// end of the page, and Tab brings "Send message" up above it.
TEST_F(ComposeScreens, DeliveryNotConfirmed)
{
    // Made from the exception itself, by the function that turns a failed send into its notice, so
    // no server is needed and the wording is the application's own.
    const UiSnackBar warning = mailSendFailureNotice(
        std::make_exception_ptr(MailDeliveryUncertainException(deliveryUncertainSentence())));
    for (const auto& [theme, appearance] : kThemes) {
        KitTheme::instance().apply(appearance);
        for (const QSize size : kSizes) {
            auto window = open(MailComposeRequest{.account = account,
                                                  .draft = {.to = QStringLiteral("priya.shah@example.com"),
                                                            .subject = QStringLiteral("Lunch"),
                                                            .body = QStringLiteral("See you at noon!")}},
                               size);
            // Key presses below go to the application's focus widget, which exists only in an
            // active window.
            QApplication::setActiveWindow(&window->widget);
            window->port.showSnackBar(warning);
            settle();
            // Focus starts on the control before the send button, so one real Tab press makes the
            // move that has to scroll the page.
            window->page->findChild<QWidget*>(QStringLiteral("compose-attach"))->setFocus(Qt::TabFocusReason);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            settle();
            save(&window->widget,
                 QStringLiteral("compose-delivery-not-confirmed-%1-%2").arg(QLatin1String(theme), sizeName(size)));
            window.reset();
            settle();
        }
    }
}

TEST_F(ComposeScreens, QuickReplyCard)
{
    // Only the sender and the subject are given; the card is pictured without a message text or a
    // time.
    const MailItem message(MailItem::Fields{.sender = QStringLiteral("Priya Shah"),
                                            .senderAddress = QStringLiteral("priya.shah@example.com"),
                                            .subject = QStringLiteral("Lunch on Thursday?")});
    for (const auto& [theme, appearance] : kThemes) {
        KitTheme::instance().apply(appearance);
        // The window is built by hand since the card sits on an ordinary page and needs no compose
        // page. The port is declared after the window and so is destroyed before it.
        QWidget window;
        auto* layers = new KitWindowLayers(&window);
        window.resize(720, 300);
        layers->resize(720, 300);
        auto* page = new KitPage;
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(24, 24, 24, 24);
        KitUiPort port(layers);
        // Created without a mail service, as nothing is sent here; the text is set through the
        // controller.
        auto* box = new InlineReplyBox(account, nullptr, message, {}, &port);
        column->addWidget(box);
        // Takes up the spare height, so the card keeps its natural size at the top of the page.
        column->addStretch();
        layers->pages()->setRoot(page);
        window.show();
        save(&window, QStringLiteral("quick-reply-empty-%1").arg(QLatin1String(theme)));
        // Two lines, so that the second picture also shows how the field holds more than one line.
        box->controller()->setReply(QStringLiteral("Thursday works for me.\nSee you at noon!"));
        save(&window, QStringLiteral("quick-reply-typed-%1").arg(QLatin1String(theme)));
    }
}
