#pragma once
// RoviroCalibration: a model's measured catch rates and false triggers per hour at a series of
// cutoffs, one curve per sound, read from the optional "calibration" key of its manifest.
// Answers which cutoff gives a wanted catch rate and what a given cutoff catches; between
// measured cutoffs it interpolates in "nines" (leading nines of the cutoff), so that cutoffs
// close to 1 are spread evenly.
//
// Plain values; the lookups are pure and thread-safe. `load(RoviroModelChoice)` keeps one
// process-wide cache entry behind a mutex; `load(manifestURL)` goes through ManifestCache.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"

namespace burlix {

struct RoviroCalibration {
    struct Curve {
        std::vector<float> cutoffs;
        std::vector<float> recall;
        std::vector<float> falsePerHour;
        std::int64_t testCount = 0;
        bool operator==(const Curve&) const = default;
    };
    struct Point {
        float recall = 0;
        float falsePerHour = 0;
        float cutoff = 0;
        bool measured = false;  // read from the curve, not interpolated
        bool operator==(const Point&) const = default;
    };

    std::string source;
    std::string model;
    std::vector<std::string> sets;
    double hours = 0;
    std::map<std::string, Curve, std::less<>> sounds;  // by the sound's raw name

    bool operator==(const RoviroCalibration&) const = default;

    // Decodes the value of a manifest's "calibration" key; every key is required, and any
    // missing or mistyped key fails the whole calibration.
    static std::expected<RoviroCalibration, json::DecodeError> fromJSON(const json::Value& value);
    // The calibration in manifest bytes: none when the bytes are not a JSON object, the key is
    // absent, or its value does not decode.
    static std::optional<RoviroCalibration> fromManifest(std::string_view manifestBytes);

    // The calibration of a live model choice: only `trained` has one (its slot manifest); any
    // other choice gives none without touching a file. Cached: within 1 s of uptime of the last
    // check the file is not looked at; with an unchanged modification date it is not read again.
    // `clock` gives the uptime (tests pass a fake one).
    static std::optional<RoviroCalibration> load(RoviroModelChoice choice, const Clock& clock = Clock::system());
    // The calibration in any manifest file, through ManifestCache under the kind "calibration".
    static std::optional<RoviroCalibration> load(const std::filesystem::path& manifestURL);
    // Empties the cache of `load(RoviroModelChoice)`.
    static void invalidateCache();

    // The usable measured points of a sound: descending cutoff, strictly rising recall.
    std::vector<Point> points(std::string_view sound) const;
    // The point for a wanted catch rate: a measured point within 5e-4, else one interpolated in
    // nines between its measured neighbours, else an end point; none without usable points.
    std::optional<Point> point(std::string_view sound, float recall) const;
    // The point for a given cutoff; none without points or below every measured cutoff.
    std::optional<Point> pointForCutoff(std::string_view sound, float cutoff) const;

    // A wanted catch rate for `sound`, checked before it is stored: `recall` narrowed to single
    // precision when it is above 0 and at most 1 and, where `calibration` measured the sound, no
    // lower than its lowest measured recall above 0; otherwise the message that says so. A lower
    // rate would take the highest measured cutoff, which lets next to nothing through, and 0
    // (or a number that narrows to 0) lets nothing through at all. A rate above every measured
    // one is admitted: it takes the lowest measured cutoff.
    static std::expected<float, std::string> admittedCatchRate(double recall, std::string_view sound,
                                                               const std::optional<RoviroCalibration>& calibration);

    // The cutoff with `nines` leading nines, rounded to ⌈nines⌉ + 2 decimal places.
    // Needs a finite value whose ceiling fits a 64-bit integer.
    static float cutoff(double nines);
    // −log10(max(1 − cutoff, 1e-7)) in double precision.
    static double nines(float cutoff);
};

}  // namespace burlix
