#pragma once
// MissedCall: the settings of the missed-call key, read from the user defaults on any thread.
namespace burlix::MissedCall {

inline constexpr const char* lookbackSecondsKey = "missedCallSeconds";

// Seconds of audio a missed call keeps before its key press: the stored number clamped to
// 1 ... 8; 6 when none is stored, when it is not a number (a text is not) or not finite.
double lookbackSeconds();

}  // namespace burlix::MissedCall
