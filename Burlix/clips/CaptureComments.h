#pragma once
// The Vorbis comments a clip receives when it is saved: a flat, readable summary of the
// detection, the recognisers' numbers, the input device and the build, plus the clip's whole
// metadata JSON in one comment. The offline explainers and the embedded-metadata sync read them
// back.
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/clips/SavedPopMetadata.h"

namespace burlix::CaptureComments {

// The comment list for a clip, "KEY=value" each: thirteen fixed comments ("ENCODER=Burlix",
// schema version, source, detector, analysis frame count, input device's public name, transport
// and sample rate, the four build facts, "BURLIX_METADATA_JSON=" with `embeddedJSON` unchanged),
// an absent value written as an empty one; then the recognition numbers, the triggering frame's
// power and distance and the analysis extremes, each only when present. Numbers are in the POSIX
// form ("%.4f", "%.6f", plain integers). An input sample rate that is not finite or does not fit
// a 64-bit integer is written empty. Pure; cannot fail.
std::vector<std::string> flacComments(const SavedPopMetadata& metadata, std::string_view embeddedJSON);

}  // namespace burlix::CaptureComments
