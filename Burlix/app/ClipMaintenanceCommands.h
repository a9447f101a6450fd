#pragma once
// The control commands that look after the clips themselves rather than the controller. Main
// actor; each hands its reply to `done`, later for the commands whose work runs elsewhere.
#include <functional>

#include "Platform/Json.h"

namespace burlix::ClipMaintenanceCommands {

// {"cmd":"restoreTags","snapshot":PATH,"apply":BOOL,"tagsOnly":BOOL}: compares the clips of the
// clip library with an attribute snapshot (a leading "~" is the home folder) and, with "apply",
// writes back the snapshot's attributes that a clip lacks; with "tagsOnly" only the Finder tags
// count. The comparison runs off the main actor; `done` gets {"ok", "applied", "differing",
// "restored", "missing", "failed"} on the main actor, "ok" true when nothing failed. Without a
// snapshot path the failure lists the snapshot folder; a snapshot that cannot be read, or a clip
// whose attributes or lock cannot be had, fails with "couldn't read that snapshot".
void restoreTags(const json::Value& request, std::function<void(json::Value)> done);

}  // namespace burlix::ClipMaintenanceCommands
