#include "tools/models/CalibrationPlot.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace burlix::tools {

namespace {

constexpr double kWidth = 760, kHeight = 420;
constexpr double kLeft = 70, kRight = 660, kTop = 50, kBottom = 350;
constexpr double kMostFalsePerHour = 1000;
constexpr const char* kCatchColour = "#1f5fa8";
constexpr const char* kFalseColour = "#c0392b";

double stretched(double cutoff) { return -std::log10(std::max(1e-6, 1.0 - cutoff)); }

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::expected<nlohmann::json, std::string> readJson(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) return std::unexpected(fmt::format("cannot read {}", path.string()));
    auto parsed = nlohmann::json::parse(file, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(fmt::format("{} is not JSON", path.string()));
    return parsed;
}

std::vector<double> numbers(const nlohmann::json& array) {
    std::vector<double> out;
    if (!array.is_array()) return out;
    for (const auto& value : array) {
        if (value.is_number()) out.push_back(value.get<double>());
    }
    return out;
}

}  // namespace

std::string calibrationPlotSvg(const CalibrationCurve& curve) {
    const std::size_t count = std::min({curve.cutoffs.size(), curve.recall.size(), curve.falsePerHour.size()});
    double lowest = 0.3, highest = 2.7;  // 0.5 … 0.998
    if (count > 0) {
        lowest = stretched(curve.cutoffs.front());
        highest = std::max(lowest + 0.1, stretched(curve.cutoffs[count - 1]));
    }
    const auto x = [&](double cutoff) {
        return kLeft + (stretched(cutoff) - lowest) / (highest - lowest) * (kRight - kLeft);
    };
    const auto yCatch = [](double share) { return kBottom - std::clamp(share, 0.0, 1.0) * (kBottom - kTop); };
    const auto yFalse = [](double perHour) {
        const double position = std::log10(std::clamp(perHour, 1.0, kMostFalsePerHour)) / std::log10(kMostFalsePerHour);
        return kBottom - position * (kBottom - kTop);
    };

    std::ostringstream svg;
    svg << fmt::format(R"~(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" viewBox="0 0 {} {}" font-family="sans-serif" font-size="12">)~",
                       kWidth, kHeight, kWidth, kHeight)
        << '\n';
    svg << fmt::format(R"~(<rect width="{}" height="{}" fill="white"/>)~", kWidth, kHeight) << '\n';
    std::string title = fmt::format("{} model, {}: catch rate and false detections against the cutoff", curve.model, curve.sound);
    if (curve.powerGate > 0) title += fmt::format(" (power gate {})", curve.powerGate);
    svg << fmt::format(R"~(<text x="{}" y="28" text-anchor="middle" font-size="14">{}</text>)~", kWidth / 2, escaped(title)) << '\n';

    // Grid and axes: catch rate on the left, false detections on the right.
    for (int percent = 0; percent <= 100; percent += 20) {
        const double y = yCatch(percent / 100.0);
        svg << fmt::format(R"~(<line x1="{}" y1="{:.1f}" x2="{}" y2="{:.1f}" stroke="#e4e4e4"/>)~", kLeft, y, kRight, y) << '\n';
        svg << fmt::format(R"~(<text x="{}" y="{:.1f}" text-anchor="end" fill="{}">{}%</text>)~", kLeft - 6, y + 4, kCatchColour, percent)
            << '\n';
    }
    for (double perHour : {1.0, 10.0, 100.0, 1000.0}) {
        const double y = yFalse(perHour);
        svg << fmt::format(R"~(<text x="{}" y="{:.1f}" fill="{}">{}{}</text>)~", kRight + 6, y + 4, kFalseColour, perHour,
                           perHour == 1.0 ? " (or 0)" : "")
            << '\n';
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double at = x(curve.cutoffs[i]);
        svg << fmt::format(R"~(<line x1="{:.1f}" y1="{}" x2="{:.1f}" y2="{}" stroke="#f0f0f0"/>)~", at, kTop, at, kBottom) << '\n';
        svg << fmt::format(R"~(<text x="{:.1f}" y="{}" text-anchor="middle" font-size="11">{}</text>)~", at, kBottom + 16,
                           curve.cutoffs[i])
            << '\n';
    }
    svg << fmt::format(R"~(<rect x="{}" y="{}" width="{}" height="{}" fill="none" stroke="#444"/>)~", kLeft, kTop, kRight - kLeft,
                       kBottom - kTop)
        << '\n';
    svg << fmt::format(R"~(<text x="{}" y="{}" text-anchor="middle">cutoff</text>)~", (kLeft + kRight) / 2, kBottom + 34) << '\n';
    svg << fmt::format(R"~(<text x="18" y="{}" fill="{}" transform="rotate(-90 18 {})" text-anchor="middle">caught</text>)~",
                       (kTop + kBottom) / 2, kCatchColour, (kTop + kBottom) / 2)
        << '\n';
    svg << fmt::format(R"~(<text x="{}" y="{}" fill="{}" transform="rotate(90 {} {})" text-anchor="middle">false detections per hour</text>)~",
                       kWidth - 16, (kTop + kBottom) / 2, kFalseColour, kWidth - 16, (kTop + kBottom) / 2)
        << '\n';

    // The two curves.
    std::string catchPoints, falsePoints;
    for (std::size_t i = 0; i < count; ++i) {
        catchPoints += fmt::format("{:.1f},{:.1f} ", x(curve.cutoffs[i]), yCatch(curve.recall[i]));
        falsePoints += fmt::format("{:.1f},{:.1f} ", x(curve.cutoffs[i]), yFalse(curve.falsePerHour[i]));
    }
    svg << fmt::format(R"~(<polyline points="{}" fill="none" stroke="{}" stroke-width="2.5"/>)~", catchPoints, kCatchColour) << '\n';
    svg << fmt::format(R"~(<polyline points="{}" fill="none" stroke="{}" stroke-width="2" stroke-dasharray="6 3"/>)~", falsePoints,
                       kFalseColour)
        << '\n';
    for (std::size_t i = 0; i < count; ++i) {
        svg << fmt::format(R"~(<circle cx="{:.1f}" cy="{:.1f}" r="3" fill="{}"/>)~", x(curve.cutoffs[i]), yCatch(curve.recall[i]),
                           kCatchColour)
            << fmt::format(R"~(<circle cx="{:.1f}" cy="{:.1f}" r="3" fill="{}"/>)~", x(curve.cutoffs[i]),
                           yFalse(curve.falsePerHour[i]), kFalseColour)
            << '\n';
    }

    // The recommended point.
    for (std::size_t i = 0; i < count; ++i) {
        if (curve.recommendedCutoff <= 0 || std::abs(curve.cutoffs[i] - curve.recommendedCutoff) > 1e-6) continue;
        const double at = x(curve.cutoffs[i]);
        svg << fmt::format(R"~(<line x1="{:.1f}" y1="{}" x2="{:.1f}" y2="{}" stroke="#222" stroke-dasharray="4 3"/>)~", at, kTop, at,
                           kBottom)
            << '\n';
        for (const double y : {yCatch(curve.recall[i]), yFalse(curve.falsePerHour[i])}) {
            svg << fmt::format(R"~(<circle cx="{:.1f}" cy="{:.1f}" r="6" fill="none" stroke="#222" stroke-width="2"/>)~", at, y)
                << '\n';
        }
        svg << fmt::format(R"~(<text x="{:.1f}" y="{}" text-anchor="{}">recommended {}: {:.1f}% caught, {:.1f} false/h</text>)~",
                           at + (at > (kLeft + kRight) / 2 ? -8 : 8), kTop + 16, at > (kLeft + kRight) / 2 ? "end" : "start",
                           curve.cutoffs[i], 100.0 * curve.recall[i], curve.falsePerHour[i])
            << '\n';
    }
    // Legend.
    svg << fmt::format(R"~(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="2.5"/>)~", kLeft, kHeight - 22, kLeft + 30,
                       kHeight - 22, kCatchColour)
        << fmt::format(R"~(<text x="{}" y="{}">caught (held-out clips; a pop or cluck on time)</text>)~", kLeft + 36, kHeight - 18)
        << fmt::format(R"~(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="2" stroke-dasharray="6 3"/>)~", kLeft + 330,
                       kHeight - 22, kLeft + 360, kHeight - 22, kFalseColour)
        << fmt::format(R"~(<text x="{}" y="{}">false detections per hour (all distractors)</text>)~", kLeft + 366, kHeight - 18)
        << '\n';
    svg << "</svg>\n";
    return svg.str();
}

std::expected<std::vector<CalibrationCurve>, std::string> calibrationCurves(const std::filesystem::path& manifest,
                                                                            const std::filesystem::path& card) {
    auto manifestJson = readJson(manifest);
    if (!manifestJson) return std::unexpected(manifestJson.error());
    auto cardJson = readJson(card);
    if (!cardJson) return std::unexpected(cardJson.error());
    const auto calibration = manifestJson->find("calibration");
    if (calibration == manifestJson->end() || !calibration->is_object() || !calibration->contains("sounds")) {
        return std::unexpected(fmt::format("{} carries no calibration", manifest.string()));
    }
    const std::string model = calibration->value("model", std::string());
    std::vector<CalibrationCurve> curves;
    for (const auto& [sound, values] : (*calibration)["sounds"].items()) {
        CalibrationCurve curve;
        curve.model = model;
        curve.sound = sound;
        curve.cutoffs = numbers(values.value("cutoffs", nlohmann::json()));
        curve.recall = numbers(values.value("recall", nlohmann::json()));
        curve.falsePerHour = numbers(values.value("falsePerHour", nlohmann::json()));
        const nlohmann::json settings = cardJson->value("settings", nlohmann::json::object());
        if (settings.is_object() && settings.contains(sound) && settings[sound].is_object()) {
            const nlohmann::json& chosen = settings[sound];
            if (chosen.contains("confidence") && chosen["confidence"].is_number()) {
                curve.recommendedCutoff = chosen["confidence"].get<double>();
            }
            if (chosen.contains("power") && chosen["power"].is_number()) curve.powerGate = chosen["power"].get<double>();
        }
        curves.push_back(std::move(curve));
    }
    return curves;
}

}  // namespace burlix::tools
