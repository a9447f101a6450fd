// The clip player decodes the clip with the program's one audio reader and plays it as an
// ordinary playback stream of this process, so the recognisers' guard and the sound server see
// it like any other program's sound.
#include "Burlix/review/ClipPlayback.h"

#include "Platform/AudioFile.h"

namespace burlix {

std::expected<std::unique_ptr<ClipPlayer>, AudioFileError> ClipPlayer::open(const std::filesystem::path& clip) {
    auto contents = AudioFile::read(clip);
    if (!contents) return std::unexpected(std::move(contents.error()));
    if (contents->sampleRate <= 0 || contents->channels <= 0 || contents->frames <= 0)
        return std::unexpected(AudioFileError{AudioFileError::Kind::empty, "no audio"});
    const double duration = static_cast<double>(contents->frames) / contents->sampleRate;
    auto samples = std::make_shared<const std::vector<float>>(std::move(contents->samples));
    return std::unique_ptr<ClipPlayer>(new ClipPlayer(std::move(samples), contents->sampleRate, contents->channels, duration));
}

std::unique_ptr<ClipPlayer> ClipPlayer::make(const std::filesystem::path& clip) {
    auto opened = open(clip);
    return opened ? std::move(*opened) : nullptr;
}

std::optional<std::string> ClipPlayer::refusal(const AudioFileError& error) {
    // The reader names the limit a clip is outside of; a damaged or missing file has nothing to
    // tell a person beyond the silence.
    if (error.kind != AudioFileError::Kind::unsupported && error.kind != AudioFileError::Kind::tooLong) return std::nullopt;
    return "Not played: " + error.message;
}

ClipPlayer::ClipPlayer(std::shared_ptr<const std::vector<float>> samples, int sampleRate, int channels, double duration)
    : samples_(std::move(samples)), sampleRate_(sampleRate), channels_(channels), duration_(duration) {}

ClipPlayer::~ClipPlayer() { stop(); }

bool ClipPlayer::play() {
    stop();
    auto started = audio::PlaybackStream::play(samples_, sampleRate_, channels_, "Burlix clip");
    if (!started) return false;
    stream_ = std::move(*started);
    return true;
}

bool ClipPlayer::isPlaying() const { return stream_ != nullptr && stream_->isPlaying(); }

double ClipPlayer::currentTime() const { return stream_ != nullptr ? stream_->position() : 0; }

void ClipPlayer::stop() { stream_.reset(); }

}  // namespace burlix
