// Pictures of the About screen as the program shows it (the built version, the
// prepared logo) for people to look at, in build/screens/.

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
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "widgets/mail_about_page.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace {

class AboutScreens : public KitViewTest {
};

}  // namespace

// Starts the whole app once for each look and saves a picture at each size, six in all, with names
// such as about-dark-420x800.
TEST_F(AboutScreens, LightAndDarkAtThreeSizes)
{
    const std::pair<const char*, MailAppearance> appearances[] = {
        {"light", MailAppearance{}},
        {"dark", MailAppearance::fromPreset(MailThemePreset::midnight)},
    };
    for (const auto& [name, appearance] : appearances) {
        auto store = std::make_shared<MemorySecureStore>();
        // The look is stored before the controller starts, so it comes in by the same restoring of
        // settings that the program uses.
        store->values.insert(MailAppearanceStore::key, jsonText(appearance.toJson()));
        // Declared before the controller, which gets its address, so that it is destroyed after
        // it.
        FakeAppLifecycle lifecycle;
        VornMailAppController controller(std::make_shared<MailAppearanceStore>(store),
                                         std::make_shared<MailAppLock>(store), &lifecycle);
        controller.start();
        // Restoring must be over before the window is built; otherwise a picture could show the
        // look from before it.
        runTask(controller.restored());
        VornMailApp root(&controller);
        root.resize(1280, 720);
        root.show();
        spawn(root.ui()->openPage(UiViewRequest{mailAboutPageName, {}}));
        // The version is read asynchronously; without this wait the picture could show the
        // progress sign instead.
        ASSERT_TRUE(testutil::waitUntil([&] {
            auto* version = root.findChild<QLabel*>(QStringLiteral("about-installed-version"));
            return version && version->isVisible();
        }));
        // The same window is resized, so the later pictures also show how an open page adapts.
        for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(420, 800)}) {
            root.resize(size);
            screens::save(&root, QStringLiteral("about-%1-%2x%3").arg(QLatin1String(name)).arg(size.width()).arg(size.height()));
        }
    }
}
