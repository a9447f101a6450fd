#pragma once
// NodeIdentity: this machine's identifier, a random lower-case UUID kept in the preferences under
// "triggerLogNode". Trigger-log lines and clip metadata (`node`) carry it.
#include <string>

namespace burlix::NodeIdentity {

inline constexpr const char* preferenceKey = "triggerLogNode";

// The identifier, fixed for the life of the process: the stored text when one is stored (any
// text, even an empty one), else a new lower-case UUID that is stored and used. Computed once,
// on first use; any thread.
const std::string& id();

}  // namespace burlix::NodeIdentity
