// Block reading for looks at a file (waveforms): one block of decoded frames at a time, whatever
// the file's length.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/AudioFile.h"
#include "Platform/Files.h"

namespace burlix {

namespace {

constexpr double intToFloatScale = 1.0 / 2147483648.0;  // the 24-bit value sits in the top bits

AudioFileError fail(AudioFileError::Kind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

struct AudioFileBlocks::State {
    UniqueFd fd;
    SNDFILE* handle = nullptr;
    SF_INFO info{};
    std::vector<std::int32_t> interleaved;
    ~State() {
        if (handle) sf_close(handle);
    }
};

AudioFileBlocks::AudioFileBlocks(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioFileBlocks::~AudioFileBlocks() = default;
AudioFileBlocks::AudioFileBlocks(AudioFileBlocks&&) noexcept = default;
AudioFileBlocks& AudioFileBlocks::operator=(AudioFileBlocks&&) noexcept = default;

std::expected<AudioFileBlocks, AudioFileError> AudioFileBlocks::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!state->fd) return std::unexpected(fail(AudioFileError::Kind::unreadable, std::strerror(errno)));
    struct stat status {};
    if (::fstat(state->fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(fail(AudioFileError::Kind::unreadable, "not a regular file"));
    state->handle = sf_open_fd(state->fd.get(), SFM_READ, &state->info, SF_FALSE);
    if (!state->handle) return std::unexpected(fail(AudioFileError::Kind::unreadable, sf_strerror(nullptr)));
    const std::int64_t rate = state->info.samplerate;
    const std::int64_t channels = state->info.channels;
    if (rate <= 0 || channels <= 0) return std::unexpected(fail(AudioFileError::Kind::unreadable, "no sample rate or channels"));
    if (rate > AudioFile::maximumSampleRate || channels > AudioFile::maximumChannels ||
        rate * channels > AudioFile::maximumSamplesPerSecond)
        return std::unexpected(fail(AudioFileError::Kind::unsupported, "rate and channels out of range"));
    return AudioFileBlocks(std::move(state));
}

int AudioFileBlocks::sampleRate() const { return state_->info.samplerate; }
int AudioFileBlocks::channels() const { return state_->info.channels; }
std::int64_t AudioFileBlocks::frames() const { return state_->info.frames > 0 ? std::int64_t(state_->info.frames) : 0; }

std::expected<std::size_t, AudioFileError> AudioFileBlocks::readFirstChannel(std::span<float> out) {
    if (out.empty()) return 0;
    const std::size_t channels = std::size_t(state_->info.channels);
    state_->interleaved.resize(out.size() * channels);
    const sf_count_t got = sf_readf_int(state_->handle, state_->interleaved.data(), sf_count_t(out.size()));
    if (got < 0 || sf_error(state_->handle) != SF_ERR_NO_ERROR)
        return std::unexpected(fail(AudioFileError::Kind::readFailed, sf_strerror(state_->handle)));
    for (sf_count_t frame = 0; frame < got; ++frame) {
        out[std::size_t(frame)] = static_cast<float>(static_cast<double>(state_->interleaved[std::size_t(frame) * channels]) * intToFloatScale);
    }
    return std::size_t(got);
}

}  // namespace burlix
