#pragma once
// LidMicWarning: the warning shown when the microphone in use cannot hear the user (the built-in
// microphone with the lid closed) or is one the user listed as wrong.
#include <optional>
#include <string>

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
};

}  // namespace burlix
