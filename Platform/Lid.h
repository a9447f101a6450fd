#pragma once
// The laptop lid: whether it is closed, from the ACPI lid buttons the kernel lists under
// /proc/acpi/button/lid (each a folder holding a "state" file whose line reads
// "state:      open" or "state:      closed").
#include <filesystem>

namespace burlix::Lid {

// True when a lid button under `root` reports "closed". No folder, no readable state or any other
// word: the lid counts as open (desktops have no lid). Any thread.
bool isClosed(const std::filesystem::path& root = "/proc/acpi/button/lid");
// True when a lid button under `root` reports a state ("open" or "closed"): the machine has a lid
// whose closing can be told. Any thread.
bool exists(const std::filesystem::path& root = "/proc/acpi/button/lid");

}  // namespace burlix::Lid
