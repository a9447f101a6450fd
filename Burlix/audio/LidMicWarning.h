#pragma once
// LidMicWarning: the warning shown when the microphone in use cannot hear the user (the built-in
// microphone with the lid closed) or is one the user listed as wrong.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BurlixCore/clips/InputDevice.h"

namespace burlix {

struct LidMicWarning {
    struct Warning {
        // `silent`: the device records silence; `wrongMic`: a listed wrong microphone. Selects
        // the text colour.
        enum class Level { silent, wrongMic };

        std::string text;
        Level level = Level::silent;
        std::optional<std::string> fix;     // name of the input to switch to; none: no suggestion
        // Identifier of that input; none while `fix` is present: follow the system default input.
        std::optional<std::string> fixUID;

        bool operator==(const Warning&) const = default;
    };

    // Whether the laptop lid is closed (open on a machine without a lid). Any thread.
    static bool isLidClosed();

    // The warning for capturing from `device`, with a better input to switch to where one exists.
    // `warned`: device names the user listed as wrong microphones; `pinned`: the user chose a
    // fixed device instead of following `systemDefault`; `others`: every input device in the
    // system's order. Pure.
    static std::optional<Warning> warning(bool lidClosed, const std::optional<InputDevice>& device,
                                          const std::set<std::string>& warned,
                                          const std::optional<InputDevice>& systemDefault, bool pinned,
                                          const std::vector<InputDevice>& others);
};

}  // namespace burlix
