#include "Burlix/controller/RoviroCalibration.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Burlix/settings/SettingsRegistry.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "BurlixCore/library/ManifestCache.h"
#include "BurlixCore/library/TrainedRoviroModel.h"

namespace burlix {

namespace {

std::expected<std::vector<float>, json::DecodeError> floatArray(const json::Value& object, std::string_view key) {
    auto array = json::requireArray(object, key);
    if (!array) return std::unexpected(array.error());
    std::vector<float> values;
    values.reserve((*array)->size());
    for (const auto& element : **array) {
        auto number = json::asFloat(element, key);
        if (!number) return std::unexpected(number.error());
        values.push_back(*number);
    }
    return values;
}

std::expected<RoviroCalibration::Curve, json::DecodeError> decodeCurve(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    RoviroCalibration::Curve curve;
    auto cutoffs = floatArray(value, "cutoffs");
    if (!cutoffs) return std::unexpected(cutoffs.error());
    auto recall = floatArray(value, "recall");
    if (!recall) return std::unexpected(recall.error());
    auto falsePerHour = floatArray(value, "falsePerHour");
    if (!falsePerHour) return std::unexpected(falsePerHour.error());
    auto testCount = json::requireInt(value, "testCount");
    if (!testCount) return std::unexpected(testCount.error());
    curve.cutoffs = std::move(*cutoffs);
    curve.recall = std::move(*recall);
    curve.falsePerHour = std::move(*falsePerHour);
    curve.testCount = *testCount;
    return curve;
}

// The measured points in array order; none when the arrays differ in length. A point whose
// cutoff or catch rate lies outside the range a recogniser takes is left out: a model file is
// untrusted, and its cutoff becomes a sound's threshold.
std::vector<RoviroCalibration::Point> measured(const RoviroCalibration& calibration, std::string_view sound) {
    auto found = calibration.sounds.find(sound);
    if (found == calibration.sounds.end()) return {};
    const auto& curve = found->second;
    if (curve.cutoffs.size() != curve.recall.size() || curve.cutoffs.size() != curve.falsePerHour.size()) return {};
    std::vector<RoviroCalibration::Point> points;
    for (std::size_t i = 0; i < curve.cutoffs.size(); ++i) {
        const json::Value asSettings{{"popProbabilityThreshold", curve.cutoffs[i]}, {"popTargetRecall", curve.recall[i]}};
        if (!SettingsRegistry::validateRecognizer(asSettings)) continue;
        points.push_back({curve.recall[i], curve.falsePerHour[i], curve.cutoffs[i], true});
    }
    return points;
}

// Every measured point by ascending cutoff, equal cutoffs in array order.
std::vector<RoviroCalibration::Point> scored(const RoviroCalibration& calibration, std::string_view sound) {
    auto points = measured(calibration, sound);
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.cutoff < b.cutoff; });
    return points;
}

// The cache of the live trained model's calibration.
struct LiveCache {
    std::mutex mutex;
    std::optional<std::filesystem::path> url;
    std::optional<std::filesystem::file_time_type> modified;
    std::optional<RoviroCalibration> value;
    double checkedAt = -std::numeric_limits<double>::infinity();
};

LiveCache& liveCache() {
    static LiveCache cache;
    return cache;
}

}  // namespace

std::expected<RoviroCalibration, json::DecodeError> RoviroCalibration::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    RoviroCalibration calibration;
    auto source = json::requireString(value, "source");
    if (!source) return std::unexpected(source.error());
    auto model = json::requireString(value, "model");
    if (!model) return std::unexpected(model.error());
    auto sets = json::requireArray(value, "sets");
    if (!sets) return std::unexpected(sets.error());
    auto setNames = json::asStringArray(**sets, "sets");
    if (!setNames) return std::unexpected(setNames.error());
    auto hours = json::requireDouble(value, "hours");
    if (!hours) return std::unexpected(hours.error());
    auto sounds = json::requireObjectMember(value, "sounds");
    if (!sounds) return std::unexpected(sounds.error());
    for (const auto& [sound, curveValue] : (*sounds)->items()) {
        auto curve = decodeCurve(curveValue);
        if (!curve) return std::unexpected(curve.error());
        calibration.sounds.emplace(sound, std::move(*curve));
    }
    calibration.source = std::move(*source);
    calibration.model = std::move(*model);
    calibration.sets = std::move(*setNames);
    calibration.hours = *hours;
    return calibration;
}

std::optional<RoviroCalibration> RoviroCalibration::fromManifest(std::string_view manifestBytes) {
    auto document = json::parse(manifestBytes);
    if (!document || !document->is_object()) return std::nullopt;
    auto found = document->find("calibration");
    if (found == document->end() || found->is_null()) return std::nullopt;
    auto calibration = fromJSON(*found);
    if (!calibration) return std::nullopt;
    return std::move(*calibration);
}

std::optional<RoviroCalibration> RoviroCalibration::load(RoviroModelChoice choice, const Clock& clock) {
    if (choice != RoviroModelChoice::trained) {
        // The built-in models ship their calibration in their manifests among the resources,
        // read through ManifestCache like any other manifest's.
        const auto url = bundledManifestURL(choice);
        if (!url) return std::nullopt;
        return load(*url);
    }
    const auto url = TrainedRoviroModel::manifestURL();
    const double now = clock.uptime();
    auto& cache = liveCache();
    std::lock_guard lock(cache.mutex);
    if (cache.url == url && now - cache.checkedAt < 1.0) return cache.value;
    cache.checkedAt = now;
    std::error_code error;
    auto modified = std::filesystem::last_write_time(url, error);
    if (error) modified = std::filesystem::file_time_type::min();  // the distant past
    if (cache.url == url && cache.modified == modified) return cache.value;
    std::optional<RoviroCalibration> value;
    if (auto bytes = ManifestCache::detail::contents(url)) value = fromManifest(*bytes);
    cache.url = url;
    cache.modified = modified;
    cache.value = value;
    return value;
}

