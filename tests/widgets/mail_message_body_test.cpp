#include "data/mail/html/mail_remote_images.h"
#include "tests/support/coro.h"
#include "tests/support/local_https_server.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/support/test_ca.h"
#include "tests/widgets/reading_test_support.h"
#include "ui/kit_completion.h"
#include "widgets/mail_html_view.h"
#include "widgets/mail_link_text.h"
#include "widgets/mail_message_body.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QMimeData>
#include <QPushButton>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>

namespace {

using readingtest::FakeLauncher;
using Formatted = MailMessageBodyController::Formatted;

// Encodes a filled image in memory. The fill is needed because a new QImage holds undefined
// pixels.
QByteArray pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::darkMagenta);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Each test gets its own server, launcher and record of lookups. The services point into these
// members, so bodies must not outlive the fixture; the tests keep them as locals, which go first.
class MessageBody : public readingtest::ReadingTest {
protected:
    MailReadingServices services()
    {
        MailRemoteImageOptions options;
        // Every host name resolves to this machine, so the addresses in the mail reach the local
        // server, and each name asked for is noted.
        options.resolver = [this](QString host) -> QCoro::Task<QList<QHostAddress>> {
            lookups << host;
            co_return QList<QHostAddress>{QHostAddress::LocalHost};
        };
        // Loopback has to be allowed here because the resolver gives nothing else.
        options.addressAllowed = [](const QHostAddress& address) { return address.isLoopback(); };
        // The local server's certificate comes from the test authority, which has to be trusted
        // for the TLS handshake to succeed.
        options.extraTrusted = {TestCa::shared().caCertificate()};
        return MailReadingServices{.ui = &ui,
                                   .openLink = launcher.port(),
                                   .images = std::make_shared<MailRemoteImageFetcher>(options)};
    }
    // The port is part of the address because the local server's port is known only at run time.
    QString image(const QString& path) const
    {
        return QStringLiteral("https://img.quillet.example:%1%2").arg(server.port()).arg(path);
    }
    // Settled means no longer running, whatever the result. A body without HTML counts too, so
    // tests check afterwards which state was reached.
    static bool formattedSettled(const MailMessageBody& body)
    {
        return body.controller()->state().formatted != Formatted::running;
    }

    LocalHttpsServer server;
    ScriptedUiPort ui;
    FakeLauncher launcher;
    // Host names in the order they were asked for. An unchanged length shows that a step started
    // no new lookup.
    QStringList lookups;
};

