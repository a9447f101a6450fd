#pragma once
// CalibrationPlot: a picture of one sound's calibration curve, for people: the catch rate and the
// false detections per hour against the cutoff, with the recommended cutoff marked, as an SVG
// document. Drawn from what a model's manifest and card already hold, so it needs no measuring.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace burlix::tools {

struct CalibrationCurve {
    std::string model, sound;
    std::vector<double> cutoffs;       // ascending, each in (0, 1)
    std::vector<double> recall;        // 0…1, one per cutoff
    std::vector<double> falsePerHour;  // one per cutoff
    double recommendedCutoff = 0;      // 0: none marked
    double powerGate = 0;              // the gate the curve was measured at; 0: unknown
};

// The curve as a standalone SVG document. The cutoff axis is stretched toward 1 (its position is
// −log10(1 − cutoff)), where the recommended points lie; false detections use a logarithmic axis
// from 1 to 1000 an hour, a zero drawn on its floor.
std::string calibrationPlotSvg(const CalibrationCurve& curve);

// Every sound's curve in the manifest's "calibration" of the model whose manifest and card
// (P + "Manifest.json", P + "Card.json") are given; the card supplies the recommended cutoff and
// power gate. An error names the file that could not be read.
std::expected<std::vector<CalibrationCurve>, std::string> calibrationCurves(const std::filesystem::path& manifest,
                                                                            const std::filesystem::path& card);

}  // namespace burlix::tools
