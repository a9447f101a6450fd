#include "Burlix/views/NamedColour.h"

#include <array>

namespace burlix {

namespace {
constexpr std::array<NamedColour, 11> colours{NamedColour::green,  NamedColour::teal,   NamedColour::blue,
                                              NamedColour::purple, NamedColour::pink,   NamedColour::gray,
                                              NamedColour::orange, NamedColour::red,    NamedColour::yellow,
                                              NamedColour::cyan,   NamedColour::accent};
}  // namespace

std::span<const NamedColour> allNamedColours() { return colours; }

std::string_view rawValue(NamedColour colour) {
    switch (colour) {
        case NamedColour::green: return "green";
        case NamedColour::teal: return "teal";
        case NamedColour::blue: return "blue";
        case NamedColour::purple: return "purple";
        case NamedColour::pink: return "pink";
        case NamedColour::gray: return "gray";
        case NamedColour::orange: return "orange";
        case NamedColour::red: return "red";
        case NamedColour::yellow: return "yellow";
        case NamedColour::cyan: return "cyan";
        case NamedColour::accent: return "accent";
    }
    return {};
}

std::optional<NamedColour> namedColourFromRawValue(std::string_view text) {
    for (NamedColour colour : colours) {
        if (rawValue(colour) == text) return colour;
    }
    return std::nullopt;
}

}  // namespace burlix
