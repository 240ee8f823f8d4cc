/*
 * Decides when to look for a newer release, whether to offer it, and what happens when the user
 * answers. A check starts from frameShown() or a resume, asks MailUpdateService, and lets the
 * reminder store veto the result before it lands in `_state.update`, which the banner reads. The
 * coroutines share `_state` and announce its changes through `changed`; `checking` and `opening`
 * keep a second check or opening from starting. The controller can be destroyed during an await,
 * so they work from local copies and look at a QPointer before they touch members again.
 */
#include "widgets/mail_automatic_update_gate_controller.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/time.h"
#include "core/tls_configuration.h"
#include "ui/app_lifecycle.h"
#include "ui/ui_port.h"

#include <QPointer>

const QString MailUpdateReminderStore::releaseKey = QStringLiteral("vorn_mail.update.snooze.release");
const QString MailUpdateReminderStore::untilKey = QStringLiteral("vorn_mail.update.snooze.until");

const QString MailAutomaticUpdateGateController::openFailedText =
    QStringLiteral("Could not open this update. Please try later.");

MailUpdateReminderStore::MailUpdateReminderStore(SecureStorePtr store) : _store(std::move(store)) {}

QString MailUpdateReminderStore::_identity(const MailUpdateCheck& check)
{
    // The source is part of the identity, so a tag snoozed from one source is still offered from
    // another. Releases without a tag share one identity per source.
    return check.sourceLabel + QLatin1Char(':') + check.tagName.value_or(QStringLiteral("unknown"));
}

QCoro::Task<bool> MailUpdateReminderStore::shouldPrompt(MailUpdateCheck check, Instant now) const
{
    // The copy lives in the coroutine's frame, so the store outlasts this object across the
    // awaits.
    const SecureStorePtr store = _store;
    if (!store)
        co_return true;
    std::optional<QString> release;
    std::optional<DateTime> until;
    try {
        release = co_await store->read(releaseKey);
        const std::optional<QString> untilText = co_await store->read(untilKey);
        if (untilText)
            until = DateTime::parseIso8601(*untilText);
    } catch (...) {
        // An unreadable store must not hide an update for good.
        co_return true;
    }
    // Snoozed on Monday at 09:00, a release stays quiet on Tuesday at 08:59 and is offered again
    // at 09:00 sharp. Another release, or a missing end, prompts at once.
    if (release == _identity(check) && until)
        co_return !DateTime(now).isBefore(*until);
    co_return true;
}

QCoro::Task<void> MailUpdateReminderStore::later(MailUpdateCheck check, Instant now) const
{
    const SecureStorePtr store = _store;
    if (!store)
        throw StateError(QStringLiteral("No secure store for the update reminder"));
    // Two separate writes: if the second throws, the new release stands beside the previous end,
    // or none, and shouldPrompt() judges by that pair.
    co_await store->write(releaseKey, _identity(check));
    co_await store->write(untilKey, DateTime(now + snooze).toIso8601());
}

MailAutomaticUpdateGateController::MailAutomaticUpdateGateController(MailUpdateGatePorts ports, bool suspended,
                                                                     QObject* parent)
    : QObject(parent), _ports(std::move(ports)), _reminders(_ports.store)
{
    _state.suspended = suspended;
    if (!_ports.clock)
        _ports.clock = &systemClock();
    // A timer source set in the limits wins over the port's general one; the system's comes last.
    if (!_ports.limits.timers)
        _ports.limits.timers = _ports.timers ? _ports.timers : &systemTimers();
    if (!_ports.openUrl)
        _ports.openUrl = &launchInSystemBrowser;
    if (!_ports.packageInfo)
        _ports.packageInfo = &MailPackageInfo::running;
    // The callback captures `this`, so the handle is a member and is let go with the controller.
    if (_ports.lifecycle) {
        _lifecycleSubscription =
            _ports.lifecycle->observe([this](MailLifecycleState state) { onLifecycle(state); });
    }
    // The first check follows a frame; the TLS set-up it needs, costly the
    // first time, is made meanwhile on a worker instead of in that check.
    prepareTlsInBackground();
}

MailAutomaticUpdateGateController::~MailAutomaticUpdateGateController() = default;

QString MailAutomaticUpdateGateController::bannerLine() const
{
    if (!_state.update)
        return {};
    const MailUpdateCheck& update = *_state.update;
    // Both values go in with one arg() call: a tag that happens to contain "%2" is then not taken
    // for a placeholder.
    if (update.tagName)
        return QStringLiteral("Version %1 is available via %2.").arg(*update.tagName, update.sourceLabel);
    return QStringLiteral("New verified update via %1.").arg(update.sourceLabel);
}

