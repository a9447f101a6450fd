#pragma once
// The bytes the process's heap holds for the program: what glibc's allocator has handed out and
// not taken back, over all its arenas and its own mappings (mallinfo2). In a sanitized build the
// sanitizer's allocator stands in for glibc's, so its count of allocated bytes is read instead.
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (GCC ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace burlix::bench {

inline double heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return double(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd);
#endif
}

}  // namespace burlix::bench
