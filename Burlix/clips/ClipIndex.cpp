#include "Burlix/clips/ClipIndex.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "Burlix/clips/ClipMoveRecovery.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"

namespace burlix {

namespace {

namespace fs = std::filesystem;

// Whether `path` lies under `folder`, component by component after removing "." and "..".
bool liesUnder(const fs::path& path, const fs::path& folder) {
    const fs::path within = path.lexically_normal();
    const fs::path container = folder.lexically_normal();
    auto inner = within.begin();
    for (auto outer = container.begin(); outer != container.end(); ++outer) {
        // A trailing separator leaves an empty last component.
        if (outer->empty() && std::next(outer) == container.end()) break;
        if (inner == within.end() || *inner != *outer) return false;
        ++inner;
    }
    return inner != within.end();
}

double secondsApart(ClipIndex::Date a, ClipIndex::Date b) {
    return std::abs(std::chrono::duration<double>(a - b).count());
}

}  // namespace

std::string ClipIndex::normalisedLocation(const fs::path& url) {
    // An existing folder resolves as realpath resolves it, in one walk; weakly_canonical, which
    // would read every component as a possible link, is left for a folder not there (yet).
    fs::path parent;
    if (auto resolved = resolvedRealPath(url.parent_path())) {
        parent = std::move(*resolved);
    } else {
        std::error_code error;
        parent = fs::weakly_canonical(url.parent_path(), error);
        if (error) parent = url.parent_path();
    }
    return (parent / url.filename()).lexically_normal().string();
}

ClipIndex& ClipIndex::shared() {
    // Never destroyed: journal handlers, writers and exit handlers may still record or look up
    // clips while the process's statics are being destroyed.
    static ClipIndex* const index = new ClipIndex();
    return *index;
}

void ClipIndex::record(const std::string& sound, Date detectedAt, const fs::path& url, const std::string& source) {
    const std::string location = normalisedLocation(url);
    {
        std::lock_guard guard(lock_);
        placeTakenLocked(location);
        const bool full = entries_.size() >= maximumEntries;
        Entry& entry = entries_.emplace_back();
        entry.detectedAt = detectedAt;
        entry.sound = placeIn<std::uint16_t>(names_, sound);
        entry.source = placeIn<std::uint16_t>(names_, source);
        setURLLocked(entry, url.native());
        // Trimmed in one step, so the cost comes once every thousand recordings.
        if (full) {
            entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(trimmedEntries));
            retableLocked();
        }
    }
    recorded().post();
}

template <class Number>
Number ClipIndex::placeIn(std::vector<std::string>& table, std::string_view text) {
    // The newest names are the likeliest.
    for (std::size_t place = table.size(); place > 0; --place) {
        if (table[place - 1] == text) return static_cast<Number>(place - 1);
    }
    table.emplace_back(text);
    return static_cast<Number>(table.size() - 1);
}

void ClipIndex::setURLLocked(Entry& entry, const std::string& url) {
    const std::size_t slash = url.rfind('/');
    const std::size_t split = slash == std::string::npos ? 0 : slash + 1;
    entry.folder = placeIn<std::uint32_t>(folders_, std::string_view(url).substr(0, split));
    entry.name = url.substr(split);
}

std::string ClipIndex::urlLocked(const Entry& entry) const { return folders_[entry.folder] + entry.name; }

std::optional<std::uint16_t> ClipIndex::nameLocked(const std::string& text) const {
    for (std::size_t place = 0; place < names_.size(); ++place) {
        if (names_[place] == text) return static_cast<std::uint16_t>(place);
    }
    return std::nullopt;
}

void ClipIndex::retableLocked() {
    std::vector<std::string> names, folders;
    for (Entry& entry : entries_) {
        entry.sound = placeIn<std::uint16_t>(names, names_[entry.sound]);
        entry.source = placeIn<std::uint16_t>(names, names_[entry.source]);
        entry.folder = placeIn<std::uint32_t>(folders, folders_[entry.folder]);
    }
    names_ = std::move(names);
    folders_ = std::move(folders);
}

