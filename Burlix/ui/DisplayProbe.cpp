#include "Burlix/ui/DisplayProbe.h"

#include <X11/Xlib.h>

namespace burlix {

bool xDisplayOpens(const char* name) {
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace burlix