TEST_F(MessageBody, FetchesOnlyTheKeptImagesAndNothingWhileHidden)
{
    // Three paths, three outcomes: a redirect, a body of 64 MiB sent without a declared length,
    // and for any other path a good picture.
    server.setHandler([](const LocalHttpsRequest& request) {
        if (request.path() == "/moved.png")
            return LocalHttpsReply::redirect("https://img.quillet.example/elsewhere.png");
        if (request.path() == "/huge.png")
            // Far more than loopback's socket buffers hold, so the cut is seen as a close.
            return LocalHttpsReply::unsized(64 << 20);
        return LocalHttpsReply::text(pngOf(600, 200)).header("Content-Type", "image/png");
    });
    // Seven images, of which three are to be kept. The plain HTTP address, the local file, the
    // inline data and the bare IP address must be gone before anything is fetched.
    const QString html = QStringLiteral("<p>Spring sale</p><img src=\"%1\" alt=\"Banner\"><img src=\"%2\"><img src=\"%3\">"
                                        "<img src=\"http://img.quillet.example/plain.png\"><img src=\"file:///etc/hosts\">"
                                        "<img src=\"data:image/png;base64,iVBORw0KGgo=\"><img src=\"https://127.0.0.1/ip.png\">")
                             .arg(image(QStringLiteral("/banner.png")), image(QStringLiteral("/moved.png")),
                                  image(QStringLiteral("/huge.png")));
    QWidget window;
    window.resize(700, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* body = new MailMessageBody(QStringLiteral("Spring sale"), html, services());
    layout->addWidget(body);
    window.show();
    ASSERT_TRUE(testutil::waitUntil([&] { return formattedSettled(*body); }));
    EXPECT_EQ(body->controller()->state().formatted, Formatted::ready);
    EXPECT_EQ(body->htmlView()->imageUrls().size(), 3);
    bool settled = false;
    QObject::connect(body->htmlView(), &MailHtmlView::imagesSettled, [&] { settled = true; });
    // The signal comes when no image is pending, failed ones included, so the refused redirect and
    // the cut download are decided by then too.
    ASSERT_TRUE(testutil::waitUntil([&] { return settled; }));
    QStringList paths;
    for (const LocalHttpsRequest& request : server.requests())
        paths << QString::fromUtf8(request.path());
    // The images may be requested in any order, so the paths are sorted before they are compared.
    paths.sort();
    EXPECT_EQ(paths, (QStringList{QStringLiteral("/banner.png"), QStringLiteral("/huge.png"), QStringLiteral("/moved.png")}));
    EXPECT_TRUE(body->htmlView()->imageLoaded(QUrl(image(QStringLiteral("/banner.png")))));
    EXPECT_FALSE(body->htmlView()->imageLoaded(QUrl(image(QStringLiteral("/moved.png")))));
    EXPECT_FALSE(body->htmlView()->imageLoaded(QUrl(image(QStringLiteral("/huge.png")))));
    // The body over the cap was cut, not read to its end.
    for (int i = 0; i < server.requests().size(); ++i)
        if (server.requests()[i].path() == "/huge.png") {
            // Deliveries are matched to requests by index, and an entry may appear later than its
            // request. The wait therefore checks the list's size before it reads the entry.
            ASSERT_TRUE(runTask(server.waitUntil([&] { return server.deliveries().size() > i && server.deliveries()[i].peerClosed; })));
            EXPECT_LT(server.deliveries()[i].bodyBytesSent, 64 << 20);
        }
    // The 600-pixel banner is narrowed to the text's width.
    EXPECT_LE(body->htmlView()->document()->size().width(), body->htmlView()->viewport()->width() + 1);

    auto* hide = body->findChild<QPushButton*>(QStringLiteral("hide-email-images"));
    ASSERT_NE(hide, nullptr);
    // Both counts are taken before the click, so that what hiding causes can be told from what
    // loading the images caused.
    const qsizetype looked = lookups.size();
    const int runs = body->controller()->state().sanitizations;
    hide->click();
    // The new run has started by the time click returns. The wait below therefore can't be
    // satisfied by the result of the old run.
    EXPECT_EQ(body->controller()->state().sanitizations, runs + 1);
    ASSERT_TRUE(testutil::waitUntil([&] { return formattedSettled(*body); }));
    EXPECT_FALSE(body->controller()->state().showImages);
    EXPECT_TRUE(body->htmlView()->imageUrls().isEmpty());
    // With images hidden, the alternative text takes the picture's place, so the reader still
    // learns what was there.
    EXPECT_TRUE(body->htmlView()->toPlainText().contains(QStringLiteral("[Image: Banner]")));
    EXPECT_EQ(lookups.size(), looked);
    EXPECT_NE(body->findChild<QPushButton*>(QStringLiteral("show-email-images")), nullptr);
    // Still the three requests from the first showing: hiding sanitises again but fetches nothing.
    EXPECT_EQ(server.requests().size(), 3);
}

TEST_F(MessageBody, LinkTapsGoThroughThePolicy)
{
    MailMessageBody body(QStringLiteral("See www.example.com."),
                         QStringLiteral("<p><a href=\"https://example.com/offer\">Offer</a></p>"), services());
    body.show();
    ASSERT_TRUE(testutil::waitUntil([&] { return formattedSettled(body); }));
    // Emits the view's own signal instead of clicking at a position, so the test does not depend
    // on where the link is drawn. The three addresses are one that may open, one without TLS and
    // one that names a program.
    Q_EMIT body.htmlView()->anchorClicked(QUrl(QStringLiteral("https://example.com/offer")));
    Q_EMIT body.htmlView()->anchorClicked(QUrl(QStringLiteral("http://example.com/insecure")));
    Q_EMIT body.htmlView()->anchorClicked(QUrl(QStringLiteral("https://example.com/setup.exe")));
    // Each refused link gives one message, so the second message shows that both refusals are
    // done. Just the first address may have reached the launcher.
    ASSERT_TRUE(testutil::waitUntil([&] { return ui.snackBarTexts().size() == 2; }));
    ASSERT_EQ(launcher.opened.size(), 1);
    EXPECT_EQ(launcher.opened[0].toString(), QStringLiteral("https://example.com/offer"));
    EXPECT_EQ(ui.snackBarTexts(),
              (QStringList{QStringLiteral("Could not open this link."), QStringLiteral("Could not open this link.")}));
}

TEST_F(MessageBody, SeveralViewsInOneColumnTakeTheirContentsHeight)
{
    QScrollArea area;
    area.resize(520, 400);
    area.setWidgetResizable(true);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    QList<MailMessageBody*> bodies;
    // A short HTML body, one without HTML that falls back to plain text, and a long one. This way
    // both kinds of view are measured in the same column.
    const QStringList htmls = {QStringLiteral("<p>One line.</p>"), QString(),
                               QStringLiteral("<p>%1</p>").arg(QStringLiteral("Long newsletter text. ").repeated(200))};
    for (const QString& html : htmls) {
        auto* body = new MailMessageBody(QStringLiteral("Plain text of the message\nwith a second line."), html,
                                         services());
        layout->addWidget(body);
        bodies << body;
    }
    layout->addStretch(1);
    area.setWidget(column);
    area.show();
    // The middle body has no HTML to wait for.
    ASSERT_TRUE(testutil::waitUntil([&] { return formattedSettled(*bodies[0]) && formattedSettled(*bodies[2]); }));
    QApplication::processEvents();
    for (MailMessageBody* body : bodies) {
        if (body->htmlView()->isVisible()) {
            MailHtmlView* shown = body->htmlView();
            // The document's height can be a fraction and the widget's can't, so it is rounded up:
            // 100.2 would need 101 pixels. Rounding down would leave something to scroll.
            EXPECT_EQ(shown->height(), int(std::ceil(shown->document()->size().height())));
            EXPECT_EQ(shown->verticalScrollBar()->maximum(), 0);
        } else {
            EXPECT_EQ(body->plainView()->height(), body->plainView()->contentHeight());
        }
    }
    EXPECT_GT(bodies[2]->htmlView()->height(), 3 * bodies[0]->htmlView()->height());
    // QRect's bottom is the last row inside, y + height - 1, so a body that starts right below the
    // one before passes.
    EXPECT_GE(bodies[1]->y(), bodies[0]->geometry().bottom());
    EXPECT_GE(bodies[2]->y(), bodies[1]->geometry().bottom());
    // The column is as tall as the three together: nothing is cut or scrolled inside them.
    EXPECT_GE(column->height(), bodies[2]->geometry().bottom());
}

TEST_F(MessageBody, SwitchesAndWhatIsShown)
{
    // Both counters are shared by all bodies in this test, because the sanitiser below captures
    // them by reference.
    int runs = 0;
    QList<bool> imageFlags;
    // Stands in for the real sanitiser and is steered by words in the HTML: "broken" makes it
    // fail, "empty" gives nothing back, and other HTML passes unchanged. The text is taken by
    // value because a coroutine may outlive its caller's argument.
    auto sanitizer = [&](QString html, bool images) -> QCoro::Task<QString> {
        ++runs;
        imageFlags << images;
        // Thrown inside a coroutine, this is kept in the task and comes out where the task is
        // awaited, as a real failure would.
        if (html.contains(u"broken"))
            throw std::runtime_error("HTML too complex");
        co_return html.contains(u"empty") ? QString() : html;
    };
    struct Case {
        const char* name;
        QString text;
        QString html;
        bool switches;
        Formatted formatted;
        QString plainShown;  // empty: the plain view is hidden
    };
    // HTML of white space counts as no HTML, so there are no switches and no notice. HTML that
    // fails or comes back empty is different: the switches stay, a notice appears and the plain
    // text is shown instead. Spaces alone are a real text and do not bring up the "no readable
    // text" line.
    const Case cases[] = {
        {"no HTML", QStringLiteral("Hello"), QString(), false, Formatted::none, QStringLiteral("Hello")},
        {"HTML of white space", QStringLiteral("Hello"), QStringLiteral(" \n "), false, Formatted::none,
         QStringLiteral("Hello")},
        {"empty plain body", QString(), QString(), false, Formatted::none,
         QStringLiteral("This message has no readable text content.")},
        {"spaces stay spaces", QStringLiteral("   "), QString(), false, Formatted::none, QStringLiteral("   ")},
        {"sanitises to nothing", QStringLiteral("Hello"), QStringLiteral("<p>empty</p>"), true, Formatted::unavailable,
         QStringLiteral("Hello")},
        {"sanitiser fails", QStringLiteral("Hello"), QStringLiteral("<p>broken</p>"), true, Formatted::unavailable,
         QStringLiteral("Hello")},
        {"formatted", QStringLiteral("Hello"), QStringLiteral("<p>Hi</p>"), true, Formatted::ready, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailMessageBody body(c.text, c.html, services(), nullptr, sanitizer);
        body.show();
        ASSERT_TRUE(testutil::waitUntil([&] { return formattedSettled(body); }));
        // Lets pending layout and visibility changes take effect, since isVisible is checked next.
        QApplication::processEvents();
        EXPECT_EQ(body.controller()->state().formatted, c.formatted);
        // isVisible is also false for a child of a hidden window, which is why the body has to be
        // shown first.
        EXPECT_EQ(body.findChild<QPushButton*>(QStringLiteral("toggle-email-paper"))->isVisible(), c.switches);
        EXPECT_EQ(body.findChild<QWidget*>(QStringLiteral("email-images-note"))->isVisible(), c.switches);
        EXPECT_EQ(body.findChild<QWidget*>(QStringLiteral("email-formatted-unavailable"))->isVisible(),
                  c.formatted == Formatted::unavailable);
        EXPECT_EQ(body.plainView()->isVisible(), !c.plainShown.isEmpty());
        if (!c.plainShown.isEmpty())
            EXPECT_EQ(body.plainView()->toPlainText(), c.plainShown);
    }

    // Images are shown from the first run; hiding sanitises again without them.
    runs = 0;
    // The cases above ran the same sanitiser, so its record is cleared before runs are counted.
    imageFlags.clear();
    MailMessageBody body(QStringLiteral("Hi"), QStringLiteral("<p>Hi</p>"), services(), nullptr, sanitizer);
    body.show();
    ASSERT_TRUE(testutil::waitUntil([&] { return formattedSettled(body); }));
    EXPECT_EQ(imageFlags, QList<bool>{true});
    EXPECT_EQ(body.findChild<QLabel*>(QStringLiteral("email-images-note"))->text(),
              QStringLiteral("Showing images can tell the sender when this email is opened."));
    // Changes what the sanitiser is asked for, so a second run is needed, now with the flag false.
    body.controller()->setShowImages(false);
    ASSERT_TRUE(testutil::waitUntil([&] { return formattedSettled(body); }));
    EXPECT_EQ(imageFlags, (QList<bool>{true, false}));
    // Light paper and plain text only rebuild the view.
    body.controller()->toggleLightPaper();
    // Light paper is in force as long as the formatted text is shown. After the switch to plain
    // text it no longer is: the box takes its usual paper and the paper button goes.
    EXPECT_TRUE(body.controller()->state().lightPaperInForce());
    EXPECT_EQ(body.boxStyle().paper, kLightPaper);
    body.controller()->togglePlainText();
    EXPECT_FALSE(body.controller()->state().lightPaperInForce());
    EXPECT_FALSE(body.findChild<QPushButton*>(QStringLiteral("toggle-email-paper"))->isVisible());
    EXPECT_NE(body.boxStyle().paper, kLightPaper);
    // Still the first run and the one for hiding images; neither toggle adds to them.
    EXPECT_EQ(runs, 2);
    // A new plain text keeps the switches; a different HTML body starts again.
    body.setMessage(QStringLiteral("Hi again"), QStringLiteral("<p>Hi</p>"));
    EXPECT_TRUE(body.controller()->state().showPlainText);
    EXPECT_EQ(runs, 2);
    // Different HTML puts the switches back to their defaults, images shown included, and starts
    // run 3 before setMessage returns.
    body.setMessage(QStringLiteral("Hi again"), QStringLiteral("<p>Other</p>"));
    EXPECT_FALSE(body.controller()->state().showPlainText);
    EXPECT_FALSE(body.controller()->state().lightPaper);
    EXPECT_TRUE(body.controller()->state().showImages);
    EXPECT_EQ(runs, 3);
}

TEST(MailBodyBoxStyle, LayoutsMarginsAndFonts)
{
    // A radius of 20 is set here on purpose: the original layout has to give 0 all the same.
    MailCustomStyle original;
    original.readerLayout = MailReaderLayout::original;
    original.radius = 20;
    MailCustomStyle spacious;
    spacious.readerLayout = MailReaderLayout::spacious;
    spacious.bodyFontFamily = mailFontFamily(MailFont::lora);
    MailCustomStyle unknownFont;
    unknownFont.readerLayout = MailReaderLayout::focused;
    // A family that does not exist must fall back to the font of the appearance, which the cases
    // set to Inter.
    unknownFont.bodyFontFamily = QStringLiteral("No Such Family");
    struct Case {
        const char* name;
        MailCustomStyle style;
        int windowWidth;
        int margin;
        double radius;
        bool border;
        MailFont font;
    };
    // The margin depends on both layout and window width. Spacious gives 32 at 1280 but 14 at 599,
    // while focused gives 24 at 600, which already counts as wide.
    const Case cases[] = {
        {"original: nothing around it", original, 1280, 0, 0, false, MailFont::inter},
        {"spacious on a wide window", spacious, 1280, 32, 18, true, MailFont::lora},
        {"spacious on a narrow window", spacious, 599, 14, 18, true, MailFont::lora},
        {"focused at 600", unknownFont, 600, 24, 18, true, MailFont::inter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailAppearance appearance;
        appearance.font = MailFont::inter;
        appearance.custom = c.style;
        // The second argument asks for light paper. Here it is false, so paper and ink come from
        // the custom style.
        const MailBodyBoxStyle box = mailBodyBoxStyle(appearance, false, c.windowWidth, MailPlatform::linux);
        EXPECT_EQ(box.margin, c.margin);
        EXPECT_EQ(box.radius, c.radius);
        EXPECT_EQ(box.border, c.border);
        EXPECT_EQ(box.fontFamily, mailFontFamilyForPlatform(c.font, MailPlatform::linux));
        EXPECT_EQ(box.paper, c.style.readerBackground);
        EXPECT_EQ(box.ink, c.style.readerInk());
    }
    // With light paper asked for, its fixed paper and ink replace those of the style.
    const MailBodyBoxStyle light = mailBodyBoxStyle(MailAppearance{}, true, 800, MailPlatform::linux);
    EXPECT_EQ(light.paper, kLightPaper);
    EXPECT_EQ(light.ink, kLightPaperInk);
}

TEST_F(MessageBody, LinkTextChipsFindOnceAndCopyTheirAddresses)
{
    QStringList opened;
    // Three kinds of link: a web address followed by a full stop, a mail address, and a mailto
    // with a subject but no recipient. The last has nothing to name it, so its chip reads "Open
    // link".
    MailLinkText text(QStringLiteral("Docs at https://docs.example.com/guide. Mail mailto:help@example.com or "
                                     "mailto:?subject=x now."),
                      {}, [&](QString uri) { opened << uri; });
    EXPECT_EQ(text.searches(), 0);  // looked for when first shown
    text.show();
    // A text this short is searched while it is being shown, so the chips can be checked without
    // waiting.
    EXPECT_EQ(text.searches(), 1);
    EXPECT_EQ(text.chipLabels(), (QStringList{QStringLiteral("docs.example.com"), QStringLiteral("help@example.com"),
                                              QStringLiteral("Open link")}));
    EXPECT_FALSE(text.toPlainText().contains(u"https://"));
    // Opening hands over the full address, not the shorter label on the chip.
    text.activateChip(0);
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://docs.example.com/guide")});
    // A new style changes how the text is laid out but not where its links are, so no new search
    // is made.
    text.setTextStyle({QStringLiteral("sans-serif"), 20, 1.4, Qt::black, Qt::blue});
    EXPECT_EQ(text.searches(), 1);
    text.selectAll();
    text.copy();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Docs at https://docs.example.com/guide. Mail mailto:help@example.com or "
                             "mailto:?subject=x now."));
    // Assistive technology reads the text as shown, and the selection.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&text);
    ASSERT_TRUE(accessible && accessible->textInterface());
    QAccessibleTextInterface* readable = accessible->textInterface();
    // Positions for assistive technology count in the shown text, where a chip is one character,
    // and not in the text that is copied.
    EXPECT_EQ(readable->characterCount(), text.toPlainText().size());
    EXPECT_EQ(readable->text(0, 8), QStringLiteral("Docs at "));
    EXPECT_EQ(readable->selectionCount(), 1);
    EXPECT_FALSE(readable->characterRect(0).isEmpty());
    // Replaces the first selection, number 0, by the range from 0 up to but not including 4. The
    // view itself must follow.
    readable->setSelection(0, 0, 4);
    EXPECT_EQ(text.selectedText(), QStringLiteral("Docs"));

    text.setText(QStringLiteral("Only www.example.org here"));
    // The view is visible, so a new text is searched at once.
    EXPECT_EQ(text.searches(), 2);
    EXPECT_EQ(text.chipLabels(), QStringList{QStringLiteral("www.example.org")});
}

// A body past the in-place size: its links are looked for on a worker, and
// the text is shown once they are known, chips in place, never as raw links.
TEST_F(MessageBody, LongTextsAreSearchedOffTheWindowsThread)
{
    // The address contains one open bracket, so it may take one closing bracket. The thousands
    // that follow belong to the text, and the link has to end at "a_(b)".
    QString text = QStringLiteral("Start (https://start.example.com/a_(b)");
    // The brackets alone are as many as may be prepared in place; with the words around them the
    // text is over that size.
    text += QString(MailLinkText::preparedInPlaceUpTo, u')');
    text += QStringLiteral(" end www.end.example.org.");
    MailLinkText view(text, {}, {});
    view.resize(600, 200);
    EXPECT_EQ(view.searches(), 0);  // nothing is done while hidden
    view.show();
    // Counts searches begun, not finished: one is under way while the view is still empty.
    EXPECT_EQ(view.searches(), 1);
    EXPECT_FALSE(view.linksShown());
    EXPECT_TRUE(view.toPlainText().isEmpty());
    ASSERT_TRUE(testutil::waitUntil([&] { return view.linksShown(); }));
    EXPECT_EQ(view.chipLabels(), (QStringList{QStringLiteral("start.example.com"), QStringLiteral("www.end.example.org")}));
    EXPECT_EQ(view.matches().value(0).uri, QStringLiteral("https://start.example.com/a_(b)"));
    EXPECT_FALSE(view.toPlainText().contains(u"https://"));
    // The second address is one object character, and the full stop behind it stays text.
    EXPECT_TRUE(view.toPlainText().endsWith(QStringLiteral(" end \ufffc.")));
    EXPECT_EQ(view.searches(), 1);
    // A run of thousands of brackets wraps over many lines, and copies whole.
    EXPECT_GT(view.height(), 10 * view.fontMetrics().height());
    view.selectAll();
    EXPECT_EQ(view.selectedText(), QString(text).replace(QStringLiteral(" www."), QStringLiteral(" https://www.")));
}

// A search that comes back after the text changed, or after the view went,
// is dropped; the view shows the text it holds now. One search runs at a
// time: the next text waits for it.
TEST_F(MessageBody, LateSearchesAreDropped)
{
    // Spaces alone bring both texts over the in-place size, so each search goes through the finder
    // and can be held back.
    const QString padding(MailLinkText::preparedInPlaceUpTo, u' ');
    const QString first = QStringLiteral("https://first.example.com") + padding;
    const QString second = QStringLiteral("https://second.example.com") + padding;
    QList<std::shared_ptr<KitCompletion>> held;
    QStringList searched;
    // Each search stops at its own gate until the test opens it, so the test decides the order of
    // events. After the wait it uses just its own copy of the text and no capture, so it can
    // resume after the view is gone.
    const MailLinkText::LinkFinder finder = [&](QString text) -> QCoro::Task<QList<MailLinkMatch>> {
        auto gate = std::make_shared<KitCompletion>();
        held.append(gate);
        searched.append(text.left(26));
        co_await gate->wait();
        co_return findMailLinks(text);
    };
    auto view = std::make_unique<MailLinkText>(first, MailLinkTextStyle{}, [](QString) {});
    // Set before show, because showing starts the first search.
    view->setLinkFinder(finder);
    view->show();
    ASSERT_TRUE(testutil::waitUntil([&] { return held.size() == 1; }));
    // The first search is still held, so the new text has to wait. Its search appears in the list
    // once the first gate opens.
    view->setText(second);
    held[0]->complete();
    ASSERT_TRUE(testutil::waitUntil([&] { return held.size() == 2; }));
    EXPECT_FALSE(view->linksShown());
    EXPECT_TRUE(view->toPlainText().isEmpty());  // the first text is never shown
    held[1]->complete();
    ASSERT_TRUE(testutil::waitUntil([&] { return view->linksShown(); }));
    EXPECT_EQ(view->chipLabels(), QStringList{QStringLiteral("second.example.com")});

    view->setText(first);
    // Makes sure a search is really waiting at its gate when the view is destroyed in the next
    // step.
    ASSERT_TRUE(testutil::waitUntil([&] { return held.size() == 3; }));
    view.reset();
    // The search now resumes with no view to report to. Its result has to be dropped without
    // touching the destroyed view, and no further search may start.
    held[2]->complete();
    QApplication::processEvents();
    EXPECT_EQ(searched.size(), 3);
}

}  // namespace

