#include "Burlix/audio/SystemOutputTap.h"

#include <cmath>
#include <cstring>
#include <fmt/printf.h>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

// What the I/O block reaches: the state, the owner's closure and the clock, and nothing of the
// sound server. The block may hold the last reference for a moment on the stream's own thread
// (the owner let go while a buffer was being handed on); letting it go there must close nothing,
// for a stream closed from its own thread takes the server connection's lock twice and aborts.
struct SystemOutputTap::Feed {
    Feed(OnSamples samples, const Clock& c) : onSamples(std::move(samples)), clock(c) {}

    struct State {
        bool stopped = false;  // stop was requested or opening failed; never reset
        bool signal = false;   // some buffer that was not entirely silent was delivered
        double last = 0;       // end time of the last delivered buffer
        audio::TapPace pace = audio::TapPace::prompt;  // the pace the owner asked for last
    };

    const OnSamples onSamples;
    const Clock& clock;

    mutable std::mutex mutex;
    State state;  // guarded by mutex
    // Held while a buffer is handed on, so that `stop` and the tap's end can wait for a delivery
    // already past its check: after they return, `onSamples` is never called again. Recursive,
    // so that `onSamples` may itself stop the tap.
    std::recursive_mutex delivering;

    bool isStopped() const {
        std::lock_guard guard(mutex);
        return state.stopped;
    }

    // Ends every later delivery and waits for one in progress.
    void stop() {
        {
            std::lock_guard guard(mutex);
            state.stopped = true;
        }
        std::lock_guard waited(delivering);
    }

    void deliver(std::span<const audio::InputBuffer> buffers, std::uint64_t hostTimeNanos, double rate) {
        auto received = receive(buffers, hostTimeNanos, rate, clock.uptime());
        if (!received) return;
        std::lock_guard handing(delivering);
        {
            std::lock_guard guard(mutex);
            if (state.stopped) return;
            if (received->meanSquare > 0) state.signal = true;
            state.last = received->end;
        }
        if (onSamples) onSamples(std::move(received->samples), rate, received->end, level(received->meanSquare));
    }
};

// The tap's side of the sound server: the hardware and the lifecycle queue that opens, paces and
// closes the tap. Only the owner and queued lifecycle work hold it, never the I/O block.
struct SystemOutputTap::Core {
    Core(std::shared_ptr<Feed> f, OnFailure failure, std::shared_ptr<audio::OutputTapHardware> hw)
        : feed(std::move(f)), onFailure(std::move(failure)), hardwareOwner(std::move(hw)),
          hardware(*hardwareOwner), lifecycle(std::string(Bundle::identifier) + ".output-tap.lifecycle") {}

    const std::shared_ptr<Feed> feed;
    const OnFailure onFailure;
    const std::shared_ptr<audio::OutputTapHardware> hardwareOwner;
    audio::OutputTapHardware& hardware;

    // Touched only on the lifecycle queue.
    audio::TapID tap = 0;
    std::optional<audio::IOProcID> proc;
    bool running = false;                                 // started and not closed
    bool ended = false;                // the sound server ended the running stream; not opened again yet
    bool reopenFailureLogged = false;  // since it ended
    audio::TapPace appliedPace = audio::TapPace::prompt;  // the pace the hardware runs at

    SerialQueue lifecycle;  // last: destroyed first, so no work of it outlives the fields

    void close() {
        if (tap != 0) {
            if (proc) {
                hardware.stopTap(tap, *proc);
                hardware.destroyTapIOProc(tap, *proc);
            }
            hardware.destroyTap(tap);
        }
        tap = 0;
        proc.reset();
        running = false;
    }

    // On the lifecycle queue: brings a running tap to the pace last asked for.
    void applyPace() {
        if (!running || !proc) return;
        audio::TapPace wanted;
        {
            std::lock_guard guard(feed->mutex);
            if (feed->state.stopped) return;
            wanted = feed->state.pace;
        }
        if (wanted == appliedPace) return;
        if (hardware.setTapPace(tap, *proc, wanted) == 0) appliedPace = wanted;
    }

    void fail(audio::OSStatus status) {
        {
            std::lock_guard guard(feed->mutex);
            feed->state.stopped = true;
        }
        close();
        if (onFailure) onFailure(status);
    }

    void open(const std::weak_ptr<int>& alive) {
        if (const audio::OSStatus status = openStream(alive); status != 0) fail(status);
    }

    // On the lifecycle queue: a tap whose stream the sound server ended (it went away; its
    // connection never comes back) is opened anew on the server that answers now, on the sink
    // that is the default now. A reopening that fails leaves the tap closed until the next try:
    // the owner tries again when the server tells of a change, and nothing here polls.
    void resume(const std::weak_ptr<int>& alive) {
        if (feed->isStopped()) return;
        if (running) {
            if (hardware.isTapRunning(tap, *proc)) return;
            close();
            ended = true;
        }
        if (!ended) return;  // never opened: `start` does that
        if (const audio::OSStatus status = openStream(alive); status != 0) {
            close();
            // Once per loss: every change the server tells of is another try.
            if (!std::exchange(reopenFailureLogged, true)) {
                Log::line(fmt::sprintf("System output tap not reopened yet (status=%d); trying again when the sound "
                                       "server tells of a change",
                                       status));
            }
            return;
        }
        if (!running) return;  // stopped meanwhile
        ended = false;
        reopenFailureLogged = false;
        Log::line("Sound server answers again; reopened the system output tap");
    }