void MailAutomaticUpdateGateController::setSuspended(bool suspended)
{
    if (suspended == _state.suspended)
        return;
    _state.suspended = suspended;
    if (!suspended) {
        // Set before the signal, so that a frame drawn in direct answer to it already finds the
        // check asked for.
        _checkAfterFrame = true;
        Q_EMIT frameWanted();
    }
    Q_EMIT changed();
}

void MailAutomaticUpdateGateController::frameShown()
{
    if (!_checkAfterFrame)
        return;
    // Cleared first, so that later frames pass without starting another check.
    _checkAfterFrame = false;
    spawn(_check());
}

void MailAutomaticUpdateGateController::onLifecycle(MailLifecycleState state)
{
    // A resume does not wait for a frame, but the interval in _check() still holds.
    if (state == MailLifecycleState::resumed && !_state.suspended)
        spawn(_check());
}

QCoro::Task<void> MailAutomaticUpdateGateController::_check()
{
    if (_state.suspended || _state.checking || _state.opening)
        co_return;
    // With a last start at 10:00, 10:14 is too early and 10:15 goes through, since a gap must be
    // under 15 minutes to stop the check.
    const Instant now = _ports.clock->now();
    // A start in the future was taken on a clock since set back: due, or a
    // clock a day ahead once would stop the checks for that day.
    if (_state.lastCheckStart && now >= *_state.lastCheckStart && now - *_state.lastCheckStart < checkInterval)
        co_return;
    // Every attempt counts for the limit, whatever its outcome.
    _state.lastCheckStart = now;
    _state.checking = true;
    Q_EMIT changed();

    const QPointer<MailAutomaticUpdateGateController> self(this);
    const MailUpdateReminderStore reminders = _reminders;
    MailUpdateService service(_ports.limits);
    try {
        const MailUpdateCheck result = co_await service.check(_ports.packageInfo());
        bool offered = false;
        if (self && !_state.suspended && result.status == MailUpdateStatus::updateAvailable && result.destination)
            offered = co_await reminders.shouldPrompt(result, now);
        // Asked again because shouldPrompt() is a second await: the controller may be gone or
        // suspended by now. While suspended the result is dropped; otherwise a snoozed or absent
        // update also takes down the one on show.
        if (self && !_state.suspended) {
            if (offered)
                _state.update = result;
            else
                _state.update.reset();
        }
    } catch (...) {
        // A check that fails leaves the banner as it is.
    }
    // `service` is local, so it is closed on both paths, whether or not the controller still
    // exists.
    service.close();
    if (!self)
        co_return;
    _state.checking = false;
    Q_EMIT changed();
}

QCoro::Task<bool> MailAutomaticUpdateGateController::_openTrusted(QUrl address)
{
    if (!address.isValid() || address.scheme() != QLatin1String("https"))
        co_return false;
    const InstallationSettings& settings = InstallationSettings::current();
    const QString host = address.host().toLower();
    bool trusted = false;
    // Whole host names are compared, without regard to case; a subdomain of an allowed host is
    // refused.
    for (const QString& allowed : {settings.playStoreWebHost, settings.appStoreWebHost, settings.productWebSiteHost}) {
        if (!allowed.isEmpty() && host == allowed.toLower())
            trusted = true;
    }
    if (!trusted)
        co_return false;
    // A copy in the frame, since the controller may go while the browser is opening.
    const BrowserLauncher open = _ports.openUrl;
    co_return co_await open(address);
}

QCoro::Task<void> MailAutomaticUpdateGateController::_updateNow()
{
    if (!_state.update || _state.opening)
        co_return;
    const QPointer<MailAutomaticUpdateGateController> self(this);
    UiPort* ui = _ports.ui;
    const std::optional<QUrl> destination = _state.update->destination;
    _state.opening = true;
    Q_EMIT changed();

    bool opened = false;
    try {
        // A missing destination, a refused address and an exception all end as false.
        opened = destination && co_await _openTrusted(*destination);
    } catch (...) {
    }
    if (!self)
        co_return;
    if (opened) {
        // No snooze: a later check offers the same release again.
        _state.update.reset();
    } else if (ui) {
        ui->notice(openFailedText);
    }
    _state.opening = false;
    Q_EMIT changed();
}

QCoro::Task<void> MailAutomaticUpdateGateController::_later()
{
    // While the browser is being opened the banner's buttons wait for it.
    if (!_state.update || _state.opening)
        co_return;
    const MailUpdateCheck update = *_state.update;
    const MailUpdateReminderStore reminders = _reminders;
    // Taken down before the store is written, so the banner does not wait for it. No member is
    // used after the await, hence no QPointer here.
    _state.update.reset();
    Q_EMIT changed();
    try {
        co_await reminders.later(update, _ports.clock->now());
    } catch (...) {
        // Unstored, the banner stays down only until the next check offers it again.
    }
}
