#pragma once

#include "core/async.h"
#include "data/appearance/mail_appearance.h"
#include "data/appearance/mail_appearance_store.h"
#include "data/security/mail_app_lock.h"
#include "ui/app_lifecycle.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The root of the program: owns the appearance every screen uses, the
// app-lock preference and state, and hands appearance changes on to the store.
// The view (VornMailApp) renders the state; this object decides.
//
// The lock is never active on the desktop: the state is settled (ready,
// disabled, unlocked) before the first frame and the preference is never asked.
class VornMailAppController : public QObject {
    Q_OBJECT
public:
    struct State {
        MailAppearance activeAppearance;  // the default until the stored one is loaded
        bool appearanceRestored = false;
        bool lockReady = false;
        bool lockEnabled = false;
        bool locked = true;
        bool unlocking = false;
        std::optional<QString> lockError;
    };

    VornMailAppController(std::shared_ptr<MailAppearanceStore> store, std::shared_ptr<MailAppLock> appLock,
                          AppLifecycle* lifecycle, QObject* parent = nullptr);

    // Observes the lifecycle, settles the lock and starts loading the stored
    // appearance without waiting for it.
    void start();
    const State& state() const { return _state; }
    const std::shared_ptr<MailAppLock>& appLock() const { return _appLock; }

    // Makes `appearance` current at once and stores it without waiting; a
    // failing write goes to the uncaught-error hook (diagnostics) and the
    // new appearance stays on screen.
    void _changeAppearance(MailAppearance appearance);

    // What the update banner is told: suspended until the lock is settled, then while locked.
    bool updateGateSuspended() const { return _state.lockReady ? _state.locked : true; }
    // The interface size of the active appearance (1.0 without a custom style).
    double textScaleFactor() const { return _state.activeAppearance.textScale(); }
    // The platforms this build serves: always the desktop.
    static constexpr bool desktopPlatform = true;

    // Completes once the start-up load has been applied or dropped (tests).
    QCoro::Task<void> restored();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> _restoreAppearance();
    void _readLockSetting();
    void onLifecycle(MailLifecycleState state);

    std::shared_ptr<MailAppearanceStore> _appearanceStore;
    std::shared_ptr<MailAppLock> _appLock;
    AppLifecycle* _lifecycle;
    std::shared_ptr<void> _lifecycleSubscription;
    State _state;
    bool _changedByUser = false;
    SharedResult<void> _restoring;
};
