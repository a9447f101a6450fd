#pragma once
// BurlixPermission: the four things the program needs the system to allow, what each stands for
// on Linux, and how their status is read:
//   - microphone: the sound server answers (it names its default input);
//   - accessibility: a display is open and offers XTest, so clicks and scrolls can be posted;
//   - input monitoring: the display offers XInput 2 raw key events (the typing guard);
//   - automation: the clips folder takes the "user.xdg.comment" attribute (clip transcripts as
//     file-manager comments); a folder that refuses it is "Missing", a missing one "Unknown".
// Nothing here can ask the user: "Check Again" reads the status again. The shown names say what
// is checked, since nothing here is granted by the user.
//
// Readers may run on any thread; a reading takes a few milliseconds (a display connection, a
// sound-server query, one attribute read).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class BurlixPermission { microphone, accessibility, inputMonitoring, automation };

std::string_view rawValue(BurlixPermission value);
template <>
std::span<const BurlixPermission> allCases<BurlixPermission>();
template <>
std::optional<BurlixPermission> fromRawValue<BurlixPermission>(std::string_view text);

namespace Permissions {

enum class Status { granted, denied, notAsked, unknown };
using Statuses = std::map<BurlixPermission, Status>;

// "Microphone", "Clicks and scrolls", "Key activity", "File comments".
std::string_view title(BurlixPermission permission);
// What the permission is for and what is checked, the row's tooltip.
std::string_view help(BurlixPermission permission);
// What to do while it is missing, one sentence.
std::string_view remedy(BurlixPermission permission);
// "Available", "Missing", "Not checked yet", "Unknown"; empty for a status not read yet.
std::string_view statusText(std::optional<Status> status);
// False when granted; when denied, only accessibility and input monitoring may ask again; true
// for not asked, unknown and a status not read yet.
bool canRequest(BurlixPermission permission, std::optional<Status> status);

// Reads the status of each permission.
class Probe {
public:
    virtual ~Probe() = default;
    virtual Status read(BurlixPermission permission) = 0;
};

// All four, in case order.
Statuses readAll(Probe& probe);

// The automation status of a clips folder: granted when it takes user attributes, denied when its
// file system refuses them, unknown when it is missing or cannot be read.
Status automationStatus(const std::filesystem::path& clipsFolder);

// The system's probe: the sound server, the display `displayName` (empty: $DISPLAY) and the clips
// folder.
std::unique_ptr<Probe> systemProbe(std::string displayName, std::filesystem::path clipsFolder);

}  // namespace Permissions
}  // namespace burlix
