#include "BurlixCore/runtime/RoviroModelContext.h"

#include "BurlixCore/runtime/RoviroFeatureExtractor.h"

namespace burlix {

int RoviroModelContext::inputSize() const {
    const int count = windows();
    return count * valuesPerWindow + (norm == Norm::levels ? count : 0);
}

std::vector<float> RoviroModelContext::input(std::span<const std::span<const double>> logMels) const {
    const int count = windows();
    if (count < 1 || logMels.size() != static_cast<std::size_t>(count)) {
        return {};
    }
    for (const auto& window : logMels) {
        if (window.size() != static_cast<std::size_t>(valuesPerWindow)) {
            return {};
        }
    }

    std::vector<float> output(static_cast<std::size_t>(inputSize()));
    const std::span<float> stacked(output.data(), static_cast<std::size_t>(count * valuesPerWindow));
    if (norm == Norm::stack) {
        std::vector<double> joined;
        joined.reserve(stacked.size());
        for (const auto& window : logMels) {
            joined.insert(joined.end(), window.begin(), window.end());
        }
        RoviroFeatureExtractor::standardize(joined, stacked);
        return output;
    }

    for (std::size_t i = 0; i < logMels.size(); ++i) {
        RoviroFeatureExtractor::standardize(logMels[i], stacked.subspan(i * valuesPerWindow, valuesPerWindow));
    }
    if (norm == Norm::levels) {
        std::vector<double> levels(logMels.size());
        double levelSum = 0.0;
        for (std::size_t i = 0; i < logMels.size(); ++i) {
            double sum = 0.0;
            for (double value : logMels[i]) {
                sum += value;
            }
            levels[i] = sum / valuesPerWindow;
            levelSum += levels[i];
        }
        const double meanLevel = levelSum / count;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            output[stacked.size() + i] = static_cast<float>((levels[i] - meanLevel) / levelScale);
        }
    }
    return output;
}

std::vector<float> RoviroModelContext::input(const std::vector<std::vector<double>>& logMels) const {
    std::vector<std::span<const double>> views(logMels.begin(), logMels.end());
    return input(std::span<const std::span<const double>>(views));
}

std::string_view RoviroModelContext::rawValue(Norm norm) {
    switch (norm) {
        case Norm::window: return "window";
        case Norm::stack: return "stack";
        case Norm::levels: return "levels";
    }
    return "window";
}

std::optional<RoviroModelContext::Norm> RoviroModelContext::fromRawValue(std::string_view text) {
    for (Norm norm : {Norm::window, Norm::stack, Norm::levels}) {
        if (rawValue(norm) == text) {
            return norm;
        }
    }
    return std::nullopt;
}

}  // namespace burlix
