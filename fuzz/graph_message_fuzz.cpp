// Graph message objects as received: the mapping either refuses a field of the
// wrong type or gives a record that keeps its promises.
#include "core/errors.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/service/cpanel_mail_service.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Json message;
    try {
        message = parseJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    } catch (const FormatException&) {
        return 0;
    }
    const MailAccount account({.email = QStringLiteral("me@contoso.com"), .useOAuth2 = true,
                               .oauthTransport = MailAccount::graphTransport()});
    try {
        const MailItem item = CpanelMailService::_graphMailItem(message, account, QStringLiteral("inbox"));
        if (item.subject().trimmed().isEmpty() || item.sender().isEmpty())
            __builtin_trap();
        if (item.htmlBody().size() > kMaxStoredHtmlBodyLength || item.uid() || item.uidValidity())
            __builtin_trap();
        if (item.mailboxPath() != QLatin1String("inbox") || item.body() != item.body().trimmed())
            __builtin_trap();
        for (const QString& address : item.toAddresses() + item.ccAddresses()) {
            if (address.isEmpty() || address != address.trimmed())
                __builtin_trap();
        }
        // What the record stores reads back the same.
        if (MailItem::fromJson(item.toJson()).identity() != item.identity())
            __builtin_trap();
    } catch (const TypeError&) {
    }
    return 0;
}
