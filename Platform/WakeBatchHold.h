#pragma once
// Holding the wakes of a `WakeBatch` (Dispatch.h) past its end, for an audio thread whose buffer
// carries nothing that cannot wait.
namespace burlix {

// Asks that the wakes the outermost `WakeBatch` on this thread holds stay held past its end, so
// that the work it queued waits for a later wake: the end of a later scope on this thread that
// does not hold, a post from outside any scope, or delayed work falling due. The scope holds only
// when every call during it asked to hold; outside any scope a call does nothing.
void holdWakesPastBatch(bool hold);

}  // namespace burlix
