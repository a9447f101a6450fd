#pragma once
// JournalClipReference: the stable address of a saved clip inside journal payloads and durable
// records. A file path does not survive a move, so records store the clip's day folder and a
// path identifier instead: the SHA-256 of the clip's path relative to the clips root. The clip
// address index resolves it back to the clip's present file, also after the clip moved within
// its day folder (through the old identifiers its sidecar keeps under "journalPathIDs").
//
// A path names whatever clip lies there now: a clip recorded later at the place of one that moved
// away has the moved clip's path identifier. So a reference made for a clip whose sidecar holds
// the capture's identifier ("captureJournalID") carries it too, and resolves only to a clip whose
// sidecar holds no other. References written before they carried it resolve by path alone.
//
// Everything here may be called from any thread. Making a reference and the path helpers touch
// no shared state beyond the folder override. `resolution`, `changed` and `moved` take the shared
// index's lock themselves; callers must not hold it. `preserveAddress` runs under the sidecar
// store's locks and must not be called from inside a sidecar-store change.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

struct JournalClipReference {
    // The clip's day folder, the first folder under the clips root ("yyyy-MM-dd").
    std::string day;
    // SHA-256 of the clip's path relative to the clips root, 64 lowercase hexadecimal digits.
    std::string pathID;
    // The capture that wrote the clip, as its sidecar names it under "captureJournalID" (canonical
    // upper-case UUID text); none for a clip without one and for references written without it.
    std::optional<std::string> captureJournalID = std::nullopt;

    // What resolving a reference found: exactly one of the two is set.
    struct Resolution {
        std::optional<std::filesystem::path> url;
        std::optional<PersistenceJournal::ApplyFailureReason> failure;
        friend bool operator==(const Resolution&, const Resolution&) = default;
    };

    friend bool operator==(const JournalClipReference&, const JournalClipReference&) = default;
    // Whether both name one clip: the same day and path identifier, and the same capture where
    // both name one (a reference written before references named it stands for any).
    bool namesSameClip(const JournalClipReference& other) const;

    // The reference of `url`, or none when it names no addressable clip: a path with an
    // ".untrimmed" component, an extension other than "flac" (any letter case), a file outside
    // the clips root, or one whose first folder under the root is not a day. Reads nothing.
    static std::optional<JournalClipReference> make(const std::filesystem::path& url);
    // The same, carrying the identifier of the capture that wrote the clip.
    static std::optional<JournalClipReference> make(const std::filesystem::path& url,
                                                    const std::optional<Uuid>& captureJournalID);
    // The reference of `url` carrying the identifier its sidecar holds under "captureJournalID"
    // (none when the sidecar holds none or cannot be read). Reads the sidecar without the
    // sidecar store's locks, so it may be called anywhere.
    static std::optional<JournalClipReference> identified(const std::filesystem::path& url);

    // Where the clip is now, or why it cannot be found. A day, path identifier or capture
    // identifier of the wrong form gives `invalidReference` without touching the disk; otherwise
    // the shared index resolves it under the clips root.
    Resolution resolution() const;

    // JSON form {"day": …, "pathID": …, "captureJournalID": …}, the last only when present.
    // Decoding checks only the types and ignores other keys.
    json::Value toJSON() const;
    static std::expected<JournalClipReference, json::DecodeError> fromJSON(const json::Value& value);

    // `url`'s path normalised for addressing: components split at "/" with empty ones and "."
    // dropped and ".." applied textually, joined after a leading "/". The system folders /var
    // and /tmp are put in their canonical form, so that both spellings of a clip under them give
    // one address. No other symbolic link is resolved and letter case is kept.
    static std::string addressPath(const std::filesystem::path& url);

    // The part of `addressPath(url)` below `addressPath(root)`, compared component by component;
    // none when `url` is not strictly below `root`.
    static std::optional<std::string> relativePath(const std::filesystem::path& url,
                                                   const std::filesystem::path& root);

    // The path identifier of a relative path: its SHA-256 as 64 lowercase hexadecimal digits.
    static std::string hash(std::string_view relativePath);

    // The clips root: the folder override when one is set, else "Roviro Clips" in the Documents
    // folder of TestRun. Computed afresh on every call.
    static std::filesystem::path clipsRoot();
    // Replaces the clips root of every operation here; none restores the default. The
    // application never sets it (tests and tools do).
    static void setFolderOverride(std::optional<std::filesystem::path> folder);
    static std::optional<std::filesystem::path> folderOverride();

    // Tells the shared index that a clip or its sidecar was written, changed or replaced.
    static void changed(const std::filesystem::path& url);
    // Tells the shared index that a clip (with its sidecar) moved from `from` to `to`.
    static void moved(const std::filesystem::path& from, const std::filesystem::path& to);

    // Before a clip is moved: records the clip's present path identifier in its sidecar under
    // "journalPathIDs" (once), through the sidecar store, so that references made before the
    // move keep resolving. A clip without a reference is left alone. Fails with EIO when the
    // sidecar cannot be updated; the sidecar is then unchanged.
    static std::expected<void, PosixError> preserveAddress(const std::filesystem::path& url);
};

}  // namespace burlix
