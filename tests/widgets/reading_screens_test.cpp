/*
 * Renders the mail detail page for a set of sample messages and saves a PNG of each scene in a
 * light and a dark palette. The fixture sets up a loopback HTTPS server and an image fetcher whose
 * resolver sends every host name to it, so the pictures in the mails come from this process.
 * Helpers build the messages and wrap them as page arguments; `shoot` then opens a window, waits
 * until the bodies settle, runs an optional click, waits again and grabs the window. Server,
 * fetcher and UI port are shared by all scenes of a run, while each scene gets its own window and
 * page.
 */
#include "core/async.h"
#include "data/mail/html/mail_remote_images.h"
#include "tests/support/coro.h"
#include "tests/support/local_https_server.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/support/test_ca.h"
#include "tests/widgets/reading_test_support.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/mail_detail_page.h"
#include "widgets/mail_html_view.h"
#include "widgets/mail_message_body.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>

// Pictures of the reader for people to look at (not assertions): written only
// when QP_SCREENS_DIR names a folder, e.g. under Xvfb:
//   QP_SCREENS_DIR=build/screens xvfb-run -a build/tests/widgets_tests --gtest_filter='ReadingScreens.*'
namespace {

// Returns an encoded PNG rather than an image, because the bytes go straight into an HTTP reply.
// QImage starts with uninitialised memory, so the gradient has to fill the whole rectangle. The
// caption scales with the picture: a height of 420 gives 84 pixel letters, 240 gives 48.
QByteArray picture(int width, int height, QColor from, QColor to, const QString& caption)
{
    QImage image(width, height, QImage::Format_ARGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font;
    font.setPixelSize(height / 5);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, caption);
    // The painter has to let go of the image before it is encoded below.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Sender, address, subject and uid from the parameters overwrite whatever `f` holds for them; the
// other fields of `f` pass through, except that uidValidity is set to 1. An empty time is derived
// from the uid, so messages with rising uids also show rising times: uid 1 gives 9:11 AM and uid 6
// gives 9:16 AM. The uid has to stay below 50 for the minutes to remain valid.
MailItem mail(const QString& sender, const QString& address, const QString& subject, qint64 uid, MailItem::Fields f = {})
{
    f.sender = sender;
    f.senderAddress = address;
    f.subject = subject;
    f.uid = uid;
    f.uidValidity = 1;
    if (f.time.isEmpty())
        f.time = QStringLiteral("Tue, Mar 4 · 9:%1 AM").arg(10 + uid);
    return MailItem(f);
}

class ReadingScreens : public readingtest::ReadingTest {
protected:
    void SetUp() override
    {
        // The base class must run first: it sets the asset folder, applies the default theme and
        // turns transitions off, so a grab does not catch a page halfway through one.
        readingtest::ReadingTest::SetUp();
        dir = qEnvironmentVariable("QP_SCREENS_DIR");
        // Skipping here leaves SetUp at once and keeps the test body from running, so an ordinary
        // test run writes no files.
        if (dir.isEmpty())
            GTEST_SKIP() << "QP_SCREENS_DIR not set";
        QDir().mkpath(dir);
        server.setHandler([](const LocalHttpsRequest& request) {
            if (request.path() == "/hero.png")
                return LocalHttpsReply::text(picture(1200, 420, QColor(0x1D4ED8), QColor(0x9333EA), QStringLiteral("SPRING COLLECTION")));
            if (request.path() == "/shoes.png")
                return LocalHttpsReply::text(picture(360, 240, QColor(0xF97316), QColor(0xDC2626), QStringLiteral("Trail 2")));
            // Every path not matched above gets this picture; the newsletter's "/pack.png" relies
            // on that.
            return LocalHttpsReply::text(picture(360, 240, QColor(0x059669), QColor(0x0EA5E9), QStringLiteral("Daypack")));
        });
        MailRemoteImageOptions options;
        // The host name is ignored and loopback is returned, so the made-up host in `img` reaches
        // the local server. The port still comes from the URL.
        options.resolver = [](QString) -> QCoro::Task<QList<QHostAddress>> { co_return {QHostAddress::LocalHost}; };
        // Has to accept what the resolver above returns, which is a loopback address.
        options.addressAllowed = [](const QHostAddress& address) { return address.isLoopback(); };
        options.extraTrusted = {TestCa::shared().caCertificate()};
        images = std::make_shared<MailRemoteImageFetcher>(options);
    }

    QString img(const char* path) const
    {
        return QStringLiteral("https://cdn.quillet.example:%1%2").arg(server.port()).arg(QString::fromLatin1(path));
    }

    MailItem newsletter() const
    {
        // The three pictures fill %1 to %3 in a single pass. The "100%" widths survive because a
        // quote, not a digit, follows the percent sign; a digit there would turn it into a
        // placeholder.
        const QString html = QStringLiteral(
            "<table width=\"100%\" style=\"border-collapse:collapse\"><tr><td>"
            "<img src=\"%1\" alt=\"Spring collection\">"
            "<h1 style=\"color:#111827\">New season, new trails</h1>"
            "<p style=\"color:#374151;font-size:16px\">Hi Ann, our spring range has landed. Lighter shoes, roomier packs "
            "and jackets that shrug off April showers.</p>"
            "<table width=\"100%\"><tr><td style=\"padding:8px\"><img src=\"%2\" alt=\"Trail 2\"><p><b>Trail 2</b> "
            "from $89</p></td><td style=\"padding:8px\"><img src=\"%3\" alt=\"Daypack\"><p><b>Daypack 18</b> from $59</p>"
            "</td></tr></table>"
            "<p><a href=\"https://shop.example.com/spring?utm=mail\">Shop the collection</a> · "
            "<a href=\"https://shop.example.com/stores\">Find a store</a></p>"
            "<p style=\"color:#6b7280;font-size:12px\">You receive this because you joined Northwind Outdoor news. "
            "<a href=\"https://shop.example.com/unsubscribe\">Unsubscribe</a></p></td></tr></table>")
                                 .arg(img("/hero.png"), img("/shoes.png"), img("/pack.png"));
        return mail(QStringLiteral("Northwind Outdoor"), QStringLiteral("news@northwind.example.com"),
                    QStringLiteral("Spring is here: new trail gear inside"), 1,
                    {.body = QStringLiteral("New season, new trails. Shop the collection."),
                     .htmlBody = html,
                     .unread = true,
                     .listUnsubscribe = QStringLiteral("<https://shop.example.com/unsubscribe>")});
    }

    // Shows `arguments` as the top page of a window of `size` and writes the picture.
    void shoot(const QString& name, MailDetailPageArguments arguments, QSize size, bool dark,
               const std::function<void(MailDetailPage&)>& before = {})
    {
        // The theme is one shared instance, so it is switched before any widget of this scene is
        // built.
        MailAppearance appearance;
        appearance.palette = dark ? MailPalette::midnight : MailPalette::pearl;
        KitTheme::instance().apply(appearance);
        QWidget window;
        window.resize(size);
        auto* layers = new KitWindowLayers(&window);
        // No layout manages the layers inside the window, so they are given its size by hand.
        layers->resize(size);
        auto* root = new KitPage;
        layers->pages()->setRoot(root);
        // The services carry a plain pointer to the fixture's `ui`, which outlives the page
        // because the fixture outlives each call.
        MailReadingServices services{.ui = &ui, .images = images, .dataDir = QStringLiteral(QP_BUILT_DATA_DIR)};
        auto* page = new MailDetailPage(std::move(arguments), services);
        // `spawn` starts the push without waiting for its task, so the code below can go on to
        // show and grab the page.
        spawn(layers->pages()->push(page));
        window.show();
        QApplication::processEvents();
        // True once no body is still being formatted and each body that shows images has loaded
        // all of them. Bodies with images switched off do not wait for pictures. The list of
        // bodies is read anew on each call, so bodies that appear after a click are counted too.
        const auto settled = [&] {
            for (MailMessageBody* body : page->bodies()) {
                if (body->controller()->state().formatted == MailMessageBodyController::Formatted::running)
                    return false;
                for (const QUrl& url : body->htmlView()->imageUrls())
                    if (body->controller()->state().showImages && !body->htmlView()->imageLoaded(url))
                        return false;
            }
            return true;
        };
        testutil::waitUntil(settled);
        if (before) {
            // The click runs on a settled page and may start formatting or loading again, hence
            // the second wait before the grab.
            before(*page);
            testutil::waitUntil(settled);
        }
        // Lets layout and paint events that are still queued run before the picture is taken.
        for (int i = 0; i < 50; ++i)
            QApplication::processEvents();
        if (qEnvironmentVariableIsSet("QP_SCREENS_DEBUG"))
            for (MailMessageBody* body : page->bodies())
                qInfo() << name << body->htmlView()->isVisible() << body->htmlView()->geometry()
                        << body->htmlView()->toPlainText().left(80) << body->htmlView()->document()->size();
        // The scene "chat" in the light palette becomes "chat-light.png". Scene names must be
        // unique within a palette, or a later picture overwrites an earlier one.
        window.grab().save(dir + u'/' + name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")) + QStringLiteral(".png"));
        // The page is finished while its window still exists, and one more round of events lets
        // the work this queues run before the locals are destroyed.
        page->finish();
        QApplication::processEvents();
    }

    // The account address is also the sender address of the "sent" message and of the middle
    // message in the conversation, so those count as the account owner's own mail.
    MailDetailPageArguments arguments(MailItem item, QList<MailItem> conversation = {},
                                      MailLayout layout = MailLayout::comfortable) const
    {
        MailDetailPageArguments a;
        a.item = std::move(item);
        a.conversation = std::move(conversation);
        a.layout = layout;
        a.account = MailAccount(MailAccount::Fields{.email = QStringLiteral("ann@example.org")});
        return a;
    }

    QString dir;
    LocalHttpsServer server;
    ScriptedUiPort ui;
    // Declared after the server, so the fixture drops its reference to the fetcher before the
    // server is destroyed.
    std::shared_ptr<MailRemoteImageFetcher> images;
};

// Takes nine scenes per palette, 18 files in all.
TEST_F(ReadingScreens, Render)
{
    const QSize wide(1280, 720), medium(960, 640), narrow(420, 760);
    for (bool dark : {false, true}) {
        shoot(QStringLiteral("newsletter-1280"), arguments(newsletter()), wide, dark);
        shoot(QStringLiteral("newsletter-960"), arguments(newsletter()), medium, dark);
        shoot(QStringLiteral("newsletter-narrow"), arguments(newsletter()), narrow, dark);
        // The callbacks find their buttons by object name, so renaming one in the page means
        // renaming it here. The pictures are already loaded when this click hides them.
        shoot(QStringLiteral("newsletter-images-hidden"), arguments(newsletter()), medium, dark, [](MailDetailPage& page) {
            page.findChild<QPushButton*>(QStringLiteral("hide-email-images"))->click();
        });
        shoot(QStringLiteral("newsletter-light-paper"), arguments(newsletter()), medium, dark, [](MailDetailPage& page) {
            page.findChild<QPushButton*>(QStringLiteral("toggle-email-paper"))->click();
        });
        // A message without an HTML body whose text mixes a full URL, a bare www address, a mailto
        // link and a plain number, to show how each looks in the reader.
        const MailItem plain = mail(
            QStringLiteral("Sam Ortega"), QStringLiteral("sam@ortega.example.net"), QStringLiteral("Slides and the venue"), 2,
            {.body = QStringLiteral(
                 "Hi Ann,\n\nThe slides are at https://drive.example.com/d/8fK2/slides (view only) and the venue page "
                 "is www.harbourhall.example.org.\n\nIf anything is unclear, write to mailto:events@harbourhall.example.org "
                 "or call me.\n\nYour sign-in code for the booking page is 482913.\n\nSam")});
        shoot(QStringLiteral("plain-links"), arguments(plain), medium, dark);
        const MailItem sent = mail(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.org"),
                                   QStringLiteral("Invoice 2025-031"), 3,
                                   {.body = QStringLiteral("Hi Sam,\n\nplease find the invoice for March attached."),
                                    .mailboxPath = QStringLiteral("INBOX.Sent"),
                                    .readReceiptRequested = true});
        shoot(QStringLiteral("sent-notice"), arguments(sent), medium, dark);

        // Uids 4 to 6 give the times 9:14, 9:15 and 9:16 AM, so the conversation reads in order.
        // The newest message is the opened item and is also part of the list passed with it.
        const MailItem one = mail(QStringLiteral("Sam Ortega"), QStringLiteral("sam@ortega.example.net"),
                                  QStringLiteral("Friday dinner"), 4,
                                  {.body = QStringLiteral("Are we still on for Friday? I can book the table for 7.")});
        const MailItem two = mail(QStringLiteral("Ann Lee"), QStringLiteral("ann@example.org"), QStringLiteral("Re: Friday dinner"), 5,
                                  {.body = QStringLiteral("Yes! 7 works. Shall I bring Maya along?")});
        const MailItem three = mail(QStringLiteral("Sam Ortega"), QStringLiteral("sam@ortega.example.net"),
                                    QStringLiteral("Re: Friday dinner"), 6,
                                    {.body = QStringLiteral("Of course, the more the merrier. Table for three at Luca's, "
                                                            "see you there.\n\nSam")});
        // findChild returns a single match, so one card of the conversation is toggled, not all
        // three.
        shoot(QStringLiteral("conversation-of-three"), arguments(three, {one, two, three}), medium, dark,
              [](MailDetailPage& page) {
                  page.findChild<QAbstractButton*>(QStringLiteral("conversation-card-toggle"))->click();
              });
        // The same three messages again, this time in the other layout, so the two pictures can be
        // compared.
        shoot(QStringLiteral("chat"), arguments(three, {one, two, three}, MailLayout::zizeVava), medium, dark);
    }
    // The last scene leaves the midnight palette in the shared theme; this puts the default back
    // for tests that run later in the same process.
    KitTheme::instance().apply(MailAppearance{});
}

}  // namespace
