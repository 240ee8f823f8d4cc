#include "data/security/mail_app_lock.h"

#include "core/errors.h"

const QString MailAppLock::enabledKey = QStringLiteral("vorn_mail.biometric_app_lock.v1");

MailAppLock::MailAppLock(SecureStorePtr store) : _store(std::move(store)) {}

QCoro::Task<bool> MailAppLock::isEnabled()
{
    const SecureStorePtr store = _store;
    const std::optional<QString> value = co_await store->read(enabledKey);
    if (!value || *value == QLatin1String("false"))
        co_return false;
    if (*value == QLatin1String("true"))
        co_return true;
    throw FormatException(QStringLiteral("Invalid App Lock preference"));
}

QCoro::Task<bool> MailAppLock::isAvailable() { co_return false; }

QCoro::Task<bool> MailAppLock::changeEnabled(bool enabled)
{
    const SecureStorePtr store = _store;
    if (!co_await isAvailable())
        co_return false;
    co_await store->write(enabledKey, enabled ? QStringLiteral("true") : QStringLiteral("false"));
    co_return true;
}
