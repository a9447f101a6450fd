#pragma once
// The desktop's RealtimeKit service ("org.freedesktop.RealtimeKit1" on the system bus, object
// "/org/freedesktop/RealtimeKit1"): it raises a thread's scheduling priority for a process that
// may not raise it itself (no CAP_SYS_NICE, no RLIMIT_NICE, as in a desktop session), within
// limits of its own; the sound servers ask it for their threads. Asked with `gdbus`, as the
// desktop's other services are.
//
// The calls are stateless and block their caller while `gdbus` runs (at most
// `timeLimitSeconds`); `requestHighPriority` hands its call to a queue of its own instead.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace burlix::RealtimeKit {

// The address of the bus the service is asked on; empty for the system bus. Tests set it to a
// private bus's address before anything asks.
inline std::string busAddress;

inline constexpr double timeLimitSeconds = 5.0;

// The lowest nice level the service grants (its property MinNiceLevel), or why none could be
// read: "gdbus-missing", "timed-out" or "no-service" (no service on the bus, or no number).
std::expected<int, std::string> minNiceLevel();

// Asks the service to run thread `thread` of process `process` at nice level `level`
// (MakeThreadHighPriorityWithPID: the call comes from `gdbus`, not from `process`). Why not,
// when it did not: "gdbus-missing", "timed-out" or "refused" (also when nothing answered).
std::expected<void, std::string> makeThreadHighPriority(pid_t process, pid_t thread, int level);

// Asks, on the service's own queue, for thread `thread` of this process to run at nice level
// `level`, or at the lowest the service grants when that is higher. Where nothing grants it the
// log says so once every request made meanwhile is answered, naming every thread refused so far
// (each name once): "[Burlix] thread-priority-not-raised threads=NAME,NAME level=N reason=WHY",
// WHY as the two calls above give it (the levels and reasons met, each once, comma-separated).
// A thread refused later writes the line again only when its name is new. Any thread; returns
// at once.
void requestHighPriority(pid_t thread, int level);

// Returns once every request made before has been answered. Not from the service's queue.
void waitForRequests();

}  // namespace burlix::RealtimeKit
