#pragma once
// CursorCueStyle: the styles of the small animated cue drawn at the pointer when a sound acts,
// in declaration order. Stored by raw value (the case name).
#include <optional>
#include <span>
#include <string_view>

#include "BurlixCore/sound/RoviroSoundAction.h"
#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class CursorCueStyle { pulse, spark, orbit, bellRing, zzhDrift, cancelSlash, dismissX, stopSign, erase, nothingToCancel, nothingToInsert, off, originalPop, pending, speechBlocked };

std::string_view rawValue(CursorCueStyle value);
// The name shown to the user ("Blocked by speech" for `speechBlocked`).
std::string_view label(CursorCueStyle value);
// The 12 styles offered for choice, in display order: never `nothingToInsert`, `pending` or
// `speechBlocked`, and the pop ripple sixth.
std::span<const CursorCueStyle> sharedCursorCueStyles();
template <>
std::span<const CursorCueStyle> allCases<CursorCueStyle>();
template <>
std::optional<CursorCueStyle> fromRawValue<CursorCueStyle>(std::string_view text);

namespace SoundAction {
// The cue for an action that found nothing to act on: "nothing to insert" for the actions that
// put dictated text somewhere, "nothing to cancel" for every other.
CursorCueStyle nothingCue(RoviroSoundAction action);
}  // namespace SoundAction

}  // namespace burlix
