/*
 * Drives the message screen against a recorded home screen, a scripted UI port and a fake
 * clipboard and printer, and prints through real Qt printers to PDF files. FakeHome supplies the
 * arguments a screen is built from, and its callbacks record what comes back: actions, moves and
 * sent messages. Controller tests call handleAction() and compare those records with the notices
 * shown. Widget tests build a page or a chip, let events run where layout matters, and check
 * labels, geometry and menu entries. The printing tests read the written PDFs back with the
 * poppler tools or compare their bytes.
 */
#include "core/errors.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "tests/support/coro.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/support/small_disk.h"
#include "tests/widgets/reading_test_support.h"
#include "ui/kit_ui_port.h"
#include "tests/support/kit_page_window.h"
#include "ui/kit_widgets.h"
#include "ui/snack_bar_host.h"
#include "widgets/choose_mail_pdf_style.h"
#include "ui/window_layers.h"
#include "widgets/mail_detail_page.h"
#include "widgets/mail_floating_actions.h"
#include "widgets/mail_sent_status_notice.h"
#include "widgets/mail_verification_code_chip.h"
#include "widgets/qt_mail_printer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

using readingtest::FakeClipboard;
using readingtest::FakePrinter;
using readingtest::pdfText;

// The sender, address, subject, time, uid and uidValidity set here override anything in extra. The
// body and the To list are filled in only when extra leaves them empty, so a test can supply its
// own.
MailItem message(const QString& sender, const QString& address, const QString& subject, qint64 uid,
                 MailItem::Fields extra = {})
{
    MailItem::Fields fields = extra;
    fields.sender = sender;
    fields.senderAddress = address;
    fields.subject = subject;
    if (fields.body.isEmpty())
        fields.body = QStringLiteral("Hello,\nthe plan for Friday stands.");
    fields.time = QStringLiteral("Mar 3, 2025 9:15 AM");
    fields.uid = uid;
    fields.uidValidity = 1;
    if (fields.toAddresses.isEmpty())
        fields.toAddresses = {QStringLiteral("me@example.org")};
    return MailItem(fields);
}

// The home screen's side of the screen, recorded.
struct FakeHome {
    QStringList actions;
    QList<MailFolder> moves;
    int sent = 0;
    // Three answers are possible: true closes the screen, while false and no value both leave it
    // open.
    std::optional<bool> deleteAnswer = true;
    // Makes onMove throw, but only after the folder has been recorded, so failed attempts count in
    // moves as well.
    bool moveFails = false;

    // The callbacks stored here capture this object, so it has to stay in place for as long as a
    // screen built from the arguments may call them.
    MailDetailPageArguments arguments(MailItem item, QList<MailItem> conversation = {},
                                      MailLayout layout = MailLayout::comfortable)
    {
        MailDetailPageArguments a;
        a.item = std::move(item);
        a.conversation = std::move(conversation);
        a.layout = layout;
        a.account = MailAccount(MailAccount::Fields{.email = QStringLiteral("Me@example.org")});
        a.folders = {{.displayName = QStringLiteral("Inbox"), .path = QStringLiteral("INBOX")},
                     {.displayName = QStringLiteral("Work"), .path = QStringLiteral("INBOX.Work")},
                     {.displayName = QStringLiteral("Archive"), .path = QStringLiteral("INBOX.Archive")}};
        // The action is taken by value, so the coroutine holds its own copy and does not depend on
        // the caller's string.
        a.onAction = [this](QString action) -> QCoro::Task<std::optional<bool>> {
            actions << action;
            co_return action == u"delete" ? deleteAnswer : std::optional<bool>(true);
        };
        a.onMove = [this](MailFolder folder) -> QCoro::Task<void> {
            moves << folder;
            // Thrown inside the coroutine, the exception reaches whoever awaits the move, which is
            // how the screen learns of the failure.
            if (moveFails)
                throw MailConnectionException(QStringLiteral("This message changed on the server."));
            co_return;
        };
        a.onSent = [this]() -> QCoro::Task<void> {
            ++sent;
            co_return;
        };
        return a;
    }
};

