#pragma once
// ClipIndex: the in-memory index of the clips saved during this run, by sound, detection time and
// recogniser, with the moves reported since, so that the review stack, verdicts and the
// missed-call tools find a detection's clip without scanning folders, and anyone holding a clip
// URL that may be stale finds where the clip is now (`current`).
//
// One shared instance; every operation may be called from any thread. `lock_` guards `entries_`
// and `moves_` and is never held while another operation runs: `clips` releases it before it
// follows moves, `moved` before it tells the journal's clip address index. Nothing is written to
// disk. Two URLs name the same clip when their normalised locations are equal: the parent
// folder with symbolic links resolved, then the file name, without "." or "..".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/MainActorObservers.h"

namespace burlix {

class ClipIndex {
public:
    using Date = std::chrono::system_clock::time_point;

    // At most this many entries between two recordings; a recording beyond it keeps the newest
    // `trimmedEntries`.
    static constexpr std::size_t maximumEntries = 5000;
    static constexpr std::size_t trimmedEntries = 4000;
    // A recorded move beyond this many empties the move table.
    static constexpr std::size_t maximumMoves = 1000;
    static constexpr int maximumHops = 8;
    // A lookup matches detection times at most this far apart, in seconds.
    static constexpr double lookupToleranceSeconds = 0.005;

    // The process-wide index: made on first use and never destroyed.
    static ClipIndex& shared();

    // Told on the main actor after each recording that some clip was indexed ("BurlixClipIndexed"),
    // to every observer registered then (each catch-up stack, from its creation on).
    static MainActorObservers<>& recorded();

    // Records a saved clip under its sound, detection time, URL and source ("roviro", "talon",
    // "native"). The clip now holds that place: a move recorded out of it belonged to an earlier
    // clip and is ended (see `moved`).
    void record(const std::string& sound, Date detectedAt, const std::filesystem::path& url, const std::string& source);
    // The clip of the entry nearest to `detectedAt` (at most 5 ms away; the earlier recorded on a
    // tie) with this sound (and source, when given), when it lies under `folder` (compared by
    // whole path components: folder "a" does not hold the clips of its sibling "ab") and a file
    // exists there; none otherwise.
    std::optional<std::filesystem::path> lookup(const std::string& sound, Date detectedAt, const std::filesystem::path& folder,
                                                const std::optional<std::string>& source = std::nullopt) const;
    // A clip was moved or renamed: its entries take the new URL, `current` follows it, the
    // journal's clip address index is told, and the move registry forgets the move. The clip
    // now holds `to`, so a move recorded out of `to` earlier is ended as on a recording.
    //
    // Ending the move out of a place P that a new clip took: moves that led into P are sent on to
    // where P's move led (the earlier clip's older URLs still find it), then P's own move is
    // dropped, so that P names the newcomer again.
    void moved(const std::filesystem::path& from, const std::filesystem::path& to);
    // Where the clip recorded at `url` is now, following at most 8 recorded moves; `url` itself,
    // unchanged, when none is recorded.
    std::filesystem::path current(const std::filesystem::path& url) const;
    // The present URLs of the clips of `sound` detected from `from` to `to` (both included), in
    // detection order, each place once.
    std::vector<std::filesystem::path> clips(const std::string& sound, Date from, Date to) const;

    // Where two spellings of one clip meet: the parent folder with its symbolic links resolved
    // (as far as it exists), the file name, and no "." or "..".
    static std::string normalisedLocation(const std::filesystem::path& url);

    // A fresh, empty index (the shared one lives for the process).
    ClipIndex() = default;
    ClipIndex(const ClipIndex&) = delete;
    ClipIndex& operator=(const ClipIndex&) = delete;

private:
    // An entry names its sound, its source and its URL's folder by their place in the index's
    // tables of names (a day's clips share a handful of each) and keeps the rest of the URL's text
    // (the clip's file name): the folder's text followed by it is the URL as recorded. A path
    // object would hold a list of its components as well, and whole texts repeat the folder.
    struct Entry {
        Date detectedAt;
        std::string name;
        std::uint32_t folder = 0;  // in folders_
        std::uint16_t sound = 0;   // in names_
        std::uint16_t source = 0;  // in names_
    };

    // The place of `text` in `table`, added when missing. Needs lock_.
    template <class Number>
    static Number placeIn(std::vector<std::string>& table, std::string_view text);
    // Sets the entry's folder and name from `url`'s text. Needs lock_.
    void setURLLocked(Entry& entry, const std::string& url);
    std::string urlLocked(const Entry& entry) const;
    // The place of `text` among names_, if there. Needs lock_.
    std::optional<std::uint16_t> nameLocked(const std::string& text) const;
    // Makes the tables anew from the entries left after a trim. Needs lock_.
    void retableLocked();

    // Where a clip was moved to: the URL as reported and its normalised location.
    struct Move {
        std::filesystem::path url;
        std::string location;
    };

    std::filesystem::path currentLocked(const std::filesystem::path& url) const;
    // A clip now holds the place with this normalised location (see `moved`). Needs lock_.
    void placeTakenLocked(const std::string& location);

    mutable std::mutex lock_;
    // Oldest first; guarded by lock_. A deque grows and shrinks by blocks of entries, where a
    // vector trimmed at its front would keep the room of its largest size.
    std::deque<Entry> entries_;
    std::vector<std::string> names_;     // sounds and sources; guarded by lock_
    std::vector<std::string> folders_;   // the URLs' texts up to their last "/"; guarded by lock_
    std::map<std::string, Move> moves_;  // normalised former place → where it went; guarded by lock_
};

}  // namespace burlix
