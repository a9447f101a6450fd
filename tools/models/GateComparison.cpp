#include "tools/models/GateComparison.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace burlix::tools {

namespace {

// Shares closer than this are equal: the interpolation's rounding must not decide a verdict.
constexpr double kTie = 1e-9;

// A rate is judged on a family only where it makes at least this many false pops there.
constexpr double kFewestFalsePopsJudged = 3;

// How far below the shipped share the candidate's may lie by chance: two standard errors of the
// difference of two shares, each over `clips` clips. Without a size, none.
double noiseMargin(double shipped, double candidate, double clips) {
    if (clips <= 0) return 0;
    const auto variance = [clips](double share) {
        const double p = std::clamp(share, 0.0, 1.0);
        return p * (1 - p) / clips;
    };
    return 2 * std::sqrt(variance(shipped) + variance(candidate));
}

double valueOr(const std::map<std::string, double>& values, const std::string& key, double otherwise) {
    const auto found = values.find(key);
    return found == values.end() ? otherwise : found->second;
}

std::string percent(double share) { return fmt::format("{:.1f}%", 100 * share); }

}  // namespace

GateOperatingPoint operatingPoint(const GateCurve& curve, const std::string& family, double falsePerMinute) {
    std::vector<GateCurve::Point> points = curve.points;
    std::sort(points.begin(), points.end(),
              [](const GateCurve::Point& a, const GateCurve::Point& b) { return a.cutoff > b.cutoff; });
    // Where nothing fires: no false pop and nothing heard, at a cutoff no probability reaches.
    GateCurve::Point silent{std::max(1.0, points.empty() ? 1.0 : points.front().cutoff), {}, {}};
    if (!points.empty()) {
        for (const auto& [positive, share] : points.front().heard) silent.heard[positive] = 0;
    }
    points.insert(points.begin(), std::move(silent));

    std::size_t within = 0;
    for (std::size_t p = 1; p < points.size(); ++p) {
        const double rate = valueOr(points[p].falsePerMinute, family, 0);
        if (rate <= falsePerMinute) {
            within = p;
            continue;
        }
        // Between the last point within the rate and this one, the rate is met on the straight line.
        const GateCurve::Point& low = points[within];
        const double lowRate = valueOr(low.falsePerMinute, family, 0);
        const double t = (falsePerMinute - lowRate) / (rate - lowRate);
        GateOperatingPoint result{low.cutoff + t * (points[p].cutoff - low.cutoff), {}, false};
        for (const auto& [positive, share] : low.heard) {
            result.heard[positive] = share + t * (valueOr(points[p].heard, positive, 0) - share);
        }
        return result;
    }
    const GateCurve::Point& lowest = points[within];
    return {lowest.cutoff, lowest.heard, valueOr(lowest.falsePerMinute, family, 0) < falsePerMinute};
}