class Detail : public readingtest::ReadingTest {
protected:
    // Each call builds a new set of services around the same fakes, so a test can change one
    // member, such as ui or dataDir, without affecting other screens.
    MailReadingServices services()
    {
        return MailReadingServices{.ui = &ui, .clipboard = clipboard, .printer = printer,
                                   .dataDir = QStringLiteral(QP_BUILT_DATA_DIR)};
    }
    // Counts close requests in the fixture's counter, which adds up over all controllers a test
    // makes. The connection has no context object and ends with the controller, so the controller
    // must go before the fixture does.
    std::unique_ptr<MailDetailController> controller(MailDetailPageArguments arguments)
    {
        auto made = std::make_unique<MailDetailController>(std::move(arguments), services());
        QObject::connect(made.get(), &MailDetailController::closeRequested, [this] { ++closes; });
        return made;
    }

    ScriptedUiPort ui;
    FakeHome home;
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
    int closes = 0;
};

TEST_F(Detail, MailboxActionsGoToTheHomeScreen)
{
    const MailItem item = message(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"), QStringLiteral("Plans"), 5);
    auto screen = controller(home.arguments(item));
    // The home screen answers true to all six of these, yet the screen stays open: a true answer
    // closes it only for delete.
    for (const char* action : {"read", "unread", "star", "archive", "spam", "not_spam"})
        runTask(screen->handleAction(QString::fromLatin1(action)));
    EXPECT_EQ(closes, 0);
    // Refused, then unanswered, then accepted. The counter moves only on the third delete.
    home.deleteAnswer = false;
    runTask(screen->handleAction(QStringLiteral("delete")));
    EXPECT_EQ(closes, 0);
    home.deleteAnswer = std::nullopt;
    runTask(screen->handleAction(QStringLiteral("delete")));
    EXPECT_EQ(closes, 0);
    home.deleteAnswer = true;
    runTask(screen->handleAction(QStringLiteral("delete")));
    EXPECT_EQ(closes, 1);
    // The names reach the home screen unchanged and in order, and the two deletes that did not go
    // through are in the list too.
    EXPECT_EQ(home.actions, (QStringList{QStringLiteral("read"), QStringLiteral("unread"), QStringLiteral("star"),
                                         QStringLiteral("archive"), QStringLiteral("spam"), QStringLiteral("not_spam"),
                                         QStringLiteral("delete"), QStringLiteral("delete"), QStringLiteral("delete")}));
    // The screen asks no question of its own before a delete; it passes the action on and goes by
    // the answer.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::confirm), 0);
}

TEST_F(Detail, MoveSheetLeavesOutTheOwnFolder)
{
    // The message lies in INBOX.Work, one of the three folders in the arguments, so two should be
    // left to offer.
    const MailItem item = message(QStringLiteral("Ann"), QStringLiteral("ann@example.com"), QStringLiteral("Plans"), 5,
                                  {.mailboxPath = QStringLiteral("INBOX.Work")});
    auto screen = controller(home.arguments(item));
    // Dismissed: nothing moves.
    runTask(screen->handleAction(QStringLiteral("move")));
    ASSERT_EQ(ui.count(ScriptedUiPort::Kind::folder), 1);
    QStringList offered;
    for (const UiFolderChoice& folder : ui.callsOf(ScriptedUiPort::Kind::folder)[0].folders)
        offered << folder.path;
    EXPECT_EQ(offered, (QStringList{QStringLiteral("INBOX"), QStringLiteral("INBOX.Archive")}));
    EXPECT_TRUE(home.moves.isEmpty());
    // A failure keeps the screen with the friendly text.
    home.moveFails = true;
    // Queues one answer for the next folder sheet; the earlier sheet had none and so counted as
    // dismissed.
    ui.answerFolder(QStringLiteral("INBOX.Archive"));
    runTask(screen->handleAction(QStringLiteral("move")));
    EXPECT_EQ(closes, 0);
    // The text is a fixed lead-in followed by the exception's own message. As the list holds
    // nothing else, the dismissed sheet showed no notice.
    EXPECT_EQ(ui.snackBarTexts(),
              QStringList{QStringLiteral("Could not move message: This message changed on the server.")});
    home.moveFails = false;
    ui.answerFolder(QStringLiteral("INBOX"));
    runTask(screen->handleAction(QStringLiteral("move")));
    // The failed move to the archive was recorded before it threw, and the dismissed sheet added
    // nothing, so the successful move is entry 1.
    ASSERT_EQ(home.moves.size(), 2);
    // The sheet returns only a path; the home screen receives the full folder record that belongs
    // to it.
    EXPECT_EQ(home.moves[1].displayName, QStringLiteral("Inbox"));
    EXPECT_EQ(closes, 1);
}

TEST_F(Detail, RepliesOpenComposeWithTheSharedTemplate)
{
    const MailItem item = message(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"), QStringLiteral("RE: Plans"), 5,
                                  {.messageId = QStringLiteral("<m1@example.com>"),
                                   .ccAddresses = {QStringLiteral("carol@example.net")}});
    auto screen = controller(home.arguments(item));
    // Answers are used in the order the pages open, so these three lines must match the order of
    // the calls below.
    ui.answerPage(MailDetailController::composePage, true);   // the reply is sent
    ui.answerPage(MailDetailController::composePage, false);  // the forward is not
    ui.answerPage(MailDetailController::composePage, true);   // reply all is sent
    screen->reply();
    screen->forward();
    runTask(screen->handleAction(QStringLiteral("reply_all")));
    // reply() and forward() only start their work and give nothing to wait on, so the test waits
    // until all three pages have been asked for.
    ASSERT_TRUE(testutil::waitUntil([&] { return ui.count(ScriptedUiPort::Kind::page) == 3; }));
    const QList<ScriptedUiPort::Call> pages = ui.callsOf(ScriptedUiPort::Kind::page);
    // The cast throws if a page was opened with any other argument type, so a wrong request fails
    // the test here.
    const auto requestOf = [&](int i) { return std::any_cast<MailComposeRequest>(pages[i].view.arguments); };
    EXPECT_EQ(requestOf(0).draft, buildMailComposeTemplate(item, MailComposeKind::reply));
    // The subject already begins with "RE:", so no second prefix is added and its capitals stay as
    // they were.
    EXPECT_EQ(requestOf(0).draft.subject, QStringLiteral("RE: Plans"));
    EXPECT_EQ(requestOf(1).draft, buildMailComposeTemplate(item, MailComposeKind::forward));
    EXPECT_EQ(requestOf(2).draft.to, QStringLiteral("ann@example.com"));
    EXPECT_EQ(requestOf(2).draft.cc, QStringLiteral("carol@example.net"));
    EXPECT_EQ(requestOf(2).account.email(), QStringLiteral("Me@example.org"));
    // Three pages opened, but only the two that returned true count as sent; the abandoned forward
    // does not.
    EXPECT_EQ(home.sent, 2);

    // Sent only to oneself: no one is left to answer.
    const MailItem own = message(QStringLiteral("Me"), QStringLiteral("me@example.org"), QStringLiteral("Note"), 6);
    auto self = controller(home.arguments(own));
    runTask(self->handleAction(QStringLiteral("reply_all")));
    // Still the three pages from before: the empty recipient list is caught before compose opens.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::page), 3);
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Enter at least one To recipient."));
}

TEST_F(Detail, WithoutAComposePageNothingHappens)
{
    // The window's own port: "compose" is not registered in this build.
    QWidget window;
    window.resize(800, 600);
    auto* layers = new KitWindowLayers(&window);
    layers->resize(800, 600);
    KitUiPort kit(layers);
    MailReadingServices reading = services();
    // Only the UI port is replaced; the clipboard, printer and data directory stay the fixture's.
    reading.ui = &kit;
    MailDetailController screen(home.arguments(message(QStringLiteral("Ann"), QStringLiteral("ann@example.com"),
                                                       QStringLiteral("Plans"), 5)),
                                reading);
    screen.reply();
    runTask(screen.replyAll());
    // Gives anything still queued a chance to run, so that a page opened late would be seen by the
    // checks below.
    QApplication::processEvents();
    EXPECT_EQ(home.sent, 0);
    EXPECT_EQ(layers->topOverlay(), nullptr);
}

TEST_F(Detail, PrintAndSaveAsPdf)
{
    auto store = std::make_shared<MemorySecureStore>();
    // A new store means the events counted below come from this test alone. It is taken out again
    // at the end.
    MailDiagnostics::setStore(store);
    const MailItem item = message(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"),
                                  QStringLiteral("Quarterly figures"), 5,
                                  {.body = QStringLiteral("Revenue rose by eleven percent.")});
    auto screen = controller(home.arguments(item));

    // Dismissed chooser, cancelled picker: nothing shown.
    runTask(screen->handleAction(QStringLiteral("save_pdf")));
    // The style is chosen this time and the save picker is cancelled, so the flow stops one step
    // later than before.
    ui.answerChoice(mailPdfStyleName(MailPdfStyle::compact));
    ui.answerSaveFile(std::nullopt);
    runTask(screen->handleAction(QStringLiteral("save_pdf")));
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());

    ui.answerChoice(mailPdfStyleName(MailPdfStyle::classic));
    ui.answerSaveFile(QStringLiteral("/tmp/chosen.pdf"));
    runTask(screen->handleAction(QStringLiteral("save_pdf")));
    const QList<ScriptedUiPort::Call> saves = ui.callsOf(ScriptedUiPort::Kind::saveFile);
    // Three saves were requested but only two reached the picker, because the dismissed style
    // chooser ended the first. The completed one is therefore entry 1.
    ASSERT_EQ(saves.size(), 2);
    // The suggested name is a fixed prefix and the subject with its space turned into a hyphen.
    EXPECT_EQ(saves[1].saveFile.suggestedName, QStringLiteral("Quillet-Pro-Quarterly-figures.pdf"));
    EXPECT_TRUE(pdfText(saves[1].saveFile.bytes).contains(QStringLiteral("Revenue rose by eleven percent.")));
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Email PDF saved.")});

    ui.answerChoice(mailPdfStyleName(MailPdfStyle::letterhead));
    runTask(screen->handleAction(QStringLiteral("print")));
    ASSERT_EQ(printer->printed.size(), 1);
    EXPECT_TRUE(pdfText(printer->printed[0]).contains(QStringLiteral("Quarterly figures")));
    // Nothing has been recorded so far, so neither cancelled nor successful runs leave this event.
    // From here each failure adds one.
    EXPECT_EQ(runTask(MailDiagnostics::exportLocal()).count(QStringLiteral("mail_print_pdf")), 0);

    // Output that could not be written (a full disk under "Print to File"): the same notice and event.
    printer->fails = true;
    ui.answerChoice(mailPdfStyleName(MailPdfStyle::classic));
    runTask(screen->handleAction(QStringLiteral("print")));
    // Cleared before the next case, so that the second failure can only come from the missing data
    // directory.
    printer->fails = false;
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Could not print or save this email. Try again."));
    EXPECT_EQ(runTask(MailDiagnostics::exportLocal()).count(QStringLiteral("mail_print_pdf")), 1);

    // A PDF that cannot be built: the notice and the diagnostics event.
    MailReadingServices broken = services();
    // Building the PDF needs files from the data directory, so a path that does not exist makes it
    // fail before there is anything to print.
    broken.dataDir = QStringLiteral("/nonexistent");
    MailDetailController failing(home.arguments(item), broken);
    ui.answerChoice(mailPdfStyleName(MailPdfStyle::classic));
    runTask(failing.handleAction(QStringLiteral("print")));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Could not print or save this email. Try again."));
    EXPECT_EQ(runTask(MailDiagnostics::exportLocal()).count(QStringLiteral("mail_print_pdf")), 2);
    MailDiagnostics::setStore(nullptr);
}

