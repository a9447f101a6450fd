#pragma once
// AudioHash: an identity of a clip's audio that survives everything done to the file except a
// change of the audio itself. It is the SHA-256 of the decoded 24-bit samples, not of the file's
// bytes, so rewriting the comments, moving the audio to another offset, re-encoding with other
// frame sizes or copying the file leaves it unchanged.
//
// The canonical bytes: for every sample of the first channel, its 24-bit two's-complement value
// as 3 bytes, least significant first. The text: 64 lower-case hexadecimal digits.
//
// No shared state; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/clips/ClipFileError.h"

namespace burlix::AudioHash {

// A FLAC write of this process into the staging folder `folder` (a staged clip written and its
// comments rewritten, a hash's scratch file): while one is under way there, the sweeps below
// leave that folder's files that may be its own (those written since this process started).
// It is made before the write creates any file there, so that a sweep that sees such a file also
// sees the write. Not copyable; any thread.
class StagingWrite {
public:
    explicit StagingWrite(const std::filesystem::path& folder);
    ~StagingWrite();
    StagingWrite(const StagingWrite&) = delete;
    StagingWrite& operator=(const StagingWrite&) = delete;

private:
    std::filesystem::path folder_;
};

// The hash of `samples` as a saved clip holds them: they are written with FLACWriter::writeMono
// to a scratch file ".hash-<UUID>.flac" in `scratchFolder`, decoded back and hashed. The scratch
// file is always deleted, and so first is what FLAC writes left in the folder that nothing uses
// any more: a hash's scratch file, or the durable writer's temporary of a staged clip
// (".<ID>.flac.<UUID>.tmp"), left by a process killed in the middle of the write, or by any
// other means. One written since this process started stays while a `StagingWrite` of this
// process is under way in the folder: it may be that write's own. A staged clip ("<ID>.flac") is
// not touched. None when writing or decoding fails (a non-finite sample, say).
std::optional<std::string> sha256(std::span<const float> samples, std::int64_t sampleRate,
                                  const std::filesystem::path& scratchFolder);

// Removes, as `sha256` does in its own folder, what FLAC writes left in every ".capture-staging"
// of the clips under `clipsRoot` (the root and up to three folders down: a day, "Missed", a missed
// call's folder), following no link: the launch runs it once, so that a folder no clip is saved
// into again does not keep what a kill left there. A folder that cannot be read is passed over.
void removeEarlierScratchUnder(const std::filesystem::path& clipsRoot);

// Removes `file`, a regular file of a staging folder that nothing will finish (a staged clip of a
// capture that is gone), as the sweeps above judge what they remove: unless a `StagingWrite` of
// this process is under way in its folder and the file was written since this process started (it
// may be that write's own). A time alone would not do: a staged clip that a run killed moments
// before this start last rewrote reads as this process's. Whether it removed it.
bool removeUnlessBeingWritten(const std::filesystem::path& file);

// Called by both sweeps in a staging folder after it is listed and before anything in it is
// judged or removed (only where it holds something to judge); tests set it to start a write
// there at that moment.
inline std::function<void(const std::filesystem::path& stagingFolder)> sweepTestPoint;

// The hash of the FLAC file at `url`; none when it cannot be decoded.
std::optional<std::string> sha256OfFLAC(const std::filesystem::path& url);

// The 24-bit values of the file's first channel. Errors: posix ENOENT for a missing file,
// otherwise file fileReadCorruptFile (259) when the file cannot be opened or read as audio.
std::expected<std::vector<std::int32_t>, ClipFileError> decode24(const std::filesystem::path& url);

// The hash of 24-bit values.
std::string sha256(std::span<const std::int32_t> pcm24);

}  // namespace burlix::AudioHash
