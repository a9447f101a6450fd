#pragma once
// JournalRecovery: three process-wide flags that tell where launch recovery and quitting stand.
// The application delegate writes them on the main actor; the control dispatch, the "journal"
// command and the settings import read them from any thread, so each is an atomic.
#include <atomic>

namespace burlix::JournalRecovery {

// A quit has begun; never cleared.
inline std::atomic<bool> isQuitting{false};
// 1 while listening runs without the journal after the launch watchdog gave up waiting, else 0.
inline std::atomic<int> unavailable{0};
// Launch recovery has finished: the journal is ready.
inline std::atomic<bool> isReady{false};

}  // namespace burlix::JournalRecovery