// What a poppler tool says of a PDF file.
QString popplerSays(const QString& tool, const QStringList& arguments)
{
    QProcess process;
    process.start(tool, arguments);
    // Waits up to 30 seconds. A tool that cannot be started leaves the output empty, so the
    // callers' checks on text or page counts fail instead of passing by accident.
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Finds the "Pages:" line of pdfinfo and reads the number after those six characters, so "Pages:
// 9" gives 9. It returns 0 when there is no such line, as for an unreadable file.
int pdfPages(const QString& path)
{
    for (const QString& line : popplerSays(QStringLiteral("pdfinfo"), {path}).split(u'\n'))
        if (line.startsWith(u"Pages:"))
            return line.mid(6).trimmed().toInt();
    return 0;
}

// Builds a real document whose length is set by the number of identical lines, which can be
// counted again in the extracted text.
MailPrintDocument printDocument(int lines)
{
    return runTask(buildMailPrintDocument(
        message(QStringLiteral("Ann"), QStringLiteral("ann@example.com"), QStringLiteral("Printed subject"), 1,
                {.body = QStringLiteral("Searchable line\n").repeated(lines)}),
        MailPdfStyle::classic, QStringLiteral(QP_BUILT_DATA_DIR)));
}

// A printer gets the pages as text in the document's own font, not as
// pictures of them; its PDF output is what Qt hands a CUPS queue.
TEST(QtMailPrinter, APrinterGetsThePagesAsText)
{
    QTemporaryDir dir;
    const MailPrintDocument document = printDocument(400);
    const QString source = dir.filePath(QStringLiteral("source.pdf"));
    {
        // The inner block closes the file, and so flushes it, before pdfinfo opens it by name.
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(document.pdf());
    }
    struct Paper {
        QPageSize::PageSizeId size;
        QPageLayout::Orientation orientation;
        bool fullPage;
    };
    // The papers differ in size, orientation and margins. Whatever the sheet, each page of the
    // document has to come out as one page.
    for (const Paper paper : {Paper{QPageSize::A4, QPageLayout::Portrait, false},
                              Paper{QPageSize::Letter, QPageLayout::Portrait, true},
                              Paper{QPageSize::A5, QPageLayout::Landscape, false}}) {
        SCOPED_TRACE(QPageSize::name(paper.size).toStdString());
        const QString out = dir.filePath(QStringLiteral("printed-%1.pdf").arg(int(paper.size)));
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(out);
        printer.setPageSize(QPageSize(paper.size));
        printer.setPageOrientation(paper.orientation);
        printer.setFullPage(paper.fullPage);
        document.paint(printer);
        // Guards the next check: with a one-page source, equal page counts would say nothing about
        // page breaks.
        EXPECT_GT(pdfPages(source), 1);
        EXPECT_EQ(pdfPages(out), pdfPages(source));
        const QString text = popplerSays(QStringLiteral("pdftotext"), {out, QStringLiteral("-")});
        EXPECT_TRUE(text.contains(QStringLiteral("Printed subject")));
        // An exact count, so a line lost or printed twice at a page break would show.
        EXPECT_EQ(text.count(QStringLiteral("Searchable line")), 400);
        EXPECT_TRUE(popplerSays(QStringLiteral("pdffonts"), {out}).contains(QStringLiteral("Inter")));
        // The header line of the list and its rule: no picture at all.
        EXPECT_EQ(popplerSays(QStringLiteral("pdfimages"), {QStringLiteral("-list"), out}).trimmed().count(u'\n'), 1);
    }
    // A document with nothing in it refuses to paint and does not quietly produce an empty page.
    EXPECT_THROW(MailPrintDocument().paint(*std::make_unique<QPrinter>()), StateError);
}

// "Print to File" writes the document itself, whole or not at all: a disk
// with 8 KB free neither ends up with a cut-off PDF nor says nothing.
TEST(QtMailPrinter, PrintToFileIsWrittenWholeOrFails)
{
    QP_REQUIRE_SMALL_DISK();
    const MailPrintDocument document = printDocument(2000);
    // Makes sure the document is more than twice the 8192 bytes left free below, so it cannot fit
    // there.
    ASSERT_GT(document.pdf().size(), 16384);
    SmallDisk disk(256 * 1024);
    const QString path = disk.filePath(QStringLiteral("print.pdf"));
    const auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setOutputFileName(path);
    runTask(printMailDocument(printer, document));
    // Equal bytes show that the file is the document itself and not a repainting of it by Qt's PDF
    // output.
    EXPECT_EQ(SmallDisk::fileBytes(path), document.pdf());

    const QString earlier = disk.filePath(QStringLiteral("earlier.pdf"));
    const QString fresh = disk.filePath(QStringLiteral("fresh.pdf"));
    // Written while there is still room, because leaveFree() then fills the disk down to 8192
    // bytes.
    SmallDisk::putFile(earlier, QByteArrayLiteral("earlier print"));
    disk.leaveFree(8192);
    // One target already exists and one does not. A failed print must leave the first with its old
    // content and the second absent.
    for (const QString& target : {earlier, fresh}) {
        printer->setOutputFileName(target);
        EXPECT_THROW(runTask(printMailDocument(printer, document)), StateError);
    }
    EXPECT_EQ(SmallDisk::fileBytes(earlier), QByteArrayLiteral("earlier print"));
    EXPECT_EQ(SmallDisk::fileBytes(fresh), std::nullopt);

    printer->setOutputFileName(QString());
    // Clearing the file name switches QPrinter back to its native format, so PDF has to be set
    // again to reach the case of a PDF printer without a file name.
    printer->setOutputFormat(QPrinter::PdfFormat);
    EXPECT_THROW(runTask(printMailDocument(printer, document)), StateError);
}

TEST_F(Detail, ScreenLayoutTitlesCardsAndBubbles)
{
    const MailItem first = message(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"), QStringLiteral("Plans"), 1);
    const MailItem second = message(QStringLiteral("Me"), QStringLiteral("me@example.org"), QStringLiteral("Re: Plans"), 2);
    // The name is a single space, which stands for a sender without a usable name.
    const MailItem third = message(QStringLiteral(" "), QStringLiteral("bob@example.net"), QStringLiteral("Re: Plans"), 3);
    {
        MailDetailPage page(home.arguments(first), services());
        EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("message-detail-title"))->text(), QStringLiteral("Message"));
        EXPECT_EQ(page.findChildren<QWidget*>(QStringLiteral("conversation-card")).size(), 0);
        EXPECT_NE(page.findChild<QWidget*>(QStringLiteral("message-detail-sender-address")), nullptr);
    }
    {
        MailDetailPage page(home.arguments(third, {first, second, third}), services());
        EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("message-detail-title"))->text(),
                  QStringLiteral("Conversation (3)"));
        // Three messages but two cards: the opened message is shown in full and gets no card of
        // its own.
        EXPECT_EQ(page.findChildren<QWidget*>(QStringLiteral("conversation-card")).size(), 2);
        EXPECT_NE(page.findChild<QWidget*>(QStringLiteral("message-detail-divider")), nullptr);
        EXPECT_EQ(page.bodies().size(), 1);  // cards open on demand
        // The menu follows the record as opened.
        QStringList labels;
        for (QAction* action : page.actions()->moreMenu()->actions())
            labels << action->text();
        EXPECT_EQ(labels.first(), QStringLiteral("Reply all"));
        // The record was made without the unread flag, so it counts as read and the menu offers
        // the opposite.
        EXPECT_TRUE(labels.contains(QStringLiteral("Mark as unread")));
    }
    {
        // The same conversation in the bubble layout, where the sender line and the divider are
        // left out.
        MailDetailPage page(home.arguments(third, {first, second, third}, MailLayout::zizeVava), services());
        page.resize(900, 700);
        page.show();
        // Lets the layout run, so that the positions and widths measured below are real.
        QApplication::processEvents();
        EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("message-detail-sender")), nullptr);
        EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("message-detail-divider")), nullptr);
        const auto own = page.findChildren<MailChatBubbleFrame*>(QStringLiteral("chat-bubble-own"));
        const auto others = page.findChildren<MailChatBubbleFrame*>(QStringLiteral("chat-bubble-other"));
        ASSERT_EQ(own.size(), 1);
        ASSERT_EQ(others.size(), 2);
        const int middle = page.width() / 2;
        // The user's own bubble is tested by its right edge and the others by their left edge,
        // which shows the side each one leans to without fixing exact positions.
        EXPECT_GT(own[0]->mapTo(&page, QPoint(own[0]->width(), 0)).x(), middle);
        EXPECT_LT(others[0]->mapTo(&page, QPoint(0, 0)).x(), middle);
        EXPECT_LE(own[0]->width(), MailChatBubbleFrame::maxWidth);
    }
    {
        // A name equal to the address shows no address line; a blank name shows "?".
        MailDetailPage same(home.arguments(message(QStringLiteral("ANN@example.com"), QStringLiteral("ann@example.com"),
                                                   QStringLiteral("x"), 9)),
                            services());
        EXPECT_EQ(same.findChild<QWidget*>(QStringLiteral("message-detail-sender-address")), nullptr);
    }
}

