#pragma once

// The compose screen's controller without a window: a real draft store over a
// store in memory (with faults on cue), virtual time, a scripted port, a fake
// lifecycle and signatures from a fake preferences loader.

#include "core/virtual_time.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/drafts/mail_draft_store.h"
#include "tests/support/coro.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui_port.h"
#include "ui/kit_completion.h"
#include "widgets/compose_page_controller.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace composetest {

using namespace std::chrono_literals;

// Signatures by account id; a load can be held until the test releases it.
class FakeSignatures {
public:
    void set(const QString& accountId, const QString& signature) { _signatures.insert(accountId, signature); }
    // Affects loads started after this call, so it has to come before the screen is opened.
    void holdLoads() { _hold = std::make_shared<KitCompletion>(); }
    // Waiting loads share ownership of the completion, so dropping it here is fine for them; later
    // loads no longer wait. Without a hold this does nothing.
    void releaseLoads()
    {
        if (_hold)
            _hold->complete();
        _hold.reset();
    }
    MailSmartPreferencesLoader loader()
    {
        // Captures `this`, so the object must outlive the loader. The map and the hold are passed
        // at the moment of the call: a set() during a hold does not change what the held load
        // returns.
        return [this] { return load(_signatures, _hold); };
    }

private:
    // Static, with parameters by value, so the suspended coroutine owns all it needs.
    static QCoro::Task<MailSmartPreferences> load(MailSmartAccountMap<QString> signatures,
                                                  std::shared_ptr<KitCompletion> hold)
    {
        if (hold)
            co_await hold->wait();
        co_return MailSmartPreferences({.signatures = signatures});
    }
    MailSmartAccountMap<QString> _signatures;
    std::shared_ptr<KitCompletion> _hold;
};

class ComposeTest : public ::testing::Test {
protected:
    // The diagnostics store is a static setting, so each test puts in its own.
    void SetUp() override { MailDiagnostics::setStore(diagnosticsStore); }
    void TearDown() override
    {
        // Controllers go first, so that store calls released next resume without them; settling
        // then runs whatever was released.
        composers.clear();
        faulty->releaseAll();
        time.settle();
        runTask(MailDiagnostics::exportLocal());  // lets a recording of a failed send end
    }

    ComposeServices services()
    {
        // Most entries are plain pointers into the fixture, so no controller may outlive it.
        return ComposeServices{.store = faulty,
                               .loadPreferences = signatures.loader(),
                               .ui = &ui,
                               .lifecycle = &lifecycle,
                               .clock = &time,
                               .timers = &time};
    }

    MailComposeRequest newMessage() const { return MailComposeRequest{.account = account}; }

    // Opens a screen and lets its start-up loads end.
    ComposePageController* open(MailComposeRequest arguments)
    {
        auto controller = std::make_unique<ComposePageController>(std::move(arguments), services());
        ComposePageController* raw = controller.get();
        // Set before start(), so that a close during start-up is recorded too.
        raw->setCloseHandler([this, raw](bool sent) { closed[raw] = sent; });
        raw->start();
        time.settle();
        composers.push_back(std::move(controller));
        return raw;
    }
    ComposePageController* open() { return open(newMessage()); }
    void close(ComposePageController* composer)
    {
        // Destroys the controller, even in the middle of its work; settling afterwards runs what
        // it left behind.
        std::erase_if(composers, [composer](const auto& owned) { return owned.get() == composer; });
        closed.erase(composer);  // a later screen may take its address
        time.settle();
    }

    void advance(std::chrono::milliseconds step) { time.advance(step); }

    // Reads the inner store, so faults set on `faulty` do not disturb the check.
    QList<MailComposeDraft> stored() { return runTask(MailDraftStore(memory).listForAccount(accountId)); }
    QString storedText() const { return memory->values.value(MailDraftStore::storageKey(accountId)); }
    void storeDrafts(const QList<MailComposeDraft>& drafts)
    {
        for (const MailComposeDraft& draft : drafts)
            runTask(MailDraftStore(memory).save(draft));
    }
    // The body is derived from the subject, which tells drafts apart: "Plans" gives "Saved body of
    // Plans".
    MailComposeDraft savedDraft(const QString& id, const QString& subject, DateTime at,
                                const QString& to = QStringLiteral("bob@example.org"))
    {
        return MailComposeDraft({.id = id, .accountId = accountId, .updatedAt = at, .to = to, .subject = subject,
                                 .body = QStringLiteral("Saved body of ") + subject});
    }

    // A file of `bytes` zero bytes in the temporary folder (sparse: cheap to make).
    UiPickedFile file(const QString& name, qint64 bytes, bool sizeKnown = true)
    {
        const QString path = dir.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        EXPECT_TRUE(out.resize(bytes));
        out.close();
        UiPickedFile picked{.path = path, .name = name};
        // Otherwise the size keeps its default, as from a picker that does not report one.
        if (sizeKnown)
            picked.size = bytes;
        return picked;
    }

    QStringList snackBars() const { return ui.snackBarTexts(); }

    static constexpr qint64 MiB = 1024 * 1024;

    // A fixed start keeps timestamps the same in every run.
    VirtualTime time{Instant(std::chrono::microseconds(1709634030000000))};
    std::shared_ptr<MemorySecureStore> memory = std::make_shared<MemorySecureStore>();
    std::shared_ptr<FaultySecureStore> faulty = std::make_shared<FaultySecureStore>(memory);
    std::shared_ptr<MemorySecureStore> diagnosticsStore = std::make_shared<MemorySecureStore>();
    ScriptedUiPort ui;
    FakeAppLifecycle lifecycle;
    FakeSignatures signatures;
    QTemporaryDir dir;
    // Spaces and capitals are deliberate input: drafts are looked up under the trimmed, lower-case
    // `accountId` below.
    const MailAccount account{MailAccount::Fields{.email = QStringLiteral(" Ann@Example.org ")}};
    const QString accountId = QStringLiteral("ann@example.org");
    // Holds an entry only for controllers that have closed; the value tells whether the message
    // was sent.
    std::map<ComposePageController*, bool> closed;
    // Declared last, so it is destroyed before the services its controllers point to.
    std::vector<std::unique_ptr<ComposePageController>> composers;
};

}  // namespace composetest
