#include "BurlixCore/clips/AudioHash.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/AudioFile.h"
#include "Platform/Digest.h"
#include "Platform/Uuid.h"

namespace burlix::AudioHash {

namespace {

// The staging folders with a `StagingWrite` under way, and how many each.
struct Writes {
    std::mutex lock;
    std::map<std::filesystem::path, int> folders;  // guarded by lock
};
Writes& writes() {
    static Writes* const instance = new Writes;
    return *instance;
}

// One name for one folder however it is spelled ("a/b", "a/./b/").
std::filesystem::path folderKey(const std::filesystem::path& folder) {
    std::filesystem::path key = folder.lexically_normal();
    if (!key.has_filename() && key.has_parent_path()) key = key.parent_path();
    return key;
}

// A little before this process started: every scratch file of its own carries a later time. A
// file's time is not a precise reading of the clock: the kernel stamps it from a coarse clock that
// lags by up to a tick, and some file systems (FAT) keep it in steps of two seconds, so a file
// written right after the start can read as older than a precise start time.
const std::filesystem::file_time_type processStarted =
    std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);

// Whether `name` is what a FLAC write into a staging folder leaves when its process ends in the
// middle of it: a hash's scratch file, or the temporary of the durable writer ("." + file name +
// "." + UUID + ".tmp") that replaces a staged ".flac" file, as the rewrite of a clip's comments
// does. Nothing ever reads either again; a staged clip itself ("<ID>.flac") is left to the
// replay of its capture, which writes it anew.
bool leftByAFLACWrite(std::string_view name) {
    if (name.starts_with(".hash-") && name.ends_with(".flac")) return true;
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t uuidLength = 36;
    // The shortest such name: ".x.flac." + UUID + ".tmp".
    if (!name.starts_with('.') || !name.ends_with(suffix) || name.size() < 8 + uuidLength + suffix.size()) return false;
    const std::size_t uuidStart = name.size() - suffix.size() - uuidLength;
    return name.substr(0, uuidStart).ends_with(".flac.") && Uuid::parse(name.substr(uuidStart, uuidLength)).has_value();
}

// Removes what FLAC writes left in `folder` that no write uses any more: all of it, or only what
// earlier processes left while a write of this process is under way there. Each file is judged
// and removed under the lock that registers writes, so a write that starts while the folder is
// being swept is seen before any file of its own could be: it registers before it creates them.
// A failure leaves the file for the next sweep.
void removeEarlierScratch(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> left;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        if (leftByAFLACWrite(it->path().filename().native())) left.push_back(it->path());
    }
    if (left.empty()) return;
    if (sweepTestPoint) sweepTestPoint(folder);

    const std::filesystem::path key = folderKey(folder);
    Writes& shared = writes();
    for (const std::filesystem::path& file : left) {
        std::lock_guard guard(shared.lock);
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(file, ignored) || ignored) continue;
        if (shared.folders.contains(key)) {
            const auto written = std::filesystem::last_write_time(file, ignored);
            if (ignored || written >= processStarted) continue;
        }
        std::filesystem::remove(file, ignored);
    }
}

}  // namespace

StagingWrite::StagingWrite(const std::filesystem::path& folder) : folder_(folderKey(folder)) {
    Writes& shared = writes();
    std::lock_guard guard(shared.lock);
    ++shared.folders[folder_];
}

StagingWrite::~StagingWrite() {
    Writes& shared = writes();
    std::lock_guard guard(shared.lock);
    if (auto found = shared.folders.find(folder_); found != shared.folders.end() && --found->second <= 0) {
        shared.folders.erase(found);
    }
}

bool removeUnlessBeingWritten(const std::filesystem::path& file) {
    Writes& shared = writes();
    std::lock_guard guard(shared.lock);
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error)) || error) return false;
    if (shared.folders.contains(folderKey(file.parent_path()))) {
        const auto written = std::filesystem::last_write_time(file, error);
        if (error || written >= processStarted) return false;
    }
    return std::filesystem::remove(file, error) && !error;
}

void removeEarlierScratchUnder(const std::filesystem::path& clipsRoot) {
    for (const std::filesystem::path& folder : CaptureLayout::clipFolders(clipsRoot)) {
        removeEarlierScratch(folder / ".capture-staging");
    }
}

std::optional<std::string> sha256(std::span<const float> samples, std::int64_t sampleRate,
                                  const std::filesystem::path& scratchFolder) {
    removeEarlierScratch(scratchFolder);
    const StagingWrite writing(scratchFolder);
    const std::filesystem::path scratch = scratchFolder / (".hash-" + Uuid::random().uuidString() + ".flac");
    std::optional<std::string> hash;
    if (FLACWriter::writeMono(samples, sampleRate, scratch)) {
        if (auto values = decode24(scratch)) hash = sha256(std::span<const std::int32_t>(*values));
    }
    // Also after a failed write: it may have left a partial file.
    std::error_code ignored;
    std::filesystem::remove(scratch, ignored);
    return hash;
}

std::optional<std::string> sha256OfFLAC(const std::filesystem::path& url) {
    auto values = decode24(url);
    if (!values) return std::nullopt;
    return sha256(std::span<const std::int32_t>(*values));
}

std::expected<std::vector<std::int32_t>, ClipFileError> decode24(const std::filesystem::path& url) {
    auto values = AudioFile::readFirstChannel24(url);
    if (values) return std::move(*values);
    std::error_code error;
    if (values.error().kind == AudioFileError::Kind::unreadable && !std::filesystem::exists(url, error))
        return std::unexpected(ClipFileError::posix(ENOENT));
    return std::unexpected(ClipFileError::file(ClipFileError::fileReadCorruptFile));
}

std::string sha256(std::span<const std::int32_t> pcm24) {
    std::string bytes;
    bytes.reserve(pcm24.size() * 3);
    for (std::int32_t value : pcm24) {
        bytes.push_back(static_cast<char>(value & 0xFF));
        bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
        bytes.push_back(static_cast<char>((value >> 16) & 0xFF));
    }
    return Digest::sha256Hex(std::string_view(bytes));
}

}  // namespace burlix::AudioHash