// A notice while the screen is open sits above its floating bar at every
// window size, so a press on Reply, Forward, Delete or More reaches the button.
TEST_F(Detail, SnackBarsSitAboveTheFloatingBar)
{
    const MailItem item = message(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"), QStringLiteral("Plans"), 5);
    for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(800, 640), QSize(420, 760), QSize(340, 600)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        KitPageWindow window(size);
        auto* page = new MailDetailPage(home.arguments(item), services());
        // The push is spawned and not awaited, because the page stays open until finish() is
        // called at the end of the round.
        spawn(window.layers->pages()->push(page));
        window.window.show();
        QApplication::processEvents();
        KitSnackBarHost* bars = window.layers->snackBars();
        // A short text, one with an action button and no timeout, and one long enough to wrap in
        // the narrow windows, so the bar is tried at different heights.
        const QList<KitSnackBar> notices{
            {.text = QStringLiteral("Marked as read.")},
            {.text = QStringLiteral("Message sent."), .duration = std::chrono::milliseconds(0),
             .actionLabel = QStringLiteral("View Sent")},
            {.text = QStringLiteral("Could not move message: The connection to the mail server was lost. Check the "
                                    "connection and try again.")},
        };
        for (const KitSnackBar& notice : notices) {
            bars->show(notice);
            QApplication::processEvents();
            ASSERT_TRUE(bars->isVisible());
            const QRect bar = bars->geometry();
            MailFloatingActions* actions = page->actions();
            // The floating bar is mapped into the coordinates of the window layers so that its top
            // can be compared with the notice's rectangle.
            const QRect floating(actions->mapTo(window.layers, QPoint(0, 0)), actions->size());
            EXPECT_LT(bar.bottom(), floating.top()) << notice.text.toStdString();
            EXPECT_TRUE(window.layers->rect().contains(bar));
            for (const char* name : {"message-floating-reply", "message-floating-forward", "message-floating-delete",
                                     "message-floating-more"}) {
                auto* button = page->findChild<QWidget*>(QString::fromLatin1(name));
                const QPoint centre = button->mapTo(window.layers, button->rect().center());
                // childAt() returns the innermost widget at that point, so a child of the button
                // counts as a hit, while a notice or an invisible host lying on top would not.
                QWidget* hit = window.layers->childAt(centre);
                EXPECT_TRUE(hit == button || button->isAncestorOf(hit)) << name;
            }
            // Taken down by hand, since the second notice has no timeout, so the next one is
            // measured on its own.
            bars->removeCurrent();
        }
        page->finish();
        QApplication::processEvents();
    }
}

