#include "Burlix/views/CueScene.h"

#include <algorithm>
#include <cmath>

namespace burlix {

namespace {

struct Bezier {
    double x1, y1, x2, y2;
    static double at(double s, double p1, double p2) {
        const double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    }
};

Bezier controlPoints(CueTiming timing) {
    switch (timing) {
        case CueTiming::easeIn: return {0.42, 0, 1, 1};
        case CueTiming::easeOut: return {0, 0, 0.58, 1};
        case CueTiming::easeInEaseOut: return {0.42, 0, 0.58, 1};
        case CueTiming::linear: break;
    }
    return {0, 0, 1, 1};
}

}  // namespace

double cueTimingValue(CueTiming timing, double x) {
    if (std::isnan(x)) x = 0;
    x = std::clamp(x, 0.0, 1.0);
    if (timing == CueTiming::linear) return x;
    const Bezier curve = controlPoints(timing);
    // x(s) rises monotonically for these curves, so halving the interval always finds s.
    double low = 0;
    double high = 1;
    for (int step = 0; step < 40; ++step) {
        const double middle = (low + high) / 2;
        (Bezier::at(middle, curve.x1, curve.x2) < x ? low : high) = middle;
    }
    return Bezier::at((low + high) / 2, curve.y1, curve.y2);
}

CueKeyframes CueKeyframes::between(double from, double to, CueTiming timing) {
    return CueKeyframes{{from, to}, {0, 1}, {timing}};
}

double CueKeyframes::sample(double fraction) const {
    if (values.empty()) return 0;
    if (pacing != CueTiming::linear) fraction = cueTimingValue(pacing, fraction);
    if (values.size() == 1 || keyTimes.size() != values.size()) return values.front();
    if (!(fraction > keyTimes.front())) return values.front();
    if (fraction >= keyTimes.back()) return values.back();
    std::size_t segment = 0;
    while (segment + 2 < keyTimes.size() && fraction >= keyTimes[segment + 1]) ++segment;
    const double span = keyTimes[segment + 1] - keyTimes[segment];
    const double local = span > 0 ? (fraction - keyTimes[segment]) / span : 1;
    const CueTiming timing = segment < timings.size() ? timings[segment] : CueTiming::linear;
    const double progress = cueTimingValue(timing, local);
    return values[segment] + (values[segment + 1] - values[segment]) * progress;
}

std::size_t CueScene::addLayer(CueLayer layer) {
    layers_.push_back(std::move(layer));
    return layers_.size() - 1;
}

void CueScene::animate(std::size_t layer, CueAnimation animation) {
    animationEnd_ = std::max(animationEnd_, animation.delay + animation.duration);
    layers_.at(layer).animations.push_back(std::move(animation));
}

std::vector<CueLayerSample> CueScene::sample(double seconds) const {
    std::vector<CueLayerSample> samples(layers_.size());
    for (std::size_t index = 0; index < layers_.size(); ++index) {
        for (const CueAnimation& animation : layers_[index].animations) {
            // Filled both ways: the first values before the delay, the last ones after the end.
            const double fraction = animation.duration > 0 ? (seconds - animation.delay) / animation.duration
                                                           : (seconds >= animation.delay ? 1.0 : 0.0);
            const double clamped = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
            CueLayerSample& now = samples[index];
            const auto take = [clamped](const CueKeyframes& keyframes, double& into) {
                if (!keyframes.values.empty()) into = keyframes.sample(clamped);
            };
            take(animation.scale, now.scale);
            take(animation.opacity, now.opacity);
            take(animation.rotation, now.rotation);
            take(animation.translationX, now.translationX);
            take(animation.translationY, now.translationY);
            take(animation.strokeEnd, now.strokeEnd);
        }
    }
    return samples;
}

}  // namespace burlix
