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

// A minute's check refetches a page of mail: megabytes of message text
// mapped on workers, and a cache of the page several megabytes long encoded,
// sealed and stored. glibc gives each thread that allocates at the same time
// as another an arena of its own, up to eight per core, and each arena keeps
// up to the trim threshold of freed memory: over a day the workers' arenas
// held several times the live heap. Its own thresholds, which grow with the
// largest buffer freed, kept even more; fixing them low instead handed every
// large buffer back at once and faulted it in again on the next check, a
// third more CPU than glibc's own thresholds.
//
// So every thread allocates from one arena, whose freed memory (a check's
// worth, up to kHeapTrimThreshold at its top) is used again by the next
// check; only a buffer of kHeapMmapThreshold or more (a large literal, say)
// gets a mapping of its own, returned when it is freed. Called once, before
// the program starts a thread or allocates much.
constexpr int kHeapArenas = 1;
constexpr int kHeapMmapThreshold = 16 * 1024 * 1024;
constexpr int kHeapTrimThreshold = 32 * 1024 * 1024;

inline void keepFreedHeapForReuse()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kHeapArenas);
    mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
#endif
}
