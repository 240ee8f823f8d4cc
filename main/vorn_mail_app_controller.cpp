/*
 * Holds the appearance and lock state that the view draws, and emits changed() after altering
 * them. start() settles the lock before it begins the store read, so the state can be drawn while
 * the read is pending. The read may finish after the user has already chosen an appearance;
 * _changedByUser then keeps the stored one from replacing that choice.
 */
#include "main/vorn_mail_app_controller.h"

#include "core/async.h"

#include <QPointer>

VornMailAppController::VornMailAppController(std::shared_ptr<MailAppearanceStore> store,
                                             std::shared_ptr<MailAppLock> appLock, AppLifecycle* lifecycle,
                                             QObject* parent)
    : QObject(parent), _appearanceStore(std::move(store)), _appLock(std::move(appLock)), _lifecycle(lifecycle)
{
}

void VornMailAppController::start()
{
    if (_lifecycle) {
        // The observer holds a QPointer, so a state reported after this object is gone is ignored.
        QPointer<VornMailAppController> self(this);
        _lifecycleSubscription = _lifecycle->observe([self](MailLifecycleState state) {
            if (self)
                self->onLifecycle(state);
        });
    }
    _readLockSetting();
    _restoring = SharedResult<void>(_restoreAppearance());
}

QCoro::Task<void> VornMailAppController::_restoreAppearance()
{
    // The object can be destroyed while the load is suspended; no member may be touched after the
    // co_await until self is checked.
    QPointer<VornMailAppController> self(this);
    const MailAppearance loaded = co_await _appearanceStore->load();
    if (!self)
        co_return;
    // A choice the user made while the store was being read wins over what it held.
    if (!_changedByUser)
        _state.activeAppearance = loaded;
    // Set even when the loaded appearance was dropped, since the restore is over either way.
    _state.appearanceRestored = true;
    Q_EMIT changed();
}

QCoro::Task<void> VornMailAppController::restored() { return _restoring.wait(); }

void VornMailAppController::_readLockSetting()
{
    if (desktopPlatform) {
        _state.lockReady = true;
        _state.lockEnabled = false;
        _state.locked = false;
        Q_EMIT changed();
    }
}

void VornMailAppController::_changeAppearance(MailAppearance appearance)
{
    _changedByUser = true;
    _state.activeAppearance = appearance;
    Q_EMIT changed();
    // Comes last because it moves from the parameter, which the state has already copied.
    spawn(_appearanceStore->save(std::move(appearance)));
}

void VornMailAppController::onLifecycle(MailLifecycleState state)
{
    // With lockEnabled false, as _readLockSetting() leaves it, no lifecycle state locks.
    if (_state.lockEnabled && (state == MailLifecycleState::paused || state == MailLifecycleState::hidden)) {
        _state.locked = true;
        _state.lockError.reset();
        Q_EMIT changed();
    }
}
