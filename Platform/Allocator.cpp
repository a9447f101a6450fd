#include "Platform/Allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <string>

namespace burlix::Allocator {

std::optional<int> arenaLimit(const char* mallocArenaMax, const char* glibcTunables, int wanted) {
    if (mallocArenaMax != nullptr && *mallocArenaMax != '\0') return std::nullopt;
    if (glibcTunables != nullptr && std::string_view(glibcTunables).find("glibc.malloc.arena_max") != std::string_view::npos) {
        return std::nullopt;
    }
    if (wanted < 1) return std::nullopt;
    return wanted;
}

void limitArenas(int arenas) {
    if (const auto limit = arenaLimit(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"), arenas)) {
        ::mallopt(M_ARENA_MAX, *limit);
    }
}

}  // namespace burlix::Allocator
