// The body of the latest-release record, as the update check reads it: strict
// UTF-8 JSON, an object or nothing. Whatever it holds, the check gives a
// status and a sentence, or the documented type error; the only address it
// hands out is the product's web page, and it offers an update only with an
// https installer from the repository's own release downloads.
#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/json.h"
#include "data/updates/mail_update_service.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const QString kInstalled[] = {QStringLiteral("0.5.18"), QStringLiteral("1.0.0+7"), QStringLiteral("v2.3.4"),
                                         QStringLiteral("0.0.0")};
    const QString& installed = kInstalled[data[0] % std::size(kInstalled)];
    const QByteArray body(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

    std::optional<Json> release;
    try {
        Json parsed = parseJson(body);
        if (parsed.is_object())
            release = std::move(parsed);
    } catch (const FormatException&) {
    }
    MailUpdateCheck check;
    try {
        check = mailUpdateCheckFor(release, installed);
    } catch (const TypeError&) {
        return 0;
    }
    if (check.message.isEmpty() || check.sourceLabel != QLatin1String("Quillet Pro updates"))
        __builtin_trap();
    const QUrl webPage(InstallationSettings::current().productWebPageUrl);
    if (check.destination && *check.destination != webPage)
        __builtin_trap();
    if (!release && (check.status != MailUpdateStatus::unavailable || check.tagName || check.destination))
        __builtin_trap();
    if (check.status != MailUpdateStatus::unavailable && !check.tagName)
        __builtin_trap();
    if (check.status == MailUpdateStatus::updateAvailable) {
        const std::optional<QUrl> installer = releaseAssetForDevice(*release);
        if (!installer || installer->scheme() != QLatin1String("https")
            || installer->host().toLower() != InstallationSettings::current().updateWebHost.toLower()
            || compareMailVersions(installed, *check.tagName) != -1)
            __builtin_trap();
    }
    if (check.status == MailUpdateStatus::latest && compareMailVersions(installed, *check.tagName).value_or(-1) < 0)
        __builtin_trap();
    return 0;
}
