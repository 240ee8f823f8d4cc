#pragma once

// The home screen's views over a controller whose mail answers are scripted
// (folders, a page, failures, a held fetch), offscreen, on virtual time.

#include "tests/home/home_fixture.h"

#include "main/mail_home_list.h"
#include "main/mail_home_page.h"
#include "main/mail_home_rows.h"
#include "main/mail_home_view_state.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/mail_automatic_update_gate.h"

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QTest>
#include <QVBoxLayout>

#include <functional>

class HomeViewsTest : public HomeTest {
protected:
    HomeViewsTest()
    {
        KitMotion::setScale(0);
        KitTheme::instance().apply(MailAppearance{});
    }
    ~HomeViewsTest() override
    {
        delete window;
        home.reset();
        KitTheme::instance().apply(MailAppearance{});
    }

    // The mail service's own operations instead of the scripted answers.
    bool realMail = false;
    // When set, the window's layers lie inside an update banner's gate with these ports.
    std::optional<MailUpdateGatePorts> updateGate;
    // Answers of the scripted mail service.
    QList<MailFolder> folders;
    QList<MailItem> pageItems;
    std::exception_ptr fetchFailure;
    std::shared_ptr<KitCompletion> fetchHeld;
    QStringList fetched;
    // Runs once the controller and the page stand, before the controller starts.
    std::function<void()> beforeStart;
    bool showWindow = true;  // false: a window kept hidden, which never draws

    MailHomeMail scriptedMail()
    {
        return MailHomeMail{
            .fetchFolderPage = [this](MailAccount, QString path, int count, int offset) -> QCoro::Task<MailFetchPage> {
                fetched.append(QStringLiteral("%1 %2 %3").arg(path).arg(count).arg(offset));
                if (const std::shared_ptr<KitCompletion> held = fetchHeld)
                    co_await held->wait();
                if (fetchFailure)
                    std::rethrow_exception(fetchFailure);
                QList<MailItem> items;
                for (const MailItem& item : pageItems)
                    if (item.mailboxPath() == path)
                        items.append(item);
                co_return MailFetchPage{.items = items.mid(offset, count), .totalCount = int(items.size())};
            },
            .readInboxSnapshot = [](MailAccount) -> QCoro::Task<InboxSnapshot> { co_return InboxSnapshot{}; },
            .listFolders = [this](MailAccount) -> QCoro::Task<QList<MailFolder>> { co_return folders; },
        };
    }

    // The window's layers with the home page in it, at `size`, started.
    MailHomePage& open(QSize size = QSize(1280, 720))
    {
        MailHomeServices services{
            .vault = vault,
            .service = std::make_shared<const CpanelMailService>(),
            .mail = realMail ? MailHomeMail{} : scriptedMail(),
            .notifications = notifications,
            .autoBackup = autoBackup,
            .smartStore = smartStore,
            .findVerificationCode = findCode,
        };
        window = new QWidget;
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layers = new KitWindowLayers;
        kitUi = std::make_unique<KitUiPort>(layers);
        if (updateGate) {
            // The layers inside the update banner's gate, as the root view has them.
            updateGate->ui = kitUi.get();
            layout->addWidget(new MailAutomaticUpdateGate(layers, *updateGate, false));
        } else {
            layout->addWidget(layers);
        }
        MailHomePorts ports{
            .ui = kitUi.get(),
            .lifecycle = &lifecycle,
            .window = &this->mainWindow,
            .tray = nullptr,
            .clock = &time,
            .timers = &time,
            .trayImagePath = {},
        };
        home = std::make_unique<MailHomeController>(std::move(services), ports);
        auto* root = new KitPage;
        auto* rootLayout = new QVBoxLayout(root);
        rootLayout->setContentsMargins(0, 0, 0, 0);
        page = new MailHomePage(home.get(), kitUi.get(), reading());
        rootLayout->addWidget(page);
        layers->pages()->setRoot(root);
        window->resize(size);
        if (showWindow) {
            window->show();
            QApplication::setActiveWindow(window);
        }
        if (beforeStart)
            beforeStart();
        home->start();
        runTask(home->started());
        settle();
        return *page;
    }
    virtual MailReadingServices reading() { return MailReadingServices{.ui = kitUi.get()}; }
    // A picture of the window in `folder`, once pending layouts and paints have run.
    void saveWindow(const QString& folder, const QString& name)
    {
        for (int i = 0; i < 8; ++i) {
            QApplication::processEvents();
            QTest::qWait(15);
        }
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        ASSERT_TRUE(window->grab().save(path)) << path.toStdString();
    }
    void resize(QSize size)
    {
        window->resize(size);
        settle();
    }
    void settle()
    {
        // A held fetch keeps the refresh running on purpose.
        if (!fetchHeld)
            testutil::waitUntil([this] {
                time.settle();
                return !state().syncing && !state().loadingOlder;
            });
        time.settle();
        // The lists' rows are made on a worker.
        testutil::waitUntil([] {
            QApplication::processEvents();
            return MailListRowsProducer::running() == 0;
        });
        for (int i = 0; i < 4; ++i)
            QApplication::processEvents();
    }
    // A click, or a press and release, on the card of row `row` of `list`.
    static void click(MailTileList* list, int row, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseClick(list->view()->viewport(), button, {}, list->tileRect(row).center());
    }
    static void press(MailTileList* list, int row)
    {
        QTest::mousePress(list->view()->viewport(), Qt::LeftButton, {}, list->tileRect(row).center());
    }
    static void release(MailTileList* list, int row)
    {
        QTest::mouseRelease(list->view()->viewport(), Qt::LeftButton, {}, list->tileRect(row).center());
    }

    template <class T = QWidget>
    T* find(const QString& name) const
    {
        return window->findChild<T*>(name);
    }
    // Shown on screen: some widget of that name and every parent up to the window are visible.
    bool shown(const QString& name) const
    {
        for (const QWidget* widget : window->findChildren<QWidget*>(name)) {
            if (widget->isVisibleTo(window))
                return true;
        }
        return false;
    }
    QString text(const QString& name) const;

    static MailItem mail(const QString& subject, qint64 uid, const QString& sender = QStringLiteral("Sam Sender"),
                         const QString& body = QStringLiteral("Hello there."), const QString& path = QStringLiteral("INBOX"))
    {
        MailItem::Fields fields;
        fields.subject = subject;
        fields.sender = sender;
        fields.senderAddress = QStringLiteral("sam@sender.test");
        fields.body = body;
        fields.uid = uid;
        fields.uidValidity = 7;
        fields.mailboxPath = path;
        fields.time = QStringLiteral("Mar 2, 09:%1").arg(uid, 2, 10, QLatin1Char('0'));
        fields.unread = uid % 2 == 0;
        return MailItem(fields);
    }
    MailAccount storedAccount(const QString& address = QStringLiteral("ann@example.test"))
    {
        MailAccount account = offlineAccount(address);
        storeCountedAccounts({account});
        return account;
    }

    QWidget* window = nullptr;
    KitWindowLayers* layers = nullptr;
    std::unique_ptr<KitUiPort> kitUi;
    FakeMainWindow mainWindow;
    MailHomePage* page = nullptr;
};

inline QString HomeViewsTest::text(const QString& name) const
{
    if (const auto* label = find<QLabel>(name))
        return label->text();
    return {};
}
