#include "data/notifications/mail_notifications.h"

#include "core/async.h"
#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"

const QString MailNotifications::copyCodeActionId = QStringLiteral("copy_mail_verification_code");

struct MailNotifications::State {
    std::shared_ptr<DesktopNotificationBackend> backend;
    ClipboardPortPtr clipboard;
    bool initialized = false;
    OpenAccount onOpenAccount;
    OpenTarget onOpenTarget;
};

DesktopNotificationBackend::~DesktopNotificationBackend() = default;

MailNotifications::MailNotifications(std::shared_ptr<DesktopNotificationBackend> backend, ClipboardPortPtr clipboard)
    : _state(std::make_shared<State>())
{
    _state->backend = std::move(backend);
    _state->clipboard = std::move(clipboard);
}

MailNotifications::~MailNotifications() = default;

bool MailNotifications::isInitialized() const
{
    return _state->initialized;
}

QCoro::Task<std::optional<qint64>> MailNotifications::initialize(OpenAccount onOpenAccount, OpenTarget onOpenTarget)
{
    const std::shared_ptr<State> state = _state;
    state->onOpenAccount = std::move(onOpenAccount);
    state->onOpenTarget = std::move(onOpenTarget);
    if (!state->initialized) {
        const InstallationSettings& installation = InstallationSettings::current();
        DesktopNotificationSettings settings{
            .appName = installation.notificationDisplayName,
            .appUserModelId = installation.notificationAppUserModelId,
            .activatorId = installation.notificationActivatorId,
        };
        // The backend outlives this object; a click after it is gone opens nothing.
        std::weak_ptr<State> weak = state;
        co_await state->backend->initialize(settings, [weak](DesktopNotificationResponse response) {
            if (const std::shared_ptr<State> alive = weak.lock())
                _handleNotificationResponse(alive, std::move(response));
        });
        state->initialized = true;
    }
    co_return co_await _readLaunchAccountKey(state);
}

QCoro::Task<std::optional<qint64>> MailNotifications::_readLaunchAccountKey(std::shared_ptr<State> state)
{
    // The background task passes no callbacks and handles no launch.
    if (!state->onOpenAccount)
        co_return std::nullopt;
    try {
        const std::optional<DesktopNotificationResponse> launch = co_await state->backend->launchResponse();
        if (!launch)
            co_return std::nullopt;
        const std::optional<MailNotificationTarget> target = mailNotificationTargetFromPayload(launch->payload);
        if (!target)
            co_return std::nullopt;
        if (target->hasMessage()) {
            if (const OpenTarget open = state->onOpenTarget)
                co_await open(*target);
            co_return target->accountNumber;
        }
        const OpenAccount open = state->onOpenAccount;
        co_await open(target->accountNumber);
        co_return target->accountNumber;
    } catch (...) {
        co_return std::nullopt;
    }
}

void MailNotifications::_handleNotificationResponse(const std::shared_ptr<State>& state,
                                                    DesktopNotificationResponse response)
{
    if (response.actionId == copyCodeActionId) {
        copyMailCodeFromNotification(response, state->clipboard);
        return;
    }
    const std::optional<MailNotificationTarget> target = mailNotificationTargetFromPayload(response.payload);
    if (!target)
        return;
    // Started, not awaited; each callable is kept alive until its task has ended.
    if (target->hasMessage() && state->onOpenTarget) {
        spawn([open = state->onOpenTarget, target = *target] { return open(target); });
        return;
    }
    if (state->onOpenAccount)
        spawn([open = state->onOpenAccount, number = target->accountNumber] { return open(number); });
}

QCoro::Task<bool> MailNotifications::requestPermission() const
{
    co_return _state->initialized;
}

QCoro::Task<void> MailNotifications::showNewMailForAccount(QString address, int count, MailNotificationMessage message)
{
    const std::shared_ptr<State> state = _state;
    if (!state->initialized || count <= 0 || trimmedMailText(address).isEmpty())
        co_return;
    DesktopNotification notification{
        .id = mailNotificationIdForAccount(address),
        .title = newMailNotificationTitle(address, count),
        .body = newMailNotificationBody(address, count, message.sender, message.subject),
        .payload = mailNotificationPayload(address, message),
    };
    co_await state->backend->show(std::move(notification));
}

void copyMailCodeFromNotification(const DesktopNotificationResponse& response, ClipboardPortPtr clipboard)
{
    if (response.actionId != MailNotifications::copyCodeActionId || !clipboard)
        return;
    const std::optional<QString> code = mailNotificationOtpFromPayload(response.payload);
    if (!code)
        return;
    spawn([clipboard, text = *code] { return clipboard->setText(text); });
}
