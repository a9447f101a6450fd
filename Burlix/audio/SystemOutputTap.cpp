#include "Burlix/audio/SystemOutputTap.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"

namespace burlix {

struct SystemOutputTap::Core {
    Core(OnSamples samples, OnFailure failure, std::shared_ptr<audio::OutputTapHardware> hw, const Clock& c)
        : onSamples(std::move(samples)), onFailure(std::move(failure)), hardwareOwner(std::move(hw)),
          hardware(*hardwareOwner), clock(c),
          lifecycle(std::string(Bundle::identifier) + ".output-tap.lifecycle") {}

    struct State {
        bool stopped = false;  // stop was requested or opening failed; never reset
        bool signal = false;   // some buffer that was not entirely silent was delivered
        double last = 0;       // end time of the last delivered buffer
        audio::TapPace pace = audio::TapPace::prompt;  // the pace the owner asked for last
    };

    const OnSamples onSamples;
    const OnFailure onFailure;
    const std::shared_ptr<audio::OutputTapHardware> hardwareOwner;
    audio::OutputTapHardware& hardware;
    const Clock& clock;

    mutable std::mutex mutex;
    State state;  // guarded by mutex
    // Held while a buffer is handed on, so that `stop` and the tap's end can wait for a delivery
    // already past its check: after they return, `onSamples` is never called again. Recursive,
    // so that `onSamples` may itself stop the tap.
    std::recursive_mutex delivering;

    // Touched only on the lifecycle queue.
    audio::TapID tap = 0;
    std::optional<audio::IOProcID> proc;
    bool running = false;                                 // started and not closed
    audio::TapPace appliedPace = audio::TapPace::prompt;  // the pace the hardware runs at

    SerialQueue lifecycle;  // last: destroyed first, so no work of it outlives the fields

    bool isStopped() const {
        std::lock_guard guard(mutex);
        return state.stopped;
    }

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
            std::lock_guard guard(mutex);
            if (state.stopped) return;
            wanted = state.pace;
        }
        if (wanted == appliedPace) return;
        if (hardware.setTapPace(tap, *proc, wanted) == 0) appliedPace = wanted;
    }

    void fail(audio::OSStatus status) {
        {
            std::lock_guard guard(mutex);
            state.stopped = true;
        }
        close();
        if (onFailure) onFailure(status);
    }

    void open(const std::weak_ptr<Core>& weakCore, const std::weak_ptr<int>& alive) {
        if (isStopped()) return;
        auto created = hardware.createTap(tapName);
        if (!created) return fail(created.error());
        tap = *created;
        auto format = hardware.tapFormat(tap);
        if (!format) return fail(format.error());
        if (!usableFormat(*format)) return fail(audio::unsupportedOperationError);
        const double rate = format->sampleRate;
        auto block = [weakCore, alive, rate](std::span<const audio::InputBuffer> buffers,
                                             const audio::TimeStamp& stamp) {
            if (!stamp.hostTimeValid || alive.expired()) return;
            if (auto core = weakCore.lock()) core->deliver(buffers, stamp.hostTimeNanos, rate);
        };
        auto created_proc = hardware.createTapIOProc(tap, block);
        if (!created_proc) return fail(created_proc.error());
        proc = *created_proc;
        if (isStopped()) return close();
        const audio::OSStatus started = hardware.startTap(tap, *proc);
        if (started != 0) return fail(started);
        running = true;
        appliedPace = audio::TapPace::prompt;
        applyPace();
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
    : core_(std::make_shared<Core>(std::move(onSamples), std::move(onFailure),
                                   hardware ? std::move(hardware)
                                            : std::shared_ptr<audio::OutputTapHardware>(
                                                  &audio::OutputTapHardware::system(), [](auto*) {}),
                                   clock)),
      alive_(std::make_shared<int>(0)) {}

SystemOutputTap::~SystemOutputTap() {
    {
        std::lock_guard guard(core_->mutex);
        core_->state.stopped = true;
    }
    std::lock_guard waited(core_->delivering);
}

void SystemOutputTap::start() {
    std::weak_ptr<Core> weakCore = core_;
    std::weak_ptr<int> alive = alive_;
    core_->lifecycle.async([core = core_, weakCore, alive] { core->open(weakCore, alive); });
}

void SystemOutputTap::stop() {
    {
        std::lock_guard guard(core_->mutex);
        core_->state.stopped = true;
    }
    { std::lock_guard waited(core_->delivering); }
    core_->lifecycle.async([core = core_] { core->close(); });
}

void SystemOutputTap::setOutputPlaying(bool playing) {
    const audio::TapPace pace = playing ? audio::TapPace::prompt : audio::TapPace::relaxed;
    {
        std::lock_guard guard(core_->mutex);
        if (core_->state.stopped || core_->state.pace == pace) return;
        core_->state.pace = pace;
    }
    core_->lifecycle.async([core = core_] { core->applyPace(); });
}

bool SystemOutputTap::isAvailable() const {
    std::lock_guard guard(core_->mutex);
    return !core_->state.stopped && core_->state.signal &&
           core_->clock.uptime() - core_->state.last < availableSeconds;
}

}  // namespace burlix