namespace {

TEST_F(MessageBody, LocalAndInlineResourcesAreNeverLoaded)
{
    // Straight into the view, past the sanitiser: still nothing local is read.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("local.png"));
    // The file really exists and is 400 pixels high, so if it were loaded, the document's height
    // would show it.
    QImage(400, 400, QImage::Format_ARGB32).save(file);
    MailHtmlView view(services().images);
    view.resize(500, 300);
    // The same file is given as a file address and as a bare path, next to a resource and an
    // inline picture. Images are switched on, so their absence is not due to that switch.
    view.setSanitizedHtml(QStringLiteral("<p>a</p><img src=\"file://%1\"><img src=\"%1\"><img src=\"qrc:/x.png\">"
                                         "<img src=\"data:image/png;base64,%2\"><p>b</p>")
                              .arg(file, QString::fromLatin1(pngOf(400, 400).toBase64())),
                          true);
    view.show();
    QApplication::processEvents();
    EXPECT_TRUE(view.imageUrls().isEmpty());
    // Two short paragraphs stay well below 200 pixels; a single one of the 400-pixel pictures
    // would go over.
    EXPECT_LT(view.document()->size().height(), 200);
    EXPECT_TRUE(lookups.isEmpty());
}

TEST_F(MessageBody, ChipMenuCopiesTheLinkItself)
{
    MailLinkText text(QStringLiteral("https://docs.example.com/guide"), {}, {});
    text.resize(400, 100);
    text.show();
    QApplication::processEvents();
    // The text is nothing but the link, so a point 8 pixels from the left at half height falls on
    // its chip. The next check confirms this before the menu is opened there.
    const QPoint onChip(8, text.height() / 2);
    ASSERT_EQ(text.anchorAt(onChip), QStringLiteral("chip:0"));
    // The event carries the position twice, in the widget's coordinates to find the chip and in
    // the screen's to place the menu.
    QContextMenuEvent event(QContextMenuEvent::Mouse, onChip, text.mapToGlobal(onChip));
    QApplication::sendEvent(&text, &event);
    QMenu* menu = nullptr;
    // The menu is a window of its own and not looked up through the view, so all top-level widgets
    // are searched until a visible menu turns up.
    ASSERT_TRUE(testutil::waitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if ((menu = qobject_cast<QMenu*>(widget)) && menu->isVisible())
                return true;
        return false;
    }));
    QAction* copyLink = nullptr;
    // The text of an action may contain an ampersand that marks its shortcut letter, so it is
    // removed before comparing.
    for (QAction* action : menu->actions())
        if (action->text().remove(u'&') == u"Copy Link Location")
            copyLink = action;
    ASSERT_NE(copyLink, nullptr);
    copyLink->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://docs.example.com/guide"));
    // Closed by hand, since triggering the action from code does not close the menu.
    menu->close();
}

}  // namespace

