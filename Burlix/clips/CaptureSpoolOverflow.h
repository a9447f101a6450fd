#pragma once
// CaptureSpoolOverflow: where the capture spool keeps a capture that its folder's disk has
// neither room nor a reserve slot for: a spool folder of the same layout in the user's runtime
// folder ($XDG_RUNTIME_DIR; a tmpfs on systemd desktops, private to the user, emptied at logout),
// "burlix/capture-spool/<16 hex digits of the spool folder's SHA-256>". A full home disk never
// touches it, so a capture kept there survives the program being killed; a power loss or a
// logout loses it. It is used only when the runtime folder is a real folder of this user's, mode
// 0700, on another device than the spool folder, and holds at most `capBytes` of files.
//
// The cap holds for every write into the folder: each one first claims its bytes (`Claim`), and a
// claim is granted only while the files there (its "rejected" folder's included) and the claims
// of the writes under way together leave room for it, so two writes at once (a click's first
// record on its own thread, the spool's queue) cannot pass it between them.
//
// Lookups and checks; any thread. The spool writes and lists the folder itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace burlix::CaptureSpoolOverflow {

// The most the files of one overflow folder may hold together: about 450 pops' captures, in
// memory (a tmpfs).
inline constexpr std::int64_t capBytes = 64 * 1024 * 1024;

// The overflow folder of `spoolFolder`, prepared (made private where missing) and checked; none
// when there is no usable runtime folder or it shares the spool folder's device.
std::optional<std::filesystem::path> folderFor(const std::filesystem::path& spoolFolder);

// The overflow folder of `spoolFolder` when it exists already (an earlier run or this one used
// it) and passes the same checks; never made here.
std::optional<std::filesystem::path> existingFolderFor(const std::filesystem::path& spoolFolder);

// Why the runtime folder is not trusted with captures although there is one: "mode" (others may
// enter it), "owner" (another user's), "link" (a symbolic link or no folder: the runtime folder,
// its "burlix", "burlix/capture-spool" or, given its spool folder, the overflow folder itself);
// empty when it is trusted or there is none.
std::string refusal(const std::filesystem::path& spoolFolder = {});

// The runtime folder in use ("" when none), for what the spool says of it.
std::filesystem::path runtimeFolder();

// How much of what an overflow folder can hold a write may take.
enum class Share {
    whole,      // up to the cap
    firstHalf,  // a candidate's: the last half is left to other captures
};

// Room under the cap held for one write into an overflow folder, from `claim` until it ends.
class Claim {
public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();

private:
    friend std::optional<Claim> claim(const std::filesystem::path&, std::int64_t, Share);
    Claim(std::filesystem::path folder, std::int64_t bytes);
    std::filesystem::path folder_;
    std::int64_t bytes_ = 0;
};

// What the overflow folder `folder` can hold: the cap, or the room of its runtime folder's file
// system (what its files take and what is free there) when that is less, as a small tmpfs is.
std::int64_t capacity(const std::filesystem::path& folder);
// Claims room for `bytes` more in the overflow folder `folder` (one `folderFor` gave); none when
// the files there and the other claims alive leave less than that under the cap, or, for
// `Share::firstHalf`, under half of what the folder can hold (`capacity`).
std::optional<Claim> claim(const std::filesystem::path& folder, std::int64_t bytes, Share share = Share::whole);

// The room the files of the overflow folder `folder` take now, its "rejected" folder's included.
std::int64_t heldBytes(const std::filesystem::path& folder);

// The room a file of `bytes` takes in the runtime folder: whole pages.
std::int64_t roomFor(std::int64_t bytes);

// The runtime folder it is under: TestRun's unless a test sets another (empty: none). For tests,
// set before the spool's first write.
void setRuntimeFolderForTesting(std::optional<std::filesystem::path> folder);

}  // namespace burlix::CaptureSpoolOverflow
