#pragma once
// The C library's allocator, set up for a long-running program of many threads.
//
// By default glibc gives threads up to eight arenas per core, and a block freed by another thread
// goes back to the arena it came from: with the sixty threads of the application (queues passing
// clips, sidecars and journal records from one to another) each arena kept its own free chunks,
// and the memory the program held grew with every clip long after what it used had stopped
// growing. Two arenas keep that slack small; the application's allocations are few and short, so
// the threads rarely wait for one.
#include <optional>
#include <string_view>

namespace burlix::Allocator {

// The arenas the application's allocator is limited to.
inline constexpr int applicationArenas = 2;

// The arena limit to set, given the values of the environment variables MALLOC_ARENA_MAX and
// GLIBC_TUNABLES (null: unset): none when either already chooses one, so that a person measuring
// another setting gets it.
std::optional<int> arenaLimit(const char* mallocArenaMax, const char* glibcTunables, int wanted);

// Limits the allocator to `arenas` arenas unless the environment chose. Call before the first
// thread starts: threads already running keep the arenas they have.
void limitArenas(int arenas = applicationArenas);

}  // namespace burlix::Allocator
