#pragma once

// The nesting guard's contract, checked against GMime's own reading: it cuts
// exactly the messages whose GMime tree goes deeper than the cap, and what it
// keeps builds no deeper. The guard alone makes no tree, so this builds both.
// Inputs are those of the nesting fuzz target: the first byte picks a cap and
// the parameter modes, the rest is the message.

#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mime_nesting_guard.h"
#include "tests/support/mime_reading.h"

#include <QByteArray>

#include <optional>

namespace mimetest {

struct NestingFault {
    const char* what;
    int depth;  // of GMime's tree where it broke
};

inline std::optional<NestingFault> nestingGuardFault(const QByteArray& input)
{
    ensureGMimeInitialized();
    // Small caps let short inputs reach them; the first byte picks one and
    // whether parameters are read loosely, as the mail code reads them.
    if (input.isEmpty())
        return std::nullopt;
    const auto pick = static_cast<unsigned char>(input[0]);
    static const int kCaps[] = {1, 2, 3, 5, 8, 16, 32, kMaxMimeDepth};
    const int cap = kCaps[pick & 7];
    ParserOptionsPtr options(g_mime_parser_options_new());
    if (pick & 8)
        g_mime_parser_options_set_parameter_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    if (pick & 16)
        g_mime_parser_options_set_rfc2047_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    const QByteArray raw = input.sliced(1);

    const std::optional<QByteArray> kept = mimeCutAtNestingLimit(raw, options.get(), cap);
    const int depth = treeDepth(raw, options.get());
    // A message GMime cannot read at all reads the same cut or not.
    if (kept && depth <= cap && (depth >= 0 || treeDepth(*kept, options.get()) >= 0))
        return NestingFault{"cut a message within the cap", depth};
    if (!kept && depth > cap)
        return NestingFault{"left a message deeper than the cap", depth};
    if (kept) {
        if (!raw.startsWith(*kept))
            return NestingFault{"kept bytes that are not the message's start", depth};
        const int keptDepth = treeDepth(*kept, options.get());
        if (keptDepth > cap)
            return NestingFault{"what it kept is still deeper than the cap", keptDepth};
    }
    return std::nullopt;
}

}  // namespace mimetest
