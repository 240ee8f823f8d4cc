#pragma once

#include "core/clock.h"
#include "data/accounts/desktop_oauth.h"  // BrowserLauncher
#include "data/updates/mail_update_service.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AppLifecycle;
class UiPort;
enum class MailLifecycleState;

// Keeps "Later" for one release in the secure store: the release's identity
// and the end of its 24-hour snooze.
class MailUpdateReminderStore {
public:
    static const QString releaseKey;  // "vorn_mail.update.snooze.release"
    static const QString untilKey;    // "vorn_mail.update.snooze.until"
    static constexpr std::chrono::seconds snooze{86400};

    explicit MailUpdateReminderStore(SecureStorePtr store);

    // False only while `check`'s release is snoozed at `now`; a store that
    // cannot be read answers true.
    QCoro::Task<bool> shouldPrompt(MailUpdateCheck check, Instant now) const;
    // Snoozes `check`'s release until `now` plus 24 hours; failures reach the caller.
    QCoro::Task<void> later(MailUpdateCheck check, Instant now) const;

    // "<source label>:<tag>", or "<source label>:unknown" without a tag.
    static QString _identity(const MailUpdateCheck& check);

private:
    SecureStorePtr _store;
};

// What the update banner reaches outside itself. Empty members take the
// program's own: the system browser, this build's version, the standard limits.
struct MailUpdateGatePorts {
    SecureStorePtr store;
    AppLifecycle* lifecycle = nullptr;
    IClock* clock = &systemClock();
    ITimerSource* timers = &systemTimers();  // the check's whole limit
    UiPort* ui = nullptr;  // the window's snack bars; none: failures show nothing
    BrowserLauncher openUrl;
    std::function<MailPackageInfo()> packageInfo;
    MailUpdateLimits limits{};
};

// The update banner's behaviour: at most one check in 15 minutes (after the
// first frame, on resume, and after the suspension ends), the offer of a newer
// release with an installer unless it was put off, "Later" for 24 hours per
// release, and "Update Now", which opens only an allow-listed https page.
// Nothing is downloaded.
class MailAutomaticUpdateGateController : public QObject {
    Q_OBJECT
public:
    struct State {
        std::optional<MailUpdateCheck> update;  // the update on show
        std::optional<Instant> lastCheckStart;
        bool checking = false;
        bool opening = false;
        bool suspended = false;
    };

    static constexpr std::chrono::minutes checkInterval{15};
    static const QString openFailedText;  // "Could not open this update. Please try later."

    MailAutomaticUpdateGateController(MailUpdateGatePorts ports, bool suspended, QObject* parent = nullptr);
    ~MailAutomaticUpdateGateController() override;

    const State& state() const { return _state; }
    // The banner is up: an update is on show and the gate is not suspended.
    bool bannerShown() const { return _state.update && !_state.suspended; }
    // "Version <tag> is available via <source>." or "New verified update via <source>."
    QString bannerLine() const;

    // The root's lock state; the end of a suspension asks for a check after the next frame.
    void setSuspended(bool suspended);
    // The view drew a frame: runs the check the first frame (or the end of a
    // suspension) asked for.
    void frameShown();

    QCoro::Task<void> _check();
    QCoro::Task<void> _updateNow();
    QCoro::Task<void> _later();
    QCoro::Task<bool> _openTrusted(QUrl address);

Q_SIGNALS:
    void changed();
    // A frame should be drawn so that frameShown() follows.
    void frameWanted();

private:
    void onLifecycle(MailLifecycleState state);

    MailUpdateGatePorts _ports;
    MailUpdateReminderStore _reminders;
    std::shared_ptr<void> _lifecycleSubscription;
    State _state;
    bool _checkAfterFrame = true;
};
