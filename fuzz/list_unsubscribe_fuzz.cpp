// List-Unsubscribe headers as received: only https and mailto destinations may
// come out, and a mail request's address never holds a control character.
#include "data/mail/records/mail_unsubscribe.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString header = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const UnsubscribeDestination& destination : extractUnsubscribeDestinations(header)) {
        const QString scheme = destination.uri.scheme().toLower();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
            __builtin_trap();
    }
    if (const auto request = extractUnsubscribeEmailRequest(header)) {
        for (const QChar c : request->address + request->subject) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                __builtin_trap();
        }
        if (request->subject.isEmpty() || request->subject.size() > 120)
            __builtin_trap();
    }
    return 0;
}
