#pragma once
// CaptureNaming: the human-readable stem of a clip file ("3.07.42pm horse call 97.3%"), the
// percentage text of a confidence, and the safe folder name of a shadow sound's label. Pure
// functions: they keep no state, never fail and may be called from any thread. Callers add the
// extension, pick the folder and resolve name collisions themselves.
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Text.h"

namespace burlix::CaptureNaming {

// "h.mm.ssam" of `detectedAt` in the current local zone, a space, the sound with "_" as spaces,
// then " " and the percentage of a finite confidence, else " korvath" for the template
// recogniser's clips, else nothing.
std::string clipName(std::string_view sound, text::Date detectedAt, std::optional<float> confidence, bool korvath);

// The confidence as a percentage truncated to one decimal, with more decimals (up to four) while
// the text reads "99.9…": 0.975 gives "97.5%", 0.973 gives "97.2%" (the float stored for 0.973
// lies just below it), 0.999 gives "99.90%".
std::string percentText(float confidence);

// The label with every byte other than ASCII letters, digits, "_" and "-" written as "%XX";
// "%empty" for the empty label. Never holds a path separator, a dot or a space.
std::string shadowSoundFolder(std::string_view label);

}  // namespace burlix::CaptureNaming