MainActorObservers<>& ClipIndex::recorded() {
    static auto* const observers = new MainActorObservers<>();  // posts may outlive static destruction
    return *observers;
}

std::optional<fs::path> ClipIndex::lookup(const std::string& sound, Date detectedAt, const fs::path& folder,
                                          const std::optional<std::string>& source) const {
    std::optional<fs::path> chosen;
    {
        std::lock_guard guard(lock_);
        const std::optional<std::uint16_t> soundName = nameLocked(sound);
        const std::optional<std::uint16_t> sourceName = source ? nameLocked(*source) : std::nullopt;
        if (!soundName || (source && !sourceName)) return std::nullopt;  // no entry has them
        double nearest = 0;
        for (const Entry& entry : entries_) {
            if (entry.sound != *soundName || (source && entry.source != *sourceName)) continue;
            const double apart = secondsApart(entry.detectedAt, detectedAt);
            if (apart > lookupToleranceSeconds) continue;
            if (!chosen || apart < nearest) {
                chosen = urlLocked(entry);
                nearest = apart;
            }
        }
    }
    // Only the nearest candidate counts: a farther one is never tried in its place.
    if (!chosen || !liesUnder(*chosen, folder)) return std::nullopt;
    std::error_code error;
    if (!fs::exists(*chosen, error)) return std::nullopt;
    return chosen;
}

void ClipIndex::moved(const fs::path& from, const fs::path& to) {
    const std::string former = normalisedLocation(from);
    std::string destination = normalisedLocation(to);
    {
        std::lock_guard guard(lock_);
        // Resolving a location reads its folder's path from the disk: only entries that can be the
        // moved clip, by their file name, are resolved (a name "." or ".." changes as it resolves).
        const auto fileName = [](std::string_view location) { return location.substr(location.rfind('/') + 1); };
        const std::string_view formerName = fileName(former);
        for (Entry& entry : entries_) {
            const std::string_view name = fileName(entry.name);
            const bool plainName = !name.empty() && name != "." && name != "..";
            if (plainName && name != formerName) continue;
            if (normalisedLocation(urlLocked(entry)) == former) setURLLocked(entry, to.native());
        }
        // A rename onto itself moves nothing and ends nothing.
        if (destination != former) placeTakenLocked(destination);
        moves_[former] = Move{to, std::move(destination)};
        if (moves_.size() > maximumMoves) moves_.clear();
    }
    JournalClipReference::moved(from, to);
    // Reported moves are finished ones: the registry of half-done moves has no more interest.
    ClipMoveRecovery::forget(from);
}

void ClipIndex::placeTakenLocked(const std::string& location) {
    const auto left = moves_.find(location);
    if (left == moves_.end()) return;
    const Move onward = std::move(left->second);
    moves_.erase(left);
    for (auto& [former, move] : moves_) {
        if (move.location == location) move = onward;
    }
}

fs::path ClipIndex::currentLocked(const fs::path& url) const {
    fs::path present = url;
    for (int hops = 0; hops < maximumHops; ++hops) {
        const auto found = moves_.find(normalisedLocation(present));
        if (found == moves_.end()) break;
        present = found->second.url;
    }
    return present;
}

fs::path ClipIndex::current(const fs::path& url) const {
    std::lock_guard guard(lock_);
    return currentLocked(url);
}

std::vector<fs::path> ClipIndex::clips(const std::string& sound, Date from, Date to) const {
    std::vector<std::pair<Date, fs::path>> found;
    {
        std::lock_guard guard(lock_);
        const std::optional<std::uint16_t> soundName = nameLocked(sound);
        for (const Entry& entry : entries_) {
            if (soundName && entry.sound == *soundName && entry.detectedAt >= from && entry.detectedAt <= to) {
                found.emplace_back(entry.detectedAt, urlLocked(entry));
            }
        }
    }
    std::ranges::stable_sort(found, {}, &std::pair<Date, fs::path>::first);
    std::vector<fs::path> urls;
    std::set<std::string> places;
    for (const auto& [detectedAt, url] : found) {
        fs::path present = current(url);
        if (places.insert(normalisedLocation(present)).second) urls.push_back(std::move(present));
    }
    return urls;
}

}  // namespace burlix
