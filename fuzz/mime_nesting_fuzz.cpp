// The nesting guard reads a message's structure as GMime does without building
// it; the check it must pass is shared with the tests.
#include "tests/support/nesting_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto fault = mimetest::nestingGuardFault(input)) {
        std::fprintf(stderr, "mime_nesting_fuzz: %s (GMime depth %d)\n", fault->what, fault->depth);
        std::abort();
    }
    return 0;
}
