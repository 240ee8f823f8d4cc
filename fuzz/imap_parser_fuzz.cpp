// Server bytes through the framer, then every framed response through the parser;
// also the loose pieces (token values, sequence sets, modified UTF-7) on their own.
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_framer.h"
#include "data/mail/imap/imap_response.h"
#include "data/mail/imap/imap_tokenizer.h"
#include "data/mail/imap/imap_utf7.h"

#include <cstddef>
#include <cstdint>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the read size, so literals and lines get split everywhere.
    const qsizetype chunk = 1 + data[0] % 64;
    const QByteArrayView input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

    ImapFramer framer(1 << 20, 1 << 16);
    try {
        for (qsizetype at = 0; at < input.size(); at += chunk) {
            framer.feed(input.sliced(at, std::min(chunk, input.size() - at)));
            while (auto response = framer.next()) {
                try {
                    const ImapResponse parsed = parseImapResponse(*response);
                    std::ostringstream printed;
                    printed << parsed;
                    if (const auto* list = std::get_if<ImapListResponse>(&parsed))
                        (void)list->entry.decodedName();
                } catch (const ImapProtocolError&) {
                }
            }
        }
    } catch (const ImapProtocolError&) {
        // an oversized literal or line: the connection would be dropped
    }

    try {
        ImapCursor cursor(input);
        (void)imap_token::readValue(cursor);
    } catch (const ImapProtocolError&) {
    }
    try {
        (void)imap_token::parseSequenceSet(input.first(std::min<qsizetype>(input.size(), 64)), 10000);
    } catch (const ImapProtocolError&) {
    }
    if (auto decoded = tryDecodeImapUtf7(input)) {
        if (encodeImapUtf7(*decoded) != input)
            __builtin_trap();  // a valid name must round-trip
    }
    return 0;
}
