/*
 * Sets up what an update gate needs to run a real HTTPS check without real waiting for its time
 * limits. SetUp points the process-wide installation settings at the local server, which first
 * publishes the installed version, and a test then changes the reply with the offer helpers. A
 * gate is built from ports that hold raw pointers into this fixture, so it must be gone before the
 * fixture is. What the gate did is read back from the server's requests, the addresses handed to
 * the browser, the stored values and the snack bars.
 */
#pragma once

// The update banner against a local HTTPS release feed: the installation's
// update source points at the test server, time is virtual, the lifecycle,
// the browser and the interaction port are the test's.

#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/json.h"
#include "core/virtual_time.h"
#include "tests/support/coro.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/local_https_server.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/support/test_ca.h"
#include "ui/kit_completion.h"
#include "widgets/mail_automatic_update_gate_controller.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

class UpdateGateTest : public testing::Test {
protected:
    void SetUp() override
    {
        InstallationSettings settings = InstallationSettings::defaults();
        settings.updateApiBaseUrl = server.url(QString()).toString(QUrl::RemovePath);
        // The server's certificate comes from the test CA, so the CA has to be trusted here for
        // the check's TLS connection to succeed.
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
        latest();
    }
    // The settings outlive the test object, so the defaults go back or the next test would inherit
    // this server's address.
    void TearDown() override { InstallationSettings::setCurrent(InstallationSettings::defaults()); }

    static const QUrl& productPage()
    {
        static const QUrl page(QStringLiteral("https://github.com/quillet/quillet-pro"));
        return page;
    }
    static void setProductPage(const QString& page)
    {
        // Starts from the current settings, not the defaults, to keep the test server's address
        // and certificate.
        InstallationSettings settings = InstallationSettings::current();
        settings.productWebPageUrl = page;
        InstallationSettings::setCurrent(settings);
    }

    // The tag goes into both the release name and the installer's path, so the two agree for
    // whatever version a test asks for.
    static QByteArray release(const QString& tag)
    {
        const std::string name = tag.toStdString();
        const Json record = Json::object(
            {{"tag_name", name},
             {"prerelease", false},
             {"draft", false},
             {"assets", Json::array({Json::object(
                            {{"name", "Setup.exe"},
                             {"browser_download_url",
                              "https://github.com/quillet/quillet-pro/releases/download/" + name + "/Setup.exe"}})})}});
        return QByteArray::fromStdString(record.dump());
    }
    // The feed publishes a newer release with a Windows installer.
    void offer(const QString& tag = QStringLiteral("v0.5.19")) { server.respondWith(LocalHttpsReply::json(release(tag))); }
    // The same, answered late enough that the check is still running when the test goes on.
    void offerSlowly()
    {
        LocalHttpsReply slow = LocalHttpsReply::json(release(QStringLiteral("v0.5.19")));
        slow.headDelay = 250ms;
        server.respondWith(slow);
    }
    // The feed publishes the installed version.
    void latest() { server.respondWith(LocalHttpsReply::json(release(QStringLiteral("v0.5.18")))); }

    std::unique_ptr<MailAutomaticUpdateGateController> make(bool suspended = false)
    {
        return std::make_unique<MailAutomaticUpdateGateController>(ports(), suspended);
    }
    MailUpdateGatePorts ports()
    {
        MailUpdateLimits quick;
        // Only this limit is shortened; the others keep their defaults, which the whole-check
        // limit test relies on.
        quick.discard = 200ms;
        return MailUpdateGatePorts{
            .store = store,
            .lifecycle = &lifecycle,
            .clock = &time,
            .ui = &ui,
            .openUrl = [this](QUrl address) -> QCoro::Task<bool> {
                // Recorded before any wait, refusal or exception, so the list counts attempts to
                // open a page, not successes.
                opened.append(address);
                // The local copy keeps the completion alive while the coroutine is suspended on
                // it.
                if (const std::shared_ptr<KitCompletion> wait = browserHeld)
                    co_await wait->wait();
                if (browserThrows)
                    throw StateError(QStringLiteral("No URL handler"));
                co_return browserOpens;
            },
            .packageInfo = [] { return MailPackageInfo{QStringLiteral("0.5.18")}; },
            .limits = quick,
        };
    }
    // Lets a check the controller started by itself run to its end.
    static void idle(const MailAutomaticUpdateGateController& gate)
    {
        // A failed assertion in here returns from this helper only; the calling test goes on. With
        // no check running the condition already holds.
        ASSERT_TRUE(testutil::waitUntil([&] { return !gate.state().checking; }));
    }
    // Skips the lifecycle and the frame, but the suspension and the fifteen-minute interval still
    // apply inside the call.
    static void check(MailAutomaticUpdateGateController& gate) { runTask(gate._check()); }
    qsizetype checks() const { return server.requests().size(); }
    static std::optional<QString> shownTag(const MailAutomaticUpdateGateController& gate)
    {
        // No value means no banner, while "(none)" means a banner whose release has no tag.
        if (!gate.bannerShown())
            return std::nullopt;
        return gate.state().update->tagName.value_or(QStringLiteral("(none)"));
    }

    LocalHttpsServer server;
    VirtualTime time{Instant{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}} + 9h};
    FakeAppLifecycle lifecycle;
    std::shared_ptr<MemorySecureStore> memory = std::make_shared<MemorySecureStore>();
    // Tests make this wrapper fail, yet can still look at the values underneath through the memory
    // store.
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(memory);
    ScriptedUiPort ui;
    QList<QUrl> opened;
    bool browserOpens = true;
    bool browserThrows = false;
    // While null, the browser answers without waiting.
    std::shared_ptr<KitCompletion> browserHeld;
};
