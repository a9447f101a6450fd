#pragma once
// RoviroModelContext: how a model with a context reads its input. It judges one window together
// with `back` windows before it and `ahead` windows after it: their 160 log-mel values each,
// stacked oldest first and normalised in one of three ways. Part of a model's manifest; a plain
// value, compared field by field, safe to copy and share.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace burlix {

struct RoviroModelContext {
    // How the stacked values are normalised:
    // - window: each window standardised by its own statistics;
    // - stack:  the whole stack standardised at once, so relative loudness between windows survives;
    // - levels: as `window`, followed by one value per window, (its mean − the mean of the
    //   windows' means) / levelScale, which gives the relative loudness back.
    enum class Norm { window, stack, levels };

    static constexpr int maxBack = 16;
    static constexpr int maxAhead = 16;
    static constexpr double levelScale = 5.0;
    static constexpr int valuesPerWindow = 160;

    int back = 0;
    int ahead = 0;
    Norm norm = Norm::window;

    // back + ahead + 1.
    int windows() const { return back + ahead + 1; }
    // windows × 160, plus windows more with `levels`.
    int inputSize() const;

    // The model input for a list of windows' log-mel values, oldest first; nothing when the list
    // does not hold exactly windows() sequences or one of them does not hold 160 values.
    std::vector<float> input(std::span<const std::span<const double>> logMels) const;
    std::vector<float> input(const std::vector<std::vector<double>>& logMels) const;

    static std::string_view rawValue(Norm norm);
    // "window", "stack" or "levels"; any other text (other letter case included) is no Norm.
    static std::optional<Norm> fromRawValue(std::string_view text);

    bool operator==(const RoviroModelContext&) const = default;
};

}  // namespace burlix
