#pragma once

// __GLIBC__ comes from <features.h>, which only a libc header brings in: test
// it before that and the setting compiles to nothing wherever this header is
// included first, as in the program's main.cpp.
#if __has_include(<features.h>)
#include <features.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

// A page of mail allocates and frees megabytes of message text. glibc hands a
// freed stretch at the top of its heap back to the kernel once it passes the
// trim threshold, which it raises only after a large mapping of its own was
// freed; left to that, every page fetch faulted its memory in afresh. Fixed
// thresholds keep up to 16 MiB for the next fetch, and give each allocation of
// 4 MiB or more (a large literal, say) a mapping of its own, returned when it
// is freed. Called once, before the program allocates much.
inline void keepFreedHeapForReuse()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}
