#include "Burlix/views/WindowCover.h"

#include <algorithm>
#include <iterator>

namespace burlix::WindowCover {

bool isCovered(std::uint64_t window, bool isFrontmost, std::span<const StackedWindow> bottomToTop) {
    if (window == 0 || isFrontmost) return false;
    const auto own = std::find_if(bottomToTop.begin(), bottomToTop.end(),
                                  [window](const StackedWindow& entry) { return entry.id == window; });
    if (own == bottomToTop.end() || !own->bounds) return false;
    return std::any_of(std::next(own), bottomToTop.end(), [&](const StackedWindow& above) {
        if (above.layer && *above.layer != 0) return false;
        if (above.opacity && !(*above.opacity >= opaqueEnough)) return false;
        return above.bounds && above.bounds->contains(*own->bounds);
    });
}

}  // namespace burlix::WindowCover