GateVerdict compareAtEqualFalsePops(const GateCurve& shipped, const GateCurve& candidate,
                                    std::span<const double> fixedRates) {
    GateVerdict verdict;
    const auto defaultPoint = std::find_if(shipped.points.begin(), shipped.points.end(), [&](const GateCurve::Point& p) {
        return p.cutoff == shipped.defaultCutoff;
    });
    if (defaultPoint == shipped.points.end()) {
        verdict.reasons.push_back(fmt::format("the shipped model was not measured at its default cutoff {:.3f}",
                                              shipped.defaultCutoff));
        return verdict;
    }
    for (const auto& [positive, share] : defaultPoint->heard) {
        const bool measured = !candidate.points.empty() && std::all_of(candidate.points.begin(), candidate.points.end(),
                                                                       [&](const GateCurve::Point& p) {
                                                                           return p.heard.contains(positive);
                                                                       });
        if (!measured) verdict.reasons.push_back(fmt::format("the candidate was not measured on {}", positive));
    }
    for (const auto& [negative, rate] : defaultPoint->falsePerMinute) {
        std::vector<std::pair<std::string, double>> rates{{"shipped default", rate}};
        for (double fixed : fixedRates) rates.emplace_back("fixed", fixed);
        for (const auto& [name, perMinute] : rates) {
            GateRow row{negative, name, perMinute, operatingPoint(shipped, negative, perMinute),
                        operatingPoint(candidate, negative, perMinute), {}};
            if (const auto minutes = shipped.negativeMinutes.find(negative); minutes != shipped.negativeMinutes.end()) {
                row.judged = perMinute * minutes->second >= kFewestFalsePopsJudged;
            }
            if (!row.judged) {
                verdict.rows.push_back(std::move(row));
                continue;
            }
            for (const auto& [positive, share] : row.shipped.heard) {
                const double heard = valueOr(row.candidate.heard, positive, 0);
                const double margin = noiseMargin(share, heard, valueOr(shipped.positiveClips, positive, 0));
                if (heard < share - std::max(margin, kTie)) {
                    row.lost.push_back(positive);
                    verdict.reasons.push_back(
                        fmt::format("at {:.2f} false pops a minute on {} it hears {} of {} against the shipped {}",
                                    perMinute, negative, percent(valueOr(row.candidate.heard, positive, 0)), positive,
                                    percent(share)));
                }
            }
            verdict.rows.push_back(std::move(row));
        }
    }
    verdict.ships = verdict.reasons.empty();
    return verdict;
}

std::vector<std::string> GateVerdict::table() const {
    std::vector<std::string> lines;
    if (!rows.empty()) {
        std::string header = fmt::format("  {:<14} {:<16} {:>9} {:>15}", "negative", "point", "false/min",
                                         "cutoff (s / c)");
        for (const auto& [positive, share] : rows.front().shipped.heard) {
            header += fmt::format(" {:>24}", positive + " (s / c)");
        }
        header += fmt::format(" {:>15}", "mean (s / c)");
        lines.push_back(header + "  verdict");
    }
    for (const GateRow& row : rows) {
        const auto mark = [](const GateOperatingPoint& point) { return point.belowRate ? "<" : ""; };
        std::string line = fmt::format("  {:<14} {:<16} {:>9.2f} {:>15}", row.family, row.point, row.falsePerMinute,
                                       fmt::format("{}{:.3f} / {}{:.3f}", mark(row.shipped), row.shipped.cutoff,
                                                   mark(row.candidate), row.candidate.cutoff));
        double shippedSum = 0, candidateSum = 0;
        for (const auto& [positive, share] : row.shipped.heard) {
            const double other = valueOr(row.candidate.heard, positive, 0);
            shippedSum += share;
            candidateSum += other;
            line += fmt::format(" {:>24}", fmt::format("{} / {}", percent(share), percent(other)));
        }
        // Every positive family weighs alike in the mean, whatever its number of clips.
        const double families = std::max<double>(1, static_cast<double>(row.shipped.heard.size()));
        line += fmt::format(" {:>15}", fmt::format("{} / {}", percent(shippedSum / families), percent(candidateSum / families)));
        if (!row.judged) {
            line += "  not judged: too few minutes for the rate";
        } else if (row.lost.empty()) {
            line += "  candidate holds";
        } else {
            std::string lost;
            for (const std::string& family : row.lost) lost += (lost.empty() ? "" : ", ") + family;
            line += "  candidate loses " + lost;
        }
        lines.push_back(line);
    }
    lines.push_back(ships ? "  verdict: the candidate hears at least as much of every positive family at equal false pops"
                          : "  verdict: refused");
    for (const std::string& reason : reasons) lines.push_back("    " + reason);
    if (!rows.empty()) {
        lines.push_back("  (s: shipped, c: candidate; \"<\": the model's lowest cutoff measured stays below the rate; a share is");
        lines.push_back("   lost only when it lies more than two standard errors below the shipped one)");
    }
    return lines;
}

}  // namespace burlix::tools
