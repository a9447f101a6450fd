#pragma once
// SystemOutputTap: listens to what the computer itself is playing. It records the default
// output's monitor (see `audio::OutputTapHardware`), reduces each output buffer to its loudest
// channel and hands it on with the sample rate, the uptime at which it ends and its level in
// dBFS. The echo guard recognises sounds in this reference signal; the tap knows nothing about
// recognition. The playback guard owns it: it creates, starts, resumes and stops it.
//
// Threads: `start`, `stop`, `resume`, `isAvailable` and `setOutputPlaying` from any thread;
// opening, pace changes and closing run on the tap's own lifecycle queue (where `onFailure` is
// called), `onSamples` on the output stream's I/O thread. The state lock is held for a few instructions only, never around the hardware or a
// closure. `stop` and the destructor wait for a delivery in progress, so that `onSamples` is
// never called once they have returned. A stopped tap is never started again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Audio.h"
#include "Platform/Clock.h"

namespace burlix {

class SystemOutputTap {
public:
    using OnSamples = std::function<void(std::vector<float> samples, double rate, double end, double dbfs)>;
    using OnFailure = std::function<void(audio::OSStatus status)>;

    static constexpr const char* tapName = "Burlix Playback Reference";
    // A buffer stamped this far (seconds) or further from the present is stale.
    static constexpr double staleSeconds = 1.0;
    // How long (seconds) the tap counts as available after its last buffer.
    static constexpr double availableSeconds = 1.0;

    // The loudest channel of one buffer list, as delivered.
    struct Received {
        std::vector<float> samples;
        double meanSquare = 0;
        double end = 0;  // uptime seconds
    };

    // Reduces a buffer list of interleaved 32-bit floats to its loudest channel (the first of
    // equally loud ones). Nothing when no buffer is usable, when any channel's mean square is not
    // finite, or when the end time (host time + samples / rate) lies `staleSeconds` or more away
    // from `uptimeNow`. Pure.
    static std::optional<Received> receive(std::span<const audio::InputBuffer> buffers, std::uint64_t hostTimeNanos,
                                           double sampleRate, double uptimeNow);
    // 10 × log10(mean square), or minus infinity for silence.
    static double level(double meanSquare);
    // Whether the hardware can deliver this format to the tap: linear PCM, 32-bit floats, at
    // least one channel, a positive rate.
    static bool usableFormat(const audio::StreamFormat& format);

    // Opens nothing yet. The tap shares `hardware` with its queued closing (the system's own when
    // null); `clock` must outlive the tap.
    SystemOutputTap(OnSamples onSamples, OnFailure onFailure,
                    std::shared_ptr<audio::OutputTapHardware> hardware = nullptr,
                    const Clock& clock = Clock::system());
    // Does not close what is open: the owner stops the tap first. Deliveries end at once (one in
    // progress is waited for).
    ~SystemOutputTap();
    SystemOutputTap(const SystemOutputTap&) = delete;
    SystemOutputTap& operator=(const SystemOutputTap&) = delete;

    // Queues the opening and returns at once.
    void start();
    // Abandons an opening in progress and every later buffer, waits for a delivery in progress,
    // queues the closing and returns.
    void stop();
    // Queues a look at the running tap and returns at once: when the sound server ended its
    // stream (the server went away; a stream of it never comes back), the tap is opened anew on
    // the server that answers now, and the log says so. The owner calls it when the server tells
    // of a change (it answers again after a restart tells so too); a reopening that fails waits
    // for the next call. A stopped tap, or one not started, is left alone.
    void resume();
    // Not stopped, some buffer that was not silent was delivered, and the last buffer ended less
    // than a second ago.
    bool isAvailable() const;
    // Whether output that the echo guard compares plays now (the owner says so on every look).
    // While it does not, the tap runs at the relaxed pace (`audio::TapPace`): its buffers come
    // in bursts ten times a second, often enough to stay available. A tap starts prompt; a
    // change of pace is queued and reaches the hardware once the tap is open.
    void setOutputPlaying(bool playing);

private:
    struct Feed;  // what the I/O block reaches (held weakly)
    struct Core;  // the hardware and the lifecycle queue: never held by the I/O block
    std::shared_ptr<Core> core_;
    std::shared_ptr<int> alive_;  // the I/O block holds it weakly: deliveries end with the tap
};

}  // namespace burlix
