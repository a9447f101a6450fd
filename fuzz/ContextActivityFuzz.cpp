// Feeds arbitrary bytes to the activity line splitter (in two pieces, split where the first byte
// says) and every line it yields to both packet parsers and to the context state. Lines never
// exceed their bound, and a parsed packet always satisfies the checks it was accepted under.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Burlix/guards/RoviroActivityLines.h"
#include "Burlix/guards/RoviroContextState.h"
#include "Burlix/guards/RoviroSpeechPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace burlix;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    constexpr std::int32_t peer = 4242;
    constexpr double now = 100;

    RoviroActivityLines lines;
    RoviroContextState state;
    state.awaitingSpeechSnapshot = true;
    for (const std::string_view piece : {bytes.substr(0, split), bytes.substr(split)}) {
        auto complete = lines.append(piece);
        if (!complete) break;
        if (lines.pending.size() > RoviroActivityLines::maximumLineBytes) std::abort();
        for (const auto& line : *complete) {
            if (line.empty() || line.size() > RoviroActivityLines::maximumLineBytes) std::abort();
            if (const auto packet = RoviroSpeechPacket::parse(line, peer, now)) {
                if (packet->pid != peer || packet->schemaVersion != 1 || !std::isfinite(packet->uptimeSeconds) ||
                    packet->uptimeSeconds > now + 0.1 || now - packet->uptimeSeconds > 2.5) {
                    std::abort();
                }
            }
            (void)state.receiveSpeech(line, peer, now);
            (void)state.statusText(now);
        }
    }
    if (const auto meeting = RoviroMeetingPacket::parse(bytes, 1'700'000'000)) {
        if (meeting->schemaVersion != 1 || !std::isfinite(meeting->observedAt)) std::abort();
    }
    (void)state.receiveMeeting(bytes, 1'700'000'000, now);
    return 0;
}
