#include "Burlix/controller/CursorCueTarget.h"

#include <algorithm>
#include <array>

namespace burlix {

namespace {

using Style = CursorCueStyle;
// The shared list with the pop ripple moved to the front, where the pop click offers it.
constexpr std::array popClickStyles{Style::originalPop, Style::pulse,    Style::spark,       Style::orbit,
                                    Style::bellRing,    Style::zzhDrift, Style::cancelSlash, Style::dismissX,
                                    Style::stopSign,    Style::erase,    Style::nothingToCancel, Style::off};

}  // namespace

std::string_view CursorCueTarget::key() const {
    switch (kind_) {
        case Kind::popClick: return "pop.click";
    }
    return {};
}

std::span<const CursorCueStyle> CursorCueTarget::styles() const {
    switch (kind_) {
        case Kind::popClick: return popClickStyles;
    }
    return {};
}

CursorCueStyle CursorCueTarget::defaultStyle() const {
    switch (kind_) {
        case Kind::popClick: return CursorCueStyle::originalPop;
    }
    return CursorCueStyle::off;
}

bool CursorCueTarget::offers(CursorCueStyle style) const {
    const auto offered = styles();
    return std::find(offered.begin(), offered.end(), style) != offered.end();
}

CursorCueStyle CursorCueTarget::chosen(const std::map<std::string, CursorCueStyle>& stored) const {
    if (const auto found = stored.find(std::string(key())); found != stored.end() && offers(found->second)) {
        return found->second;
    }
    return defaultStyle();
}

}  // namespace burlix
