#pragma once
// HorseDoubleSpeechVeto: the user's choices for vetoing a horse-call double that was spoken
// over: the window of speech frames looked at around the double's completion, and how many
// consecutive speech frames veto it. Read from the user defaults at each use.
#include "Platform/UserDefaults.h"

namespace burlix {

namespace HorseDoubleSpeechVeto {
struct Window {
    double before = 0.05;  // seconds before the completion
    double after = 0.1;    // seconds after it
    bool operator==(const Window&) const = default;
};
// "horseDoubleSpeechVetoBeforeMs" clamped to 0…300 (50 when absent or not a finite number) and
// "horseDoubleSpeechVetoAfterMs" clamped to 0…250 (100 likewise), in seconds.
Window window(const UserDefaults& defaults);
// "horseDoubleSpeechVetoRun" clamped to 1…20; 3 when absent or not a number.
int run(const UserDefaults& defaults);
}  // namespace HorseDoubleSpeechVeto

}  // namespace burlix
