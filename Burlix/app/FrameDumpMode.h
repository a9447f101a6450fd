#pragma once
// The `--dump-frames` command-line mode: scores each clip named on the command line with one
// noise model and prints every analysis frame's time, power and label scores as one compact JSON
// object per clip and hop phase, for plotting and tuning outside the application. Clips are
// named only by their argument position and replay identity, never by file name or path.
//
// Runs synchronously on the mode chain's thread. Reads the user defaults (room-relative dip,
// gate offsets, the live or shadow model) and writes none of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/app/ReplayModeArguments.h"
#include "Platform/UserDefaults.h"

namespace burlix::FrameDump {

inline constexpr std::string_view usageLine =
    "Usage: Burlix --dump-frames [--model NAME|shadow] [--phases N] [--gate-offset-db DEVICE=DB]… "
    "[--room-relative-dip] FILE…";
inline constexpr std::string_view legendLine =
    "JSON file: detection UUID or opaque clip id; argumentIndex: one-based input-file position. No names or paths.";
inline constexpr std::string_view gateOffsetMessage = "--gate-offset-db wants DEVICE=DB";

// Nothing unless the first argument is exactly "--dump-frames"; otherwise the exit status: 0
// after help or once every readable clip is printed (unreadable clips are reported on `err` and
// skipped), 1 on a bad gate offset, a missing shadow model or a model that cannot be loaded.
// Options: --model/-m NAME ("shadow": the primary shadow model; no value: the live model),
// --phases/-n N (1…8; anything else 1), --gate-offset-db/-g DEVICE=DB (repeatable),
// --room-relative-dip/-r, --no-room-relative-dip, -h/--help; anything else is a clip path.
std::optional<std::int32_t> run(const std::vector<std::string>& arguments,
                                 const UserDefaults& defaults = UserDefaults::standard(),
                                 const ReplayModeStreams& streams = {});

}  // namespace burlix::FrameDump
