#pragma once
// NamedColour: the colours pages, plots and cues name, without saying how they are drawn (the
// window kit's Theme gives each a light and a dark variant).
#include <optional>
#include <span>
#include <string_view>

namespace burlix {

enum class NamedColour { green, teal, blue, purple, pink, gray, orange, red, yellow, cyan, accent };

std::span<const NamedColour> allNamedColours();
std::string_view rawValue(NamedColour colour);
std::optional<NamedColour> namedColourFromRawValue(std::string_view text);

}  // namespace burlix