namespace {

// The colour the text `word` is drawn in: its own, else the reading ink.
QColor inkOf(MailHtmlView& view, const QColor& ink, const QString& word)
{
    // A word that is not in the document gives an invalid colour, which differs from any colour a
    // test expects.
    QTextCursor found = view.document()->find(word);
    if (found.isNull())
        return {};
    QTextCursor inside(view.document());
    // A cursor's format is that of the character before it. One step into the word gives its first
    // letter; at the start it would be the character in front.
    inside.setPosition(found.selectionStart() + 1);
    const QTextCharFormat format = inside.charFormat();
    // A format without a colour of its own would return a default brush, so the property is
    // checked first and the reading ink is used instead.
    return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : ink;
}

TEST(MailHtmlViewColours, TextUnreadableOnItsBackgroundTakesAReadableInk)
{
    MailHtmlView view(nullptr);
    const QColor darkPaper(0x10, 0x18, 0x28), lightInk(0xE6, 0xEA, 0xF2);
    // Dark paper with light ink, so both the near-black text and the white cell in the message
    // clash with the reading style.
    view.setReadingStyle({QStringLiteral("sans-serif"), 16, 1.6, lightInk, QColor(0x8A, 0xB4, 0xF8), darkPaper});
    view.setSanitizedHtml(QStringLiteral("<p style=\"color:#111111\">darkword</p>"
                                         "<table><tr><td style=\"background-color:#ffffff\">"
                                         "<span style=\"color:#222222\">cellword</span> plainword</td></tr></table>"
                                         "<p style=\"color:#ff8800\">orangeword</p><p>inkword</p>"),
                          false);
    // Compares the drawn colour with the background it stands on and asks for a contrast of at
    // least 3.
    const auto readable = [&](const QString& word, const QColor& on) {
        return mailContrast(inkOf(view, lightInk, word).rgba(), on.rgba()) >= 3.0;
    };
    EXPECT_TRUE(readable(QStringLiteral("darkword"), darkPaper));
    EXPECT_EQ(inkOf(view, lightInk, QStringLiteral("cellword")), QColor(0x22, 0x22, 0x22));  // fine on its white cell
    EXPECT_TRUE(readable(QStringLiteral("plainword"), Qt::white));  // the light ink would vanish on white
    // Orange can be read on the dark paper, so the message's own colour is left alone.
    EXPECT_EQ(inkOf(view, lightInk, QStringLiteral("orangeword")), QColor(0xff, 0x88, 0x00));
    EXPECT_EQ(inkOf(view, lightInk, QStringLiteral("inkword")), lightInk);
    // On light paper the message's own colour comes back.
    const QColor lightPaper(0xFF, 0xFE, 0xFB), darkInk(0x17, 0x20, 0x33);
    // The dark word got another ink on the dark paper. Now its exact #111111 has to return, so the
    // view must not lose the message's colour when it replaces it.
    view.setReadingStyle({QStringLiteral("sans-serif"), 16, 1.6, darkInk, QColor(0x1a, 0x4f, 0xd6), lightPaper});
    EXPECT_EQ(inkOf(view, darkInk, QStringLiteral("darkword")), QColor(0x11, 0x11, 0x11));
    EXPECT_EQ(inkOf(view, darkInk, QStringLiteral("plainword")), darkInk);
}

// Filled while hidden, the message is laid out when it is shown, at the width
// it is shown at; then again at each new width and style, never left unlaid.
TEST(MailHtmlViewLayout, LaidOutAtTheWidthItIsShownAt)
{
    const QString longText = QStringLiteral("<p>%1</p>").arg(QStringLiteral("Words of a long paragraph. ").repeated(60));
    const MailHtmlViewStyle style{QStringLiteral("sans-serif"), 16, 1.6, Qt::black, Qt::blue, Qt::white};
    QWidget window;
    window.resize(600, 400);
    auto* layout = new QVBoxLayout(&window);
    auto* view = new MailHtmlView(nullptr, &window);
    layout->addWidget(view);
    layout->addStretch(1);
    // Three things must agree after pending events have run: the page is as wide as the viewport,
    // the text does not stick out, and the widget is as high as the text, rounded up.
    const auto laidOutAtItsWidth = [&] {
        QApplication::processEvents();
        return view->document()->pageSize().width() == view->viewport()->width()
               && view->document()->size().width() <= view->viewport()->width()
               && view->height() == int(std::ceil(view->document()->size().height()));
    };
    // Style and text are both set before the window is shown, so the final width is not yet known
    // at this point.
    view->setReadingStyle(style);
    view->setSanitizedHtml(longText, false);
    window.show();
    EXPECT_TRUE(laidOutAtItsWidth());
    const int wide = view->height();
    // Higher than three times the font size of 16, so the paragraph really wraps and a change of
    // width will show in the height.
    EXPECT_GT(wide, 3 * 16);

    // Half the width needs more lines, so the view must grow.
    window.resize(300, 400);
    EXPECT_TRUE(laidOutAtItsWidth());
    EXPECT_GT(view->height(), wide);
    const int narrow = view->height();

    // Filled again while hidden and shown at the size it had: no resize comes.
    view->hide();
    // The height has to come from the new short text, although the view keeps its width and gets
    // no resize to trigger a layout.
    view->setSanitizedHtml(QStringLiteral("<p>One line.</p>"), false);
    view->show();
    EXPECT_TRUE(laidOutAtItsWidth());
    EXPECT_LT(view->height(), wide);

    // This time the text changes while the view is visible. At the same width it must come back to
    // the same height as before.
    view->setSanitizedHtml(longText, false);
    EXPECT_TRUE(laidOutAtItsWidth());
    EXPECT_EQ(view->height(), narrow);
    // Restyled while hidden, with nothing that changes its height.
    view->hide();
    MailHtmlViewStyle inked = style;
    // A new ink alone leaves the height as it is, so the unchanged height below is expected and
    // the width check shows that the layout was still done.
    inked.ink = Qt::darkGreen;
    view->setReadingStyle(inked);
    view->show();
    EXPECT_TRUE(laidOutAtItsWidth());
    EXPECT_EQ(view->height(), narrow);

    MailHtmlViewStyle larger = style;
    // A larger font while visible needs more lines and higher ones, so the view has to grow
    // without a resize.
    larger.fontSize = 24;
    view->setReadingStyle(larger);
    EXPECT_TRUE(laidOutAtItsWidth());
    EXPECT_GT(view->height(), narrow);
}

}  // namespace
