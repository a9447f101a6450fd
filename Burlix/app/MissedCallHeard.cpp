// Calls already heard: the saved clip of the day that a missed-call candidate may really be, its
// one-line summary and sidecar object, and the missed-call folder's name.
#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "Platform/Clock.h"

namespace fs = std::filesystem;

namespace burlix::MissedCallLocator {
namespace {

constexpr double heardToleranceSeconds = 0.3;
constexpr std::array<std::string_view, 6> colourTags{"Green", "Red", "Yellow", "Blue", "Single", "Missed Double"};

// "3.07.42pm ": the start of every clip name detected in that second.
std::string namePrefix(text::Date date) {
    const text::CivilTime time = text::civilTime(date, text::Zone::local);
    const int hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;
    return fmt::format("{}.{:02}.{:02}{} ", hour12, time.minute, time.second, time.hour < 12 ? "am" : "pm");
}


void removeAll(std::string& text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

std::string trimmedReason(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The clip's folder below the day folder, compared component by component after both are
// resolved ("2026-12-13x" is not inside "2026-12-13"); none when the clip lies outside the day.
std::optional<std::string> folderBelow(const fs::path& clipFolder, const fs::path& day) {
    std::error_code error;
    const fs::path resolvedFolder = fs::weakly_canonical(clipFolder, error);
    if (error) return std::nullopt;
    const fs::path resolvedDay = fs::weakly_canonical(day, error);
    if (error) return std::nullopt;
    auto folderPart = resolvedFolder.begin();
    for (const auto& dayPart : resolvedDay) {
        if (dayPart.empty()) continue;
        while (folderPart != resolvedFolder.end() && folderPart->empty()) ++folderPart;
        if (folderPart == resolvedFolder.end() || *folderPart != dayPart) return std::nullopt;
        ++folderPart;
    }
    std::string relative;
    for (; folderPart != resolvedFolder.end(); ++folderPart) {
        if (folderPart->empty()) continue;
        if (!relative.empty()) relative += '/';
        relative += folderPart->string();
    }
    return relative;
}

std::optional<std::string> sequenceText(const nlohmann::json& sidecar) {
    const auto sequence = sidecar.find("sequence");
    if (sequence == sidecar.end() || !sequence->is_object()) return std::nullopt;
    const auto of = sequence->find("of");
    const auto position = sequence->find("position");
    if (of == sequence->end() || position == sequence->end() || !of->is_number_integer() ||
        !position->is_number_integer()) {
        return std::nullopt;
    }
    const auto outcome = sequence->find("outcome");
    const bool lone = outcome != sequence->end() && outcome->is_string() && outcome->get<std::string>() == "lone";
    return fmt::format("{}{} of {}", lone ? "lone call, " : "call ", position->get<std::int64_t>(),
                       of->get<std::int64_t>());
}

}  // namespace

const std::set<std::string, std::less<>>& Heard::heldBackFolders() {
    static const std::set<std::string, std::less<>> folders{"Rejected", "Blocked", "Background", "Speech Samples",
                                                            "Speech Dropouts"};
    return folders;
}

bool Heard::isHeldBack(std::string_view folder) { return heldBackFolders().contains(folder); }

std::string Heard::place(std::string_view folder) {
    if (folder.empty()) return "detected";
    if (folder == "Routine") return "detected, Routine";
    return std::string(folder);
}

std::string Heard::summary() const {
    if (isHeldBack(folder)) return "Saved in " + folder + (reason ? ": " + *reason : std::string());
    std::vector<std::string> parts;
    if (sequence) parts.push_back(*sequence);
    std::vector<std::string> colours;
    for (const std::string& tag : tags) {
        if (std::ranges::find(colourTags, tag) != colourTags.end()) colours.push_back(tag);
    }
    if (!colours.empty()) parts.push_back(fmt::format("{}", fmt::join(colours, ", ")));
    std::string text = "Already heard: " + place(folder);
    if (!parts.empty()) text += fmt::format(" ({})", fmt::join(parts, "; "));
    return text;
}

nlohmann::json Heard::dictionary() const {
    nlohmann::json object = {{"folder", folder},
                             {"file", file},
                             {"tags", tags},
                             {"acted", !isHeldBack(folder)},
                             {"summary", summary()}};
    if (sequence) object["sequence"] = *sequence;
    if (reason) object["reason"] = *reason;
    return object;
}

std::optional<Heard> alreadyHeard(std::string_view sound, text::Date at, const fs::path& day) {
    const std::array<std::string, 3> prefixes{namePrefix(at - std::chrono::seconds(1)), namePrefix(at),
                                              namePrefix(at + std::chrono::seconds(1))};
    const double atSeconds = unixSeconds(at);

    std::error_code error;
    fs::recursive_directory_iterator walk(day, fs::directory_options::skip_permission_denied, error);
    if (error) return std::nullopt;

    std::optional<Heard> nearest;
    double nearestDistance = 0;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) break;
        const fs::path& path = walk->path();
        const std::string name = path.filename().string();
        if (name.starts_with('.')) {
            if (walk->is_directory(error)) walk.disable_recursion_pending();
            continue;
        }
        if (walk->is_directory(error)) {
            // The missed calls' own clips and the sibling microphones' copies are never the heard call.
            if (name == missedFolderName || name == "Siblings") walk.disable_recursion_pending();
            continue;
        }
        if (path.extension() != ".flac") continue;
        if (std::ranges::none_of(prefixes, [&](const std::string& prefix) { return name.starts_with(prefix); })) {
            continue;
        }
        const auto sidecar = SidecarFiles::readObject(CaptureLayout::metadataURL(path));
        if (!sidecar) continue;
        const auto detected = sidecar->find("detectedAtSeconds");
        if (detected == sidecar->end() || !detected->is_number()) continue;
        const double detectedSeconds = detected->get<double>();
        if (!std::isfinite(detectedSeconds)) continue;
        std::string clipSound = "pop";
        if (const auto stored = sidecar->find("sound"); stored != sidecar->end() && stored->is_string()) {
            clipSound = stored->get<std::string>();
        }
        removeAll(clipSound, "-rejected");
        removeAll(clipSound, "-blocked");
        const double distance = std::abs(detectedSeconds - atSeconds);
        if (!(distance <= heardToleranceSeconds)) continue;
        if (sound != "loud" && clipSound != sound) continue;
        if (nearest && !(distance < nearestDistance)) continue;
        const auto folder = folderBelow(path.parent_path(), day);
        if (!folder) continue;

        Heard heard;
        heard.folder = *folder;
        heard.file = name;
        for (const auto& tag : FinderTags::read(path)) heard.tags.push_back(tag.name);
        heard.sequence = sequenceText(*sidecar);
        if (Heard::isHeldBack(heard.folder)) {
            if (const auto detector = sidecar->find("detector"); detector != sidecar->end() && detector->is_string()) {
                const std::string& text = detector->get_ref<const std::string&>();
                if (text.find(": ") != std::string::npos) heard.reason = trimmedReason(text.substr(text.find(':') + 1));
            }
        }
        nearest = std::move(heard);
        nearestDistance = distance;
    }
    return nearest;
}

std::string folderName(std::string_view time, std::span<const Candidate> candidates) {
    const auto heard = std::ranges::count_if(
        candidates, [](const Candidate& candidate) { return candidate.heard && !Heard::isHeldBack(candidate.heard->folder); });
    const auto fresh = static_cast<std::ptrdiff_t>(candidates.size()) - heard;
    std::vector<std::string> parts;
    if (fresh > 0) parts.push_back(fmt::format("{} new", fresh));
    if (heard > 0) parts.push_back(fmt::format("{} heard", heard));
    return fmt::format("{} · {}", time, candidates.empty() ? std::string("no candidates") : fmt::format("{}", fmt::join(parts, ", ")));
}

}  // namespace burlix::MissedCallLocator
