// Pictures of the update banner floating over the home screen, for people to
// look at. They run when QP_SCREENS_DIR names a folder (scripts/screens.sh,
// under Xvfb); otherwise they are skipped. The release feed is a local HTTPS
// server publishing a newer version with a Windows installer.

#include "tests/home/home_views_fixture.h"

#include "tests/support/local_https_server.h"
#include "tests/support/test_ca.h"

#include <QDir>

namespace {

class HomeUpdateBannerScreens : public HomeViewsTest {
protected:
    void SetUp() override
    {
        dir = qEnvironmentVariable("QP_SCREENS_DIR");
        // An unset variable and an empty one both end here. GTEST_SKIP returns from SetUp() and
        // the test body is not run, though TearDown() still is.
        if (dir.isEmpty())
            GTEST_SKIP() << "QP_SCREENS_DIR not set";
        QDir().mkpath(dir);
        InstallationSettings settings = InstallationSettings::defaults();
        // RemovePath leaves scheme, host and port, so the updater adds its own path to the local
        // server's address.
        settings.updateApiBaseUrl = feed.url(QString()).toString(QUrl::RemovePath);
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
        // The tag is one patch above the 0.5.18 reported below, which makes it an update. It is
        // marked as neither a draft nor a prerelease.
        const Json release = Json::object(
            {{"tag_name", "v0.5.19"},
             {"prerelease", false},
             {"draft", false},
             {"assets", Json::array({Json::object(
                            {{"name", "Quillet-Pro-Setup.exe"},
                             {"browser_download_url",
                              "https://github.com/quillet/quillet-pro/releases/download/v0.5.19/Quillet-Pro-Setup.exe"}})})}});
        feed.respondWith(LocalHttpsReply::json(QByteArray::fromStdString(release.dump())));
        // The ui port stays unset here because open() fills it in once the window's layers exist.
        // openUrl answers true without starting a browser.
        updateGate = MailUpdateGatePorts{
            .store = store,
            .lifecycle = &lifecycle,
            .clock = &time,
            .openUrl = [](QUrl) -> QCoro::Task<bool> { co_return true; },
            .packageInfo = [] { return MailPackageInfo{QStringLiteral("0.5.18")}; },
        };
    }
    void TearDown() override { InstallationSettings::setCurrent(InstallationSettings::defaults()); }

    void save(const QString& name) { saveWindow(dir, name); }
    QWidget* banner() const { return find(QStringLiteral("automatic-update-floating-banner")); }

    QString dir;
    LocalHttpsServer feed;
};

}  // namespace

TEST_F(HomeUpdateBannerScreens, OverTheHomeScreen)
{
    storedAccount();
    folders = {
        {.displayName = QStringLiteral("INBOX"), .path = QStringLiteral("INBOX"), .unreadCount = 2},
        {.displayName = QStringLiteral("Sent"), .path = QStringLiteral("Sent"), .isSent = true},
        {.displayName = QStringLiteral("Archive"), .path = QStringLiteral("Archive")},
        {.displayName = QStringLiteral("Trash"), .path = QStringLiteral("Trash")},
    };
    // The uid decides more than the order: mail() marks even uids unread, so 8, 6 and 4 show as
    // unread.
    pageItems = {
        mail(QStringLiteral("Your trip to Lisbon is confirmed"), 8, QStringLiteral("Northwind Travel"),
             QStringLiteral("Your flight NW 482 from Berlin to Lisbon on 14 March is confirmed.")),
        mail(QStringLiteral("Design review notes"), 7, QStringLiteral("Priya Raman"),
             QStringLiteral("Thanks everyone for today's review. The new onboarding flow tested well.")),
        mail(QStringLiteral("Dinner on Saturday?"), 6, QStringLiteral("Marco Bianchi"),
             QStringLiteral("We're thinking of trying the new place on Rua Augusta around 8.")),
        mail(QStringLiteral("Invoice 2026-031 for February"), 5, QStringLiteral("Jonas Weber"),
             QStringLiteral("Please find the February invoice attached.")),
        mail(QStringLiteral("Photos from the hike"), 4, QStringLiteral("Lena Fischer"),
             QStringLiteral("Finally sorted the photos from Sunday.")),
        mail(QStringLiteral("Reminder: Quarterly planning, 10:00"), 3, QStringLiteral("Calendar"),
             QStringLiteral("Quarterly planning starts at 10:00 in room 4.12.")),
    };
    open(QSize(1280, 720));
    // The banner comes after an asynchronous check, so find() may return null at first; the
    // pointer is tested before its visibility.
    ASSERT_TRUE(testutil::waitUntil([this] { return banner() && banner()->isVisible(); }));
    settle();
    save(QStringLiteral("update-banner-home-light-1280x720"));
    // The theme is shared by the whole process; the fixture's destructor sets it back.
    KitTheme::instance().apply(MailAppearance::fromPreset(MailThemePreset::midnight));
    settle();
    save(QStringLiteral("update-banner-home-dark-1280x720"));
    // The narrow ones last: the desktop panes keep the widths a narrow window left them.
    resize(QSize(420, 800));
    save(QStringLiteral("update-banner-home-dark-420x800"));
    KitTheme::instance().apply(MailAppearance{});
    settle();
    save(QStringLiteral("update-banner-home-light-420x800"));
}