// The menu offers what fits the message as it is now: once the home screen
// marked it read (or a star was added here), not as it was opened.
TEST_F(Detail, TheMenuFollowsTheMessageAsItIsNow)
{
    const MailItem opened = message(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"), QStringLiteral("Plans"), 5,
                                    {.unread = true});
    MailItem now = opened;
    MailDetailPageArguments arguments = home.arguments(opened);
    // The page asks this callback for the present state of the message. It captures now by
    // reference, so assigning to now is all it takes to change what the page sees.
    arguments.current = [&now] { return now; };
    KitPageWindow window(QSize(960, 640));
    auto* page = new MailDetailPage(arguments, services());
    spawn(window.layers->pages()->push(page));
    window.window.show();
    QApplication::processEvents();
    const auto labels = [page] {
        // The menu is read after being opened each time, because its entries are settled on
        // opening, and then hidden so it can be opened again.
        page->actions()->openMoreMenu();
        QStringList shown;
        for (QAction* action : page->actions()->moreMenu()->actions())
            shown << action->text();
        page->actions()->moreMenu()->hide();
        return shown;
    };
    EXPECT_TRUE(labels().contains(QStringLiteral("Mark as read")));
    // The copy is starred and read, as the entries checked below show, while the record the page
    // was opened with stays unread.
    now = now.copyWith(true, false);
    QStringList after = labels();
    EXPECT_TRUE(after.contains(QStringLiteral("Mark as unread"))) << after.join(u',').toStdString();
    EXPECT_FALSE(after.contains(QStringLiteral("Mark as read")));
    EXPECT_TRUE(after.contains(QStringLiteral("Remove star")));
    // A choice runs the entry now shown.
    page->actions()->openMoreMenu();
    // actions() returns a copy of the list, so a trigger that changes the menu does not disturb
    // this loop.
    for (QAction* action : page->actions()->moreMenu()->actions())
        if (action->text() == u"Mark as unread")
            action->trigger();
    // The entry's work runs as a coroutine, so the action may reach the home screen only after
    // trigger() has returned.
    ASSERT_TRUE(testutil::waitUntil([&] { return !home.actions.isEmpty(); }));
    EXPECT_EQ(home.actions, QStringList{QStringLiteral("unread")});
    page->finish();
    QApplication::processEvents();
}

