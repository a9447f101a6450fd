#pragma once
// The program's way out when one of its X connections breaks where the thread that met the break
// cannot go on: inside a request on a display whose user would carry on over the dead connection
// (the toolkit's, which `watchForLoss` watches without a flag), or in the toolkit's own news of the
// break. Xlib neither sends nor clears the requests made on a broken display: its buffer fills and
// a request then dereferences null, so such a thread never returns there. These use the status
// `xConnectionLostStatus` and the hook `xConnectionLost` of Platform/InputEvents.h; with the status
// set, a break of a display watched without a flag ends here (`leaveForLostConnection`), unless
// the main thread's quit, already under way further up, met it (that request then fails alone).
#include <functional>

namespace burlix {

// What the program does when its main thread met such a break: the thread is inside the request
// that met it (or the toolkit's message), holding that display for itself. It quits from there and
// ends the process; it must not return. Unset (or returning), the process ends at once with
// `xConnectionLostStatus`. Set on the main thread. (A display that breaks while it opens ends the
// process at once: the thread is inside a layer's making.)
inline std::function<void()> xConnectionLostOnMainThread;

// Ends the process for a break met where the thread that met it cannot go on; never returns.
// On the main thread, `xConnectionLostOnMainThread` runs, once (met again inside it, the process
// ends at once). On any other thread, `xConnectionLost` asks the program's quit, which is given
// `xConnectionLostGraceSeconds` to end the process. Whatever is left ends at once: the line "[Burlix] Display gone:
// quitting at-once=true status=N" and `_Exit(xConnectionLostStatus)`, without destroying statics
// other threads still use. Needs `xConnectionLostStatus` set.
[[noreturn]] void leaveForLostConnection();

}  // namespace burlix
