/*
 * Plays a whole add-account session through real widgets: it shows the page in a window, types the
 * address, opens the advanced setup, fills the given fields in list order and presses verify.
 * Control returns only once the page has finished or the wait gives up, so scripted answers are
 * best queued in `services` before the call.
 */
#include "tests/add_account/add_account_test_support.h"

#include "core/app_assets.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/add_account_page.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

namespace addaccounttest {

std::optional<MailAccount> addThroughThePage(UiPort& ui, AddAccountServices services,
                                             QList<std::pair<const char*, QString>> fields, const QString& address)
{
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    KitMotion::setScale(0);
    KitTheme::instance().apply(MailAppearance{});
    QWidget window;
    window.resize(960, 720);
    auto* layers = new KitWindowLayers(&window);
    layers->resize(960, 720);
    layers->pages()->setRoot(new KitPage);
    window.show();
    auto* page = new AddAccountPage(std::nullopt, &ui, std::move(services));
    QCoro::Task<std::optional<MailAccount>> adding = layers->pages()->pushFor<MailAccount>(page);
    QApplication::processEvents();

    const auto type = [page](const char* key, const QString& text) {
        auto* field = page->findChild<QLineEdit*>(QString::fromLatin1(key));
        EXPECT_TRUE(field && field->isVisible()) << key;
        if (!field)
            return;
        field->setText(text);
        // setText emits textChanged but not textEdited, which Qt keeps for user input, so it is
        // emitted by hand.
        Q_EMIT field->textEdited(text);
    };
    type("connect-email", address);
    page->findChild<QPushButton*>(QStringLiteral("connect-email-advanced"))->click();
    for (const auto& [key, text] : fields)
        type(key, text);
    page->findChild<QPushButton*>(QStringLiteral("connect-verify"))->click();
    // A wait that fails and a page closed without an account both give nullopt.
    if (!testutil::waitUntil([&] { return adding.isReady(); }))
        return std::nullopt;
    return runTask(std::move(adding));
}

}  // namespace addaccounttest