TEST_F(Detail, CodeChipCopiesAndTheSentNoticeExplains)
{
    {
        // The holder matters: a widget without a parent counts as hidden until it is shown,
        // whereas a child does so only after hiding itself.
        QWidget holder;
        MailVerificationCodeChip none(QStringLiteral("Lunch"), QStringLiteral("See you at noon."), services(), &holder);
        EXPECT_TRUE(none.isHidden());
        EXPECT_EQ(none.button(), nullptr);
    }
    MailVerificationCodeChip chip(QStringLiteral("Your sign-in code"), QStringLiteral("Use 804211 to sign in."),
                                  services());
    ASSERT_NE(chip.button(), nullptr);
    EXPECT_EQ(chip.button()->objectName(), QStringLiteral("copy-mail-verification-code"));
    EXPECT_EQ(chip.button()->text(), QStringLiteral("Copy code \u00B7 804211"));
    chip.button()->click();
    // The notice follows the copy, so once it is up the clipboard text can be checked as well.
    ASSERT_TRUE(testutil::waitUntil([&] { return !ui.snackBarTexts().isEmpty(); }));
    EXPECT_EQ(clipboard->texts, QStringList{QStringLiteral("804211")});
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Verification code copied")});
    // Gone before the clipboard finished: copied all the same, and no notice.
    clipboard->hold = true;
    auto* late = new MailVerificationCodeChip(QStringLiteral("OTP"), QStringLiteral("OTP: 771234"), services());
    late->copy();
    delete late;
    clipboard->gate.complete();
    ASSERT_TRUE(testutil::waitUntil([&] { return clipboard->texts.size() == 2; }));
    // Lets a late notice appear if there is one; the count stays at the one from the first chip.
    QApplication::processEvents();
    EXPECT_EQ(ui.snackBarTexts().size(), 1);

    struct Case {
        const char* path;
        bool receipt;
        const char* text;  // null: no notice
    };
    // The folder decides first and the receipt flag only chooses the wording. "INBOX.Sent" and
    // "Sent Items" count as sent folders, "Sent Mail" does not, so starting with "Sent" is not
    // enough, and a requested receipt alone brings up no notice in INBOX.
    const Case cases[] = {
        {"INBOX.Sent", false, "Delivery and reading are not confirmed by this Sent folder copy."},
        {"Sent Items", true, "Read receipt requested. Delivery and reading are not yet confirmed."},
        {"Sent Mail", false, nullptr},
        {"INBOX", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QWidget holder;  // a child is hidden only when it hides itself
        MailSentStatusNotice notice(MailItem(MailItem::Fields{.mailboxPath = QString::fromUtf8(c.path),
                                                              .readReceiptRequested = c.receipt}),
                                    &holder);
        auto* text = notice.findChild<QLabel*>(QStringLiteral("sent-delivery-status-text"));
        // The notice's own answer and its real visibility are checked separately, so that they
        // cannot drift apart.
        EXPECT_EQ(notice.shown(), c.text != nullptr);
        EXPECT_EQ(!notice.isHidden(), c.text != nullptr);
        if (c.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text(), QString::fromUtf8(c.text));
            EXPECT_NE(notice.findChild<QWidget*>(QStringLiteral("sent-delivery-status-notice")), nullptr);
        }
    }
}

