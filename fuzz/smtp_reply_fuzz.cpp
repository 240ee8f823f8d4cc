// Server bytes through the SMTP reply framer and parser (and EHLO reading);
// the same bytes as a message through the DATA payload, whose only lone "."
// line must be the last.
#include "data/mail/smtp/smtp_command.h"
#include "data/mail/smtp/smtp_errors.h"
#include "data/mail/smtp/smtp_framer.h"
#include "data/mail/smtp/smtp_reply.h"

#include <cstddef>
#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the read size, so lines get split everywhere.
    const qsizetype chunk = 1 + data[0] % 64;
    const QByteArrayView input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

    SmtpReplyFramer framer(1024, 64);
    try {
        for (qsizetype at = 0; at < input.size(); at += chunk) {
            framer.feed(input.sliced(at, std::min(chunk, input.size() - at)));
            while (auto lines = framer.next()) {
                try {
                    const SmtpReply reply = parseSmtpReply(*lines);
                    if (reply.code < 200 || reply.code > 599)
                        __builtin_trap();
                    std::ostringstream printed;
                    PrintTo(parseEhloReply(reply), &printed);
                } catch (const SmtpProtocolError&) {
                }
            }
        }
    } catch (const SmtpProtocolError&) {
        // an oversized line or reply: the connection would be dropped
    }

    const QByteArray payload = smtpDataPayload(input);
    const qsizetype end = payload.indexOf("\r\n.\r\n");
    const bool onlyTerminator = payload == ".\r\n";
    if (!onlyTerminator && (end != payload.size() - 5 || payload.startsWith(".\r\n")))
        __builtin_trap();
    return 0;
}
