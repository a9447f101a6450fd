// A playback stream is one connection of its own (its main-loop thread answers the server's
// requests for samples) and one float32 stream on it. Every field of the state below is read and
// written with the connection's loop lock held: on the loop's thread inside the callbacks, and
// under `Connection::Lock` everywhere else.
#include "Platform/AudioPlayback.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Platform/PulseConnection.h"

namespace burlix::audio {

using pulse::Connection;
using pulse::status;

struct PlaybackStream::State {
    std::unique_ptr<Connection> connection;
    std::shared_ptr<const std::vector<float>> samples;
    int channels = 1;
    double duration = 0;           // seconds
    pa_stream* stream = nullptr;   // until stopped
    std::size_t written = 0;       // samples handed to the server so far
    bool draining = false;         // every sample handed over, drain asked for
    bool finished = false;         // the last sample was played out, or the stream failed

    // Lock held. Disconnecting cancels a pending drain without calling it back.
    void removeStream() {
        if (stream == nullptr) return;
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        finished = true;
    }

    // Loop thread: the server has room for `bytes` more.
    static void writable(pa_stream* stream, std::size_t bytes, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const std::vector<float>& all = *self->samples;
        // Whole frames only, so that a channel never slips.
        const std::size_t frameBytes = sizeof(float) * std::size_t(self->channels);
        std::size_t count = std::min(bytes / frameBytes * std::size_t(self->channels), all.size() - self->written);
        if (count > 0) {
            if (pa_stream_write(stream, all.data() + self->written, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                self->finish();
                return;
            }
            self->written += count;
        }
        if (self->written == all.size() && !self->draining) {
            self->draining = true;
            // A clip shorter than the server's start threshold still starts now.
            if (pa_operation* trigger = pa_stream_trigger(stream, nullptr, nullptr)) pa_operation_unref(trigger);
            if (pa_operation* drain = pa_stream_drain(stream, &State::drained, self)) pa_operation_unref(drain);
        }
    }

    // Loop thread: everything was played out; the stream leaves the server at once, as a
    // program's stream does when its sound ends.
    static void drained(pa_stream*, int, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        self->removeStream();
        self->connection->signal();
    }

    static void stateChanged(pa_stream* stream, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->finished = true;
        self->connection->signal();
    }

    void finish() {
        finished = true;
        connection->signal();
    }
};

std::expected<std::unique_ptr<PlaybackStream>, OSStatus> PlaybackStream::play(
    std::shared_ptr<const std::vector<float>> samples, int sampleRate, int channels, const std::string& name,
    const std::optional<std::string>& server) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = sampleRate > 0 ? std::uint32_t(sampleRate) : 0;
    spec.channels = channels > 0 && channels <= int(PA_CHANNELS_MAX) ? std::uint8_t(channels) : 0;
    if (!samples || samples->empty() || !pa_sample_spec_valid(&spec) || samples->size() % std::size_t(channels) != 0) {
        return std::unexpected(OSStatus(PA_ERR_INVALID));
    }
    auto connection = Connection::open(server);
    if (!connection) return std::unexpected(connection.error());

    auto state = std::make_unique<State>();
    state->connection = std::move(*connection);
    state->channels = channels;
    state->duration = double(samples->size() / std::size_t(channels)) / sampleRate;
    state->samples = std::move(samples);
    Connection& link = *state->connection;
    Connection::Lock lock(link.loop());
    pa_stream* stream = pa_stream_new(link.context(), name.c_str(), &spec, nullptr);
    if (stream == nullptr) return std::unexpected(status(pa_context_errno(link.context())));
    state->stream = stream;
    pa_stream_set_state_callback(stream, &State::stateChanged, state.get());
    pa_stream_set_write_callback(stream, &State::writable, state.get());
    const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream, nullptr, nullptr, flags, nullptr, nullptr) < 0) {
        const OSStatus failure = status(pa_context_errno(link.context()));
        state->removeStream();
        return std::unexpected(failure);
    }
    for (;;) {
        // A clip shorter than this thread's wait for the lock may already have been played out
        // and its stream removed by the loop thread: that is a clip that played.
        if (state->stream == nullptr) break;
        const pa_stream_state_t now = pa_stream_get_state(state->stream);
        if (now == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(now) || !link.isReady()) {
            const OSStatus failure = status(pa_context_errno(link.context()));
            state->removeStream();
            return std::unexpected(failure);
        }
        pa_threaded_mainloop_wait(link.loop());
    }
    return std::unique_ptr<PlaybackStream>(new PlaybackStream(std::move(state)));
}

PlaybackStream::PlaybackStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

PlaybackStream::~PlaybackStream() { stop(); }

bool PlaybackStream::isPlaying() const {
    Connection::Lock lock(state_->connection->loop());
    return state_->stream != nullptr && !state_->finished && state_->connection->isReady();
}

double PlaybackStream::position() const {
    Connection::Lock lock(state_->connection->loop());
    if (state_->stream == nullptr || state_->finished) return 0;
    pa_usec_t played = 0;
    if (pa_stream_get_time(state_->stream, &played) < 0) return 0;
    return std::min(double(played) / 1'000'000.0, state_->duration);
}

void PlaybackStream::stop() {
    Connection::Lock lock(state_->connection->loop());
    state_->removeStream();
}

}  // namespace burlix::audio