TEST_F(Detail, PrintStyleChooser)
{
    QWidget window;
    window.resize(800, 600);
    auto* layers = new KitWindowLayers(&window);
    layers->resize(800, 600);
    window.show();
    KitUiPort kit(layers);
    // Starts with a real style so that the empty result after dismissal must have been written by
    // the chooser.
    std::optional<MailPdfStyle> chosen = MailPdfStyle::classic;
    bool done = false;
    // A coroutine lambda keeps its captures in the lambda object and not in the coroutine, so ask
    // is a named local that outlives both spawned runs.
    auto ask = [&]() -> QCoro::Task<void> {
        chosen = co_await chooseMailPdfStyle(kit);
        done = true;
    };
    spawn(ask());
    ASSERT_TRUE(testutil::waitUntil([&] { return layers->topOverlay() != nullptr; }));
    QStringList rows;
    for (const char* name : {"print-style-classic", "print-style-compact", "print-style-letterhead"}) {
        auto* row = layers->findChild<QAbstractButton*>(QString::fromLatin1(name));
        ASSERT_NE(row, nullptr) << name;
        rows << row->text();
    }
    // The letterhead style is labelled "Professional", so labels and style names cannot be used
    // for one another.
    EXPECT_EQ(rows, (QStringList{QStringLiteral("Classic email"), QStringLiteral("Compact"), QStringLiteral("Professional")}));
    layers->topOverlay()->requestDismiss();
    ASSERT_TRUE(testutil::waitUntil([&] { return done; }));
    EXPECT_EQ(chosen, std::nullopt);
    // Waits until the dismissed sheet is really gone; otherwise the second run could find the old
    // overlay and click a row nobody listens to.
    ASSERT_TRUE(testutil::waitUntil([&] { return layers->findChildren<KitOverlay*>().isEmpty(); }));
    done = false;
    spawn(ask());
    ASSERT_TRUE(testutil::waitUntil([&] { return layers->topOverlay() != nullptr; }));
    layers->topOverlay()->findChild<QAbstractButton*>(QStringLiteral("print-style-letterhead"))->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return done; }));
    EXPECT_EQ(chosen, MailPdfStyle::letterhead);
}

}  // namespace