    // On the lifecycle queue: creates, prepares and starts the tap; 0 also when it was stopped
    // meanwhile (it is closed then).
    audio::OSStatus openStream(const std::weak_ptr<int>& alive) {
        if (feed->isStopped()) return 0;
        auto created = hardware.createTap(tapName);
        if (!created) return created.error();
        tap = *created;
        auto format = hardware.tapFormat(tap);
        if (!format) return format.error();
        if (!usableFormat(*format)) return audio::unsupportedOperationError;
        const double rate = format->sampleRate;
        auto block = [weakFeed = std::weak_ptr<Feed>(feed), alive, rate](std::span<const audio::InputBuffer> buffers,
                                                                         const audio::TimeStamp& stamp) {
            if (!stamp.hostTimeValid || alive.expired()) return;
            if (auto locked = weakFeed.lock()) locked->deliver(buffers, stamp.hostTimeNanos, rate);
        };
        auto created_proc = hardware.createTapIOProc(tap, block);
        if (!created_proc) return created_proc.error();
        proc = *created_proc;
        if (feed->isStopped()) {
            close();
            return 0;
        }
        const audio::OSStatus started = hardware.startTap(tap, *proc);
        if (started != 0) return started;
        running = true;
        appliedPace = audio::TapPace::prompt;
        applyPace();
        return 0;
    }
};

std::optional<SystemOutputTap::Received> SystemOutputTap::receive(std::span<const audio::InputBuffer> buffers,
                                                                  std::uint64_t hostTimeNanos, double sampleRate,
                                                                  double uptimeNow) {
    std::optional<Received> kept;
    for (const auto& buffer : buffers) {
        if (!buffer.data || buffer.channels == 0) continue;
        const std::size_t values = buffer.byteSize / 4;
        if (values < buffer.channels) continue;
        const std::size_t channels = buffer.channels;
        const std::size_t frames = values / channels;
        const auto* bytes = static_cast<const unsigned char*>(buffer.data);
        const auto sampleAt = [&](std::size_t frame, std::size_t channel) {
            float value;
            std::memcpy(&value, bytes + (frame * channels + channel) * 4, 4);
            return value;
        };
        for (std::size_t channel = 0; channel < channels; ++channel) {
            double sum = 0;
            for (std::size_t frame = 0; frame < frames; ++frame) {
                const double value = sampleAt(frame, channel);
                sum += value * value;
            }
            const double meanSquare = sum / double(frames);
            if (!std::isfinite(meanSquare)) return std::nullopt;
            if (kept && !(meanSquare > kept->meanSquare)) continue;
            Received louder;
            louder.meanSquare = meanSquare;
            louder.samples.resize(frames);
            for (std::size_t frame = 0; frame < frames; ++frame) louder.samples[frame] = sampleAt(frame, channel);
            kept = std::move(louder);
        }
    }
    if (!kept || !(sampleRate > 0)) return std::nullopt;
    kept->end = audio::hostTimeSeconds(hostTimeNanos) + double(kept->samples.size()) / sampleRate;
    if (!(std::abs(kept->end - uptimeNow) < staleSeconds)) return std::nullopt;
    return kept;
}

double SystemOutputTap::level(double meanSquare) {
    return meanSquare > 0 ? 10.0 * std::log10(meanSquare) : -std::numeric_limits<double>::infinity();
}

bool SystemOutputTap::usableFormat(const audio::StreamFormat& format) {
    return format.formatID == audio::formatLinearPCM && (format.formatFlags & audio::formatFlagIsFloat) != 0 &&
           format.bitsPerChannel == 32 && format.channelsPerFrame >= 1 && format.sampleRate > 0;
}

SystemOutputTap::SystemOutputTap(OnSamples onSamples, OnFailure onFailure,
                                 std::shared_ptr<audio::OutputTapHardware> hardware, const Clock& clock)
    : core_(std::make_shared<Core>(std::make_shared<Feed>(std::move(onSamples), clock), std::move(onFailure),
                                   hardware ? std::move(hardware)
                                            : std::shared_ptr<audio::OutputTapHardware>(
                                                  &audio::OutputTapHardware::system(), [](auto*) {}))),
      alive_(std::make_shared<int>(0)) {}

SystemOutputTap::~SystemOutputTap() { core_->feed->stop(); }

void SystemOutputTap::start() {
    std::weak_ptr<int> alive = alive_;
    core_->lifecycle.async([core = core_, alive] { core->open(alive); });
}

void SystemOutputTap::resume() {
    std::weak_ptr<int> alive = alive_;
    core_->lifecycle.async([core = core_, alive] { core->resume(alive); });
}

void SystemOutputTap::stop() {
    core_->feed->stop();
    core_->lifecycle.async([core = core_] { core->close(); });
}

void SystemOutputTap::setOutputPlaying(bool playing) {
    const audio::TapPace pace = playing ? audio::TapPace::prompt : audio::TapPace::relaxed;
    {
        std::lock_guard guard(core_->feed->mutex);
        if (core_->feed->state.stopped || core_->feed->state.pace == pace) return;
        core_->feed->state.pace = pace;
    }
    core_->lifecycle.async([core = core_] { core->applyPace(); });
}

bool SystemOutputTap::isAvailable() const {
    const Feed& feed = *core_->feed;
    std::lock_guard guard(feed.mutex);
    return !feed.state.stopped && feed.state.signal && feed.clock.uptime() - feed.state.last < availableSeconds;
}

}  // namespace burlix
