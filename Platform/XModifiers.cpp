#include "Platform/XModifiers.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace burlix {

std::optional<std::array<std::uint8_t, 256>> readModifierMap(_XDisplay* display) {
    XkbDescPtr keyboard = XkbGetMap(display, XkbModifierMapMask, XkbUseCoreKbd);
    if (keyboard == nullptr) return std::nullopt;
    std::optional<std::array<std::uint8_t, 256>> masks;
    if (keyboard->map != nullptr && keyboard->map->modmap != nullptr) {
        masks.emplace();
        masks->fill(0);
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && code < 256; ++code) {
            (*masks)[static_cast<std::size_t>(code)] = keyboard->map->modmap[code];
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return masks;
}

}  // namespace burlix
