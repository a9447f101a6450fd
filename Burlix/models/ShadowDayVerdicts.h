#pragma once
// ShadowDay verdicts: which model was right about each disagreement, read from the Finder colour
// of its clip (Red: the detection was false, Green: true, Yellow: unsure), and the counts derived
// from the events, recomputed on every write of a day file.
//
// Runs on its caller's thread (a journal apply queue inside the journal lock, or the day log's
// writer queue); the clip indexes it consults guard themselves.
#include "Burlix/models/ShadowDayRecords.h"

namespace burlix::ShadowDay {

// A resolved copy of `day`: `updated` set to `now`, every disagreement's `verdict` and `right`
// taken afresh from its clip's tags (absent when the clip cannot be found or carries no verdict
// colour), and every tally's derived counts recounted. Shadow sounds and the four recorded
// counts are left as they are. Reads the clip indexes and tags; writes nothing; never fails.
Day resolve(const Day& day, Date now);

}  // namespace burlix::ShadowDay