std::optional<RoviroCalibration> RoviroCalibration::load(const std::filesystem::path& manifestURL) {
    using Found = std::vector<RoviroCalibration>;
    auto found = ManifestCache::value<Found>("calibration", manifestURL, [](std::string_view bytes) -> std::optional<Found> {
        auto document = json::parse(bytes);
        if (!document || !document->is_object()) return std::nullopt;
        auto key = document->find("calibration");
        if (key == document->end() || key->is_null()) return Found{};
        auto calibration = fromJSON(*key);
        if (!calibration) return std::nullopt;
        return Found{std::move(*calibration)};
    });
    if (!found || found->empty()) return std::nullopt;
    return found->front();
}

void RoviroCalibration::invalidateCache() {
    auto& cache = liveCache();
    std::lock_guard lock(cache.mutex);
    cache.url.reset();
    cache.modified.reset();
    cache.value.reset();
    cache.checkedAt = -std::numeric_limits<double>::infinity();
}

double RoviroCalibration::nines(float cutoff) {
    return -std::log10(std::max(1.0 - static_cast<double>(cutoff), 1e-7));
}

float RoviroCalibration::cutoff(double nines) {
    const double places = std::ceil(nines) + 2;
    const double scale = std::pow(10.0, places);
    const double value = (1.0 - std::pow(10.0, -nines)) * scale;
    return static_cast<float>(std::round(value) / scale);  // std::round: halves away from zero
}

std::vector<RoviroCalibration::Point> RoviroCalibration::points(std::string_view sound) const {
    auto all = measured(*this, sound);
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.cutoff > b.cutoff; });
    std::vector<Point> kept;
    float lastRecall = -1.0f;
    for (const auto& point : all) {
        if (point.recall > lastRecall) {
            kept.push_back(point);
            lastRecall = point.recall;
        }
    }
    return kept;
}

std::optional<RoviroCalibration::Point> RoviroCalibration::point(std::string_view sound, float recall) const {
    const auto usable = points(sound);
    if (usable.empty()) return std::nullopt;
    const Point* nearest = &usable.front();
    for (const auto& candidate : usable) {
        if (std::fabs(candidate.recall - recall) < std::fabs(nearest->recall - recall)) nearest = &candidate;
    }
    if (std::fabs(nearest->recall - recall) < 5e-4f) return *nearest;
    if (recall <= usable.front().recall) return usable.front();
    auto descending = scored(*this, sound);
    std::reverse(descending.begin(), descending.end());
    auto higher = std::find_if(descending.begin(), descending.end(), [&](const Point& p) { return p.recall > recall; });
    if (higher == descending.end() || higher == descending.begin()) return usable.back();
    const Point& high = *higher;
    const Point& low = *(higher - 1);
    const float t = (recall - low.recall) / (high.recall - low.recall);
    const float falsePerHour = low.falsePerHour + t * (high.falsePerHour - low.falsePerHour);
    const double n = nines(low.cutoff) + static_cast<double>(t) * (nines(high.cutoff) - nines(low.cutoff));
    return Point{recall, falsePerHour, cutoff(n), false};
}

std::expected<float, std::string> RoviroCalibration::admittedCatchRate(
    double recall, std::string_view sound, const std::optional<RoviroCalibration>& calibration) {
    // Compared as stored: 5e-324 is above 0 as a double and 0 as a float.
    const auto narrowed = static_cast<float>(recall);
    if (!(recall > 0 && recall <= 1 && narrowed > 0)) return std::unexpected("recall is a fraction above 0, at most 1");
    if (!calibration) return narrowed;
    const auto usable = calibration->points(sound);
    const auto lowest = std::find_if(usable.begin(), usable.end(), [](const Point& point) { return point.recall > 0; });
    if (lowest == usable.end() || narrowed >= lowest->recall) return narrowed;
    return std::unexpected(fmt::format("recall for {} is {:g} to 1 on this model: its calibration measured no lower catch rate",
                                       sound, lowest->recall));
}

std::optional<RoviroCalibration::Point> RoviroCalibration::pointForCutoff(std::string_view sound, float cutoffValue) const {
    const auto ascending = scored(*this, sound);
    if (ascending.empty()) return std::nullopt;
    auto at = std::find_if(ascending.begin(), ascending.end(), [&](const Point& p) {
        return static_cast<double>(p.cutoff) >= static_cast<double>(cutoffValue) - 1e-7;
    });
    if (at == ascending.end()) return ascending.back();
    if (std::fabs(static_cast<double>(at->cutoff) - static_cast<double>(cutoffValue)) < 1e-7) return *at;
    if (at == ascending.begin()) return std::nullopt;
    const Point& high = *at;
    const Point& low = *(at - 1);
    const auto t = static_cast<float>((nines(cutoffValue) - nines(low.cutoff)) / (nines(high.cutoff) - nines(low.cutoff)));
    return Point{low.recall + t * (high.recall - low.recall), low.falsePerHour + t * (high.falsePerHour - low.falsePerHour),
                 cutoffValue, false};
}

}  // namespace burlix
