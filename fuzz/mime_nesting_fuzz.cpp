// The nesting guard reads a message's structure as GMime does without building
// it: it must cut exactly the messages whose GMime tree goes deeper than the
// cap, and what it keeps must build no deeper. The guard alone makes no tree,
// so this target builds both to compare.
#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/mime_nesting_guard.h"
#include "tests/support/mime_reading.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what, int depth)
{
    std::fprintf(stderr, "mime_nesting_fuzz: %s (GMime depth %d)\n", what, depth);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ensureGMimeInitialized();
    // Small caps let short inputs reach them; the first byte picks one and
    // whether parameters are read loosely, as the mail code reads them.
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    static const int kCaps[] = {1, 2, 3, 5, 8, 16, 32, kMaxMimeDepth};
    const int cap = kCaps[pick & 7];
    ParserOptionsPtr options(g_mime_parser_options_new());
    if (pick & 8)
        g_mime_parser_options_set_parameter_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    if (pick & 16)
        g_mime_parser_options_set_rfc2047_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    const QByteArray raw(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

    const std::optional<QByteArray> kept = mimeCutAtNestingLimit(raw, options.get(), cap);
    const int depth = mimetest::treeDepth(raw, options.get());
    // A message GMime cannot read at all reads the same cut or not.
    if (kept && depth <= cap && (depth >= 0 || mimetest::treeDepth(*kept, options.get()) >= 0))
        fail("cut a message within the cap", depth);
    if (!kept && depth > cap)
        fail("left a message deeper than the cap", depth);
    if (kept) {
        if (!raw.startsWith(*kept))
            fail("kept bytes that are not the message's start", depth);
        const int keptDepth = mimetest::treeDepth(*kept, options.get());
        if (keptDepth > cap)
            fail("what it kept is still deeper than the cap", keptDepth);
    }
    return 0;
}
