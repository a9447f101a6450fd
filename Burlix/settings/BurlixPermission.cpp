#include "Burlix/settings/BurlixPermission.h"

#include <array>
#include <cerrno>

#include "Platform/Audio.h"
#include "Platform/Files.h"
#include "Platform/InputActivity.h"
#include "Platform/InputEvents.h"
#include "Platform/XAttr.h"

namespace burlix {

namespace {
constexpr std::array cases{BurlixPermission::microphone, BurlixPermission::accessibility,
                           BurlixPermission::inputMonitoring, BurlixPermission::automation};
}  // namespace

std::string_view rawValue(BurlixPermission value) {
    switch (value) {
        case BurlixPermission::microphone: return "microphone";
        case BurlixPermission::accessibility: return "accessibility";
        case BurlixPermission::inputMonitoring: return "inputMonitoring";
        case BurlixPermission::automation: return "automation";
    }
    return {};
}

template <>
std::span<const BurlixPermission> allCases<BurlixPermission>() {
    return cases;
}

template <>
std::optional<BurlixPermission> fromRawValue<BurlixPermission>(std::string_view text) {
    for (BurlixPermission permission : cases) {
        if (rawValue(permission) == text) return permission;
    }
    return std::nullopt;
}

namespace Permissions {

std::string_view title(BurlixPermission permission) {
    switch (permission) {
        case BurlixPermission::microphone: return "Microphone";
        case BurlixPermission::accessibility: return "Clicks and scrolls";
        case BurlixPermission::inputMonitoring: return "Key activity";
        case BurlixPermission::automation: return "File comments";
    }
    return {};
}

std::string_view help(BurlixPermission permission) {
    switch (permission) {
        case BurlixPermission::microphone:
            return "Listening for pops and other sounds. Checked by asking the sound server (PulseAudio or PipeWire) for "
                   "its default input.";
        case BurlixPermission::accessibility:
            return "Roviro clicks, hiss scrolling and clicks on verdict cards are posted through XTest. Checked by "
                   "opening the X display and finding its XTEST extension.";
        case BurlixPermission::inputMonitoring:
            return "The typing guard, which holds sounds while you type, sees key activity through XInput 2. Checked by "
                   "finding XInput 2 on the X display.";
        case BurlixPermission::automation:
            return "Clip transcripts as file comments, and clip folder views, are kept in extended attributes "
                   "(user.xdg.comment). Checked by reading one on the clips folder.";
    }
    return {};
}

std::string_view remedy(BurlixPermission permission) {
    switch (permission) {
        case BurlixPermission::microphone:
            return "Start the sound server (PulseAudio or PipeWire) and connect a microphone.";
        case BurlixPermission::accessibility:
            return "Start Burlix in an X11 session (or under XWayland) whose display offers XTEST.";
        case BurlixPermission::inputMonitoring:
            return "Start Burlix in an X11 session (or under XWayland) whose display offers XInput 2.";
        case BurlixPermission::automation:
            return "Keep the clips folder on a file system with user extended attributes (ext4, XFS or Btrfs; not FAT).";
    }
    return {};
}

std::string_view statusText(std::optional<Status> status) {
    if (!status) return {};
    switch (*status) {
        case Status::granted: return "Available";
        case Status::denied: return "Missing";
        case Status::notAsked: return "Not checked yet";
        case Status::unknown: return "Unknown";
    }
    return {};
}

bool canRequest(BurlixPermission permission, std::optional<Status> status) {
    if (!status) return true;
    switch (*status) {
        case Status::granted: return false;
        case Status::denied:
            return permission == BurlixPermission::accessibility || permission == BurlixPermission::inputMonitoring;
        case Status::notAsked:
        case Status::unknown: return true;
    }
    return true;
}

Statuses readAll(Probe& probe) {
    Statuses statuses;
    for (BurlixPermission permission : cases) statuses.emplace(permission, probe.read(permission));
    return statuses;
}

Status automationStatus(const std::filesystem::path& clipsFolder) {
    // Reading an attribute the folder does not have tells whether its file system keeps user
    // attributes at all, without writing anything.
    const auto read = XAttr::get(clipsFolder, "xdg.comment");
    if (read) return Status::granted;
    switch (read.error().code) {
        case ENODATA: return Status::granted;
        case ENOTSUP: return Status::denied;
        default: return Status::unknown;
    }
}

namespace {

class SystemProbe final : public Probe {
public:
    SystemProbe(std::string displayName, std::filesystem::path clipsFolder)
        : displayName_(std::move(displayName)), clipsFolder_(std::move(clipsFolder)) {}

    Status read(BurlixPermission permission) override {
        switch (permission) {
            case BurlixPermission::microphone:
                // A server that can name its default input (or say it has none) is one that records.
                return audio::AudioHardware::system().defaultInputDevice() ? Status::granted : Status::denied;
            case BurlixPermission::accessibility: {
                const auto events = InputEvents::openDisplay(displayName_);
                return events && events->isTrusted() ? Status::granted : Status::denied;
            }
            case BurlixPermission::inputMonitoring:
                return KeyboardActivitySource::open(displayName_) ? Status::granted : Status::denied;
            case BurlixPermission::automation: return automationStatus(clipsFolder_);
        }
        return Status::unknown;
    }

private:
    std::string displayName_;
    std::filesystem::path clipsFolder_;
};

}  // namespace

std::unique_ptr<Probe> systemProbe(std::string displayName, std::filesystem::path clipsFolder) {
    return std::make_unique<SystemProbe>(std::move(displayName), std::move(clipsFolder));
}

}  // namespace Permissions
}  // namespace burlix
