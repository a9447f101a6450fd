#pragma once
// Tables of the clip-metadata allow-list that its own files share but nothing else reads.
#include <set>
#include <string>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix::ClipMetadataPrivacy {

// The sound-area list: an array of intervals.
const Shape& areasShape();
// The 7 results of a sound's action.
const std::set<std::string, std::less<>>& actionResultWords();
// The 13 input device transports.
const std::set<std::string, std::less<>>& transportWords();

}  // namespace burlix::ClipMetadataPrivacy
