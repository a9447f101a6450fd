#include "tools/models/IndependentSounds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "Platform/AudioFile.h"
#include "Platform/Digest.h"
#include "Platform/Dsp.h"
#include "Platform/Process.h"

namespace burlix::tools {

namespace {

using Samples = std::vector<float>;

constexpr double kRate = 16000.0;
constexpr double kPi = std::numbers::pi;
constexpr std::size_t kWindow = 480;
constexpr std::size_t kHop = 240;
// The recogniser's power is 32768 × the RMS of a 30 ms window; pops need 150 of it by default,
// so the quietest pops lie a few dB above 20·log10(150 / 32768) ≈ −46.8 dBFS.
constexpr double kPopGateDb = -46.8;
constexpr double kQuietestDb = kPopGateDb + 3.0;
constexpr double kLoudestDb = -8.0;

std::size_t samplesFor(double seconds) { return static_cast<std::size_t>(std::lround(std::max(seconds, 0.0) * kRate)); }

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

double rms(const Samples& samples) {
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (float value : samples) {
        sum += static_cast<double>(value) * value;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// The RMS of the loudest 30 ms window (hop 15 ms), the level the recogniser's power gate sees.
double peakWindowRms(const Samples& samples) {
    double best = 0;
    for (std::size_t start = 0; start < std::max<std::size_t>(samples.size(), 1); start += kHop) {
        const std::size_t end = std::min(samples.size(), start + kWindow);
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            sum += static_cast<double>(samples[i]) * samples[i];
        }
        best = std::max(best, sum / static_cast<double>(kWindow));
        if (end == samples.size()) {
            break;
        }
    }
    return std::sqrt(best);
}

double peakAbsolute(const Samples& samples) {
    double peak = 0;
    for (float value : samples) {
        peak = std::max(peak, std::abs(static_cast<double>(value)));
    }
    return peak;
}

void scale(Samples& samples, double gain) {
    for (float& value : samples) {
        value = static_cast<float>(value * gain);
    }
}

void addInto(Samples& into, const Samples& what, std::size_t at = 0, double gain = 1.0) {
    if (into.size() < at + what.size()) {
        into.resize(at + what.size(), 0.0f);
    }
    for (std::size_t i = 0; i < what.size(); ++i) {
        into[at + i] += static_cast<float>(what[i] * gain);
    }
}

// --- filters ---

// A second-order section with the usual audio-cookbook designs.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

    static Biquad make(double b0, double b1, double b2, double a0, double a1, double a2) {
        return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
    }
    static Biquad lowPass(double hz, double q) {
        const double w = 2 * kPi * std::min(hz, 0.49 * kRate) / kRate;
        const double alpha = std::sin(w) / (2 * q);
        const double c = std::cos(w);
        return make((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    static Biquad highPass(double hz, double q) {
        const double w = 2 * kPi * std::min(hz, 0.49 * kRate) / kRate;
        const double alpha = std::sin(w) / (2 * q);
        const double c = std::cos(w);
        return make((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    // Unity gain at the centre: a resonance of bandwidth hz / q.
    static Biquad bandPass(double hz, double q) {
        const double w = 2 * kPi * std::min(hz, 0.49 * kRate) / kRate;
        const double alpha = std::sin(w) / (2 * q);
        const double c = std::cos(w);
        return make(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
    }

    Samples apply(const Samples& input) const {
        Samples output(input.size());
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const double x = input[i];
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            output[i] = static_cast<float>(y);
        }
        return output;
    }
};

// --- spectra ---

std::size_t powerOfTwoAtLeast(std::size_t count) {
    std::size_t size = 2;
    while (size < count) {
        size *= 2;
    }
    return size;
}

struct Spectrum {
    std::vector<float> real, imaginary;
};

Spectrum transform(const Samples& input, std::size_t size) {
    const auto dft = Dsp::ForwardDft::create(size);
    std::vector<float> real(size, 0.0f), imaginary(size, 0.0f);
    std::copy_n(input.begin(), std::min(input.size(), size), real.begin());
    Spectrum spectrum{std::vector<float>(size), std::vector<float>(size)};
    dft->execute(real, imaginary, spectrum.real, spectrum.imaginary);
    return spectrum;
}

// The real part of the inverse transform: conj(DFT(conj(X))) / N.
Samples inverse(const Spectrum& spectrum) {
    const std::size_t size = spectrum.real.size();
    const auto dft = Dsp::ForwardDft::create(size);
    std::vector<float> negated(size);
    for (std::size_t k = 0; k < size; ++k) {
        negated[k] = -spectrum.imaginary[k];
    }
    Samples real(size), imaginary(size);
    dft->execute(spectrum.real, negated, real, imaginary);
    scale(real, 1.0 / static_cast<double>(size));
    return real;
}

Samples convolve(const Samples& a, const Samples& b) {
    if (a.empty() || b.empty()) {
        return {};
    }
    const std::size_t length = a.size() + b.size() - 1;
    const std::size_t size = powerOfTwoAtLeast(length);
    const Spectrum x = transform(a, size);
    const Spectrum h = transform(b, size);
    Spectrum product{std::vector<float>(size), std::vector<float>(size)};
    for (std::size_t k = 0; k < size; ++k) {
        product.real[k] = x.real[k] * h.real[k] - x.imaginary[k] * h.imaginary[k];
        product.imaginary[k] = x.real[k] * h.imaginary[k] + x.imaginary[k] * h.real[k];
    }
    Samples result = inverse(product);
    result.resize(length);
    return result;
}

// Multiplies the spectrum by a real, zero-phase gain of frequency. The signal is padded on both
// sides so the filter's short two-sided response does not wrap around.
Samples shapeSpectrum(const Samples& input, const std::function<double(double hz)>& gain) {
    const std::size_t lead = 1024;
    const std::size_t size = powerOfTwoAtLeast(input.size() + 2 * lead);
    Samples padded(size, 0.0f);
    std::copy(input.begin(), input.end(), padded.begin() + static_cast<std::ptrdiff_t>(lead));
    Spectrum spectrum = transform(padded, size);
    for (std::size_t k = 0; k <= size / 2; ++k) {
        const double hz = static_cast<double>(k) * kRate / static_cast<double>(size);
        const auto g = static_cast<float>(gain(hz));
        spectrum.real[k] *= g;
        spectrum.imaginary[k] *= g;
        if (k > 0 && k < size / 2) {
            spectrum.real[size - k] *= g;
            spectrum.imaginary[size - k] *= g;
        }
    }
    const Samples output = inverse(spectrum);
    return Samples(output.begin() + static_cast<std::ptrdiff_t>(lead),
                   output.begin() + static_cast<std::ptrdiff_t>(lead + input.size()));
}

// A spectral tilt of `dbPerOctave` around 1 kHz, flat below 80 Hz and above 7.5 kHz.
Samples tilt(const Samples& input, double dbPerOctave) {
    return shapeSpectrum(input, [dbPerOctave](double hz) {
        const double clamped = std::clamp(hz, 80.0, 7500.0);
        return dbToGain(dbPerOctave * std::log2(clamped / 1000.0));
    });
}

Samples whiteNoise(std::size_t count, SeededRandom& random) {
    Samples noise(count);
    for (float& value : noise) {
        value = static_cast<float>(random.normal());
    }
    return noise;
}

// Noise whose power falls as 1/f^slope above 20 Hz (1: pink, 2: brown), RMS 1.
Samples colouredNoise(std::size_t count, double slope, SeededRandom& random) {
    Samples noise = shapeSpectrum(whiteNoise(count, random),
                                  [slope](double hz) { return hz < 20.0 ? 0.0 : std::pow(hz / 1000.0, -slope / 2.0); });
    const double level = rms(noise);
    if (level > 0) {
        scale(noise, 1.0 / level);
    }
    return noise;
}

// A damped sinusoid: amplitude · e^(−t/decay) · sin(2π f t + phase), `seconds` long.
Samples mode(double hz, double decaySeconds, double amplitude, double seconds, double phase = 0) {
    Samples out(samplesFor(seconds));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        out[i] = static_cast<float>(amplitude * std::exp(-t / decaySeconds) * std::sin(2 * kPi * hz * t + phase));
    }
    return out;
}

// Noise under an envelope that rises in `attack` and decays with `decay`, `seconds` long.
Samples noiseBurst(double attack, double decay, double seconds, SeededRandom& random) {
    Samples out = whiteNoise(samplesFor(seconds), random);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double rise = attack > 0 ? 1.0 - std::exp(-t / attack) : 1.0;
        out[i] = static_cast<float>(out[i] * rise * std::exp(-t / decay));
    }
    return out;
}

// Cuts the sound after the last sample within 50 dB of its peak.
void trimTail(Samples& samples) {
    const double floor = peakAbsolute(samples) * dbToGain(-50);
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > floor) {
            last = i;
        }
    }
    samples.resize(std::min(samples.size(), last + 1));
}

// --- lip pops ---

// Air under pressure behind the closed lips escapes as they open. The orifice area grows as
// 1 − e^(−t/τ), the flow through it is area × √pressure, and the pressure falls with the air that
// has left. What radiates from the lips is the flow's derivative; the vocal tract behind rings at
// its first two resonances, and the jet adds turbulence while it flows.
Samples bilabialRelease(SeededRandom& random, double durationFactor, double emptyingMs) {
    const double opening = random.unit();
    const double tauOpen = (1.6 - 1.3 * opening) * 1e-3;
    const double emptying = emptyingMs * 1e-3 * durationFactor;
    const std::size_t count = samplesFor(emptying * 1.3 + 0.03);
    Samples flow(count, 0.0f);
    double pressure = 1.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double area = 1.0 - std::exp(-t / tauOpen);
        const double u = area * std::sqrt(std::max(pressure, 0.0));
        pressure -= 2.0 / emptying * u / kRate;
        flow[i] = static_cast<float>(u);
    }
    Samples radiated(count, 0.0f);
    for (std::size_t i = 1; i < count; ++i) {
        radiated[i] = (flow[i] - flow[i - 1]) * static_cast<float>(kRate * tauOpen);
    }
    const double f1 = 250 + 450 * opening + random.uniform(-60, 60);
    const double f2 = random.uniform(800, 1900);
    Samples out = radiated;
    addInto(out, Biquad::bandPass(f1, random.uniform(2.5, 6)).apply(radiated), 0, random.uniform(0.5, 2.0));
    addInto(out, Biquad::bandPass(f2, random.uniform(4, 10)).apply(radiated), 0, random.uniform(0.2, 1.0));
    Samples turbulence = whiteNoise(count, random);
    for (std::size_t i = 0; i < count; ++i) {
        turbulence[i] *= flow[i];
    }
    turbulence = Biquad::highPass(random.uniform(1000, 2500), 0.7).apply(turbulence);
    addInto(out, turbulence, 0,
            random.uniform(0.02, 0.25) * peakAbsolute(out) / std::max(peakAbsolute(turbulence), 1e-9));
    return out;
}

// A finger hooked in the cheek and pulled out: the mouth rings as a Helmholtz resonator whose
// pitch rises as the opening widens, after a sharp click of the release.
Samples cheekPop(SeededRandom& random, double durationFactor) {
    const double f0 = random.uniform(180, 560);
    const double glide = random.uniform(1.0, 1.45);
    const double decay = random.uniform(0.006, 0.025) * durationFactor;
    const double attack = random.uniform(0.0002, 0.0007);
    const double second = random.uniform(0.03, 0.2);
    const std::size_t count = samplesFor(decay * 5 + 0.005);
    Samples out(count);
    double phase = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double hz = f0 * (1.0 + (glide - 1.0) * std::min(t / (3 * decay), 1.0));
        phase += 2 * kPi * hz / kRate;
        const double envelope = (1.0 - std::exp(-t / attack)) * std::exp(-t / decay);
        out[i] = static_cast<float>(envelope * (std::sin(phase) + second * std::sin(2 * phase)));
    }
    Samples click = Biquad::highPass(2000, 0.7).apply(noiseBurst(0, 0.0006, 0.004, random));
    addInto(out, click, 0, random.uniform(0.1, 0.6) / std::max(peakAbsolute(click), 1e-9));
    return out;
}

// Lips that part from a seal without pressure behind them: suction, so the first swing is
// negative, a softer onset, and the lips' own mid-frequency resonances; sometimes they peel apart
// in two steps.
Samples lipSmack(SeededRandom& random, double durationFactor) {
    const double attack = random.uniform(0.0015, 0.005);
    const double decay = random.uniform(0.002, 0.007) * durationFactor;
    const std::size_t count = samplesFor(attack * 3 + decay * 6 + 0.01);
    Samples excitation(count);
    Samples noise = whiteNoise(count, random);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double rise = t < attack ? 0.5 - 0.5 * std::cos(kPi * t / attack) : 1.0;
        const double fall = t < attack ? 1.0 : std::exp(-(t - attack) / decay);
        excitation[i] = static_cast<float>(-rise * fall * (1.0 + 0.5 * noise[i]));
    }
    Samples out = Biquad::bandPass(random.uniform(1000, 2600), random.uniform(2, 5)).apply(excitation);
    addInto(out, Biquad::bandPass(random.uniform(300, 750), random.uniform(1, 3)).apply(excitation), 0,
            random.uniform(0.3, 1.0));
    if (random.chance(0.5)) {
        const Samples first = out;
        addInto(out, first, samplesFor(random.uniform(0.004, 0.015)), random.uniform(0.3, 0.8));
    }
    return out;
}

// A whispered "p": a short bilabial burst and then aspiration, breath noise shaped by the
// formants of the vowel that would follow.
Samples aspiratedPop(SeededRandom& random, double durationFactor) {
    Samples out = bilabialRelease(random, 1.0, random.uniform(2, 5));
    const double length = random.uniform(0.025, 0.09) * durationFactor;
    Samples breath = noiseBurst(0.003, length / 2.5, length, random);
    Samples shaped = Biquad::bandPass(random.uniform(500, 800), 4).apply(breath);
    addInto(shaped, Biquad::bandPass(random.uniform(1000, 1800), 6).apply(breath), 0, random.uniform(0.4, 1.0));
    addInto(shaped, Biquad::bandPass(random.uniform(2200, 3000), 8).apply(breath), 0, random.uniform(0.2, 0.7));
    const double mix = random.uniform(0.2, 0.8) * peakAbsolute(out) / std::max(peakAbsolute(shaped), 1e-9);
    addInto(out, shaped, samplesFor(random.uniform(0.001, 0.004)), mix);
    return out;
}

// A voiced "b": the voice murmurs behind closed lips (a low buzz that the cheeks let through as a
// muffled hum, the pressure building), then the lips release as in a pop, and the voice goes on
// into a short vowel. `release` is where the lips open, the pop's onset.
Samples voicedPop(SeededRandom& random, double durationFactor, std::size_t& release) {
    const double f0 = random.uniform(90, 260);
    const double murmur = random.uniform(0.015, 0.06);
    const double vowel = random.uniform(0.0, 0.06) * durationFactor;
    const std::size_t lead = samplesFor(murmur);
    Samples voice(lead + samplesFor(vowel + 0.03), 0.0f);
    for (double t = 0; samplesFor(t) < voice.size(); t += 1.0 / (f0 * random.uniform(0.98, 1.02))) {
        voice[samplesFor(t)] = 1.0f;
    }
    Samples buzz = Biquad::lowPass(f0 * 2.5, 0.7).apply(voice);
    for (std::size_t i = 0; i < buzz.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double envelope =
            i < lead ? std::min(t / 0.01, 1.0) : std::exp(-std::max(t - murmur - vowel, 0.0) / 0.01);
        buzz[i] = static_cast<float>(buzz[i] * envelope);
    }
    Samples vowelSound = Biquad::bandPass(random.uniform(500, 800), 5).apply(buzz);
    addInto(vowelSound, Biquad::bandPass(random.uniform(1000, 1800), 8).apply(buzz), 0, 0.5);
    Samples out(buzz.size(), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Behind closed lips only the lowest part passes; after the release the vowel's formants.
        out[i] = i < lead ? buzz[i] : vowelSound[i];
    }
    Samples releaseSound = bilabialRelease(random, durationFactor, random.uniform(3, 8));
    const double burst = peakAbsolute(releaseSound);
    const double level = std::max(peakAbsolute(out), 1e-9);
    scale(out, random.uniform(0.15, 0.5) * burst / level);
    addInto(out, releaseSound, lead);
    release = lead;
    return out;
}

// --- tongue clucks ---

// The tongue seals a cavity against the roof of the mouth, lowers to rarefy it, and lets go: the
// pressure equalises in a fraction of a millisecond (a sharp negative transient) and the cavity
// rings. The smaller the cavity, the higher and shorter the ring. The tongue may then strike the
// floor of the mouth (a low thud).
Samples clickRelease(SeededRandom& random, double durationFactor, double lowHz, double highHz, double shortest,
                     double longest, double thudChance) {
    const double hz = random.logUniform(lowHz, highHz);
    const double decay = random.uniform(shortest, longest) * durationFactor;
    const double edge = random.uniform(0.00005, 0.0003);
    const std::size_t count = samplesFor(decay * 6 + 0.04);
    Samples out(count, 0.0f);
    const double overtone = random.uniform(1.3, 2.1);
    const double overtoneGain = random.uniform(0.1, 0.5);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double envelope = (1.0 - std::exp(-t / edge)) * std::exp(-t / decay);
        out[i] = static_cast<float>(
            -envelope * (std::sin(2 * kPi * hz * t) + overtoneGain * std::sin(2 * kPi * hz * overtone * t)));
    }
    Samples crack = Biquad::highPass(2500, 0.7).apply(noiseBurst(0, 0.0005, 0.004, random));
    addInto(out, crack, 0, random.uniform(0.05, 0.4) / std::max(peakAbsolute(crack), 1e-9));
    if (random.chance(thudChance)) {
        addInto(out, mode(random.uniform(150, 400), random.uniform(0.008, 0.02), random.uniform(0.15, 0.5), 0.08),
                samplesFor(random.uniform(0.008, 0.025)));
    }
    return out;
}

// The alveolar "tsk": the tip releases slowly, so after the transient comes a short hiss.
Samples alveolarClick(SeededRandom& random, double durationFactor) {
    Samples out = clickRelease(random, 1.0, 2500, 4500, 0.001, 0.003, 0.0);
    const double length = random.uniform(0.01, 0.04) * durationFactor;
    Samples hiss = noiseBurst(0.001, length / 3, length, random);
    hiss = Biquad::bandPass(random.uniform(4000, 6500), random.uniform(1, 2.5)).apply(hiss);
    addInto(out, hiss, samplesFor(0.0005),
            random.uniform(0.3, 1.0) * peakAbsolute(out) / std::max(peakAbsolute(hiss), 1e-9));
    return out;
}

// The lateral cluck that urges a horse: the sides of the tongue let go, one after the other, with
// breath noise through the side channels.
Samples lateralClick(SeededRandom& random, double durationFactor) {
    Samples out = clickRelease(random, durationFactor, 1000, 1900, 0.005, 0.012, 0.2);
    if (random.chance(0.6)) {
        const Samples first = out;
        addInto(out, first, samplesFor(random.uniform(0.001, 0.004)), random.uniform(0.3, 0.8));
    }
    const double length = random.uniform(0.015, 0.04) * durationFactor;
    Samples breath = noiseBurst(0.002, length / 3, length, random);
    breath = Biquad::bandPass(random.uniform(1500, 3000), 1.5).apply(breath);
    addInto(out, breath, 0, random.uniform(0.1, 0.5) * peakAbsolute(out) / std::max(peakAbsolute(breath), 1e-9));
    return out;
}

// --- room and microphone ---

// An impulse response: the direct sound at 0, then either a desk reflection alone (dry) or early
// reflections and an exponentially decaying diffuse tail whose highs die sooner, scaled so that
// the direct sound carries `drrDb` more energy than all the rest.
Samples roomImpulse(SeededRandom& random, bool reverberant) {
    if (!reverberant) {
        Samples impulse(samplesFor(0.006), 0.0f);
        impulse[0] = 1.0f;
        impulse[std::min(impulse.size() - 1, samplesFor(random.uniform(0.001, 0.005)))] +=
            static_cast<float>(random.uniform(-0.4, 0.4));
        return impulse;
    }
    const double rt60 = random.uniform(0.1, 0.8);
    const double drrDb = random.uniform(0.0, 15.0);
    const std::size_t count = samplesFor(rt60 * 1.2 + 0.03);
    Samples rest(count, 0.0f);
    const int reflections = 4 + static_cast<int>(random.index(8));
    for (int r = 0; r < reflections; ++r) {
        const double delay = random.uniform(0.002, 0.025);
        const double gain = random.uniform(0.3, 1.0) * std::exp(-6.9 * delay / rt60) * (random.chance(0.5) ? 1 : -1);
        rest[samplesFor(delay)] += static_cast<float>(gain);
    }
    const Samples low = Biquad::lowPass(2000, 0.7).apply(whiteNoise(count, random));
    const Samples high = Biquad::highPass(2000, 0.7).apply(whiteNoise(count, random));
    const double highRt60 = rt60 * random.uniform(0.45, 0.8);
    const double tailStart = random.uniform(0.004, 0.012);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        if (t < tailStart) {
            continue;
        }
        const double fade = std::min((t - tailStart) / 0.01, 1.0);
        rest[i] += static_cast<float>(0.3 * fade *
                                      (low[i] * std::exp(-6.9 * t / rt60) + high[i] * std::exp(-6.9 * t / highRt60)));
    }
    double energy = 0;
    for (float value : rest) {
        energy += static_cast<double>(value) * value;
    }
    scale(rest, std::sqrt(dbToGain(-drrDb) * dbToGain(-drrDb) / std::max(energy, 1e-12)));
    rest[0] = 1.0f;
    return rest;
}

Samples throughRoom(const Samples& sound, SeededRandom& random, bool reverberant) {
    return convolve(sound, roomImpulse(random, reverberant));
}

// An automatic gain control as cheap microphones have it: a follower of the level with a fast
// attack and a slow release, and a gain that squeezes what lies above the threshold.
struct GainControl {
    double attack = 0, release = 0, threshold = 0, slope = 0;

    void apply(Samples& samples) const {
        double level = 0;
        for (float& value : samples) {
            const double magnitude = std::abs(static_cast<double>(value));
            level = magnitude > level ? attack * level + (1 - attack) * magnitude
                                      : release * level + (1 - release) * magnitude;
            if (level > threshold) {
                value = static_cast<float>(value * std::pow(threshold / level, slope));
            }
        }
    }
};

// A microphone and what it hangs on: "studio" (flat but for a low cut), "headset" (close: the
// lows lifted, the highs rolled off a little), "webcam" (lows and highs cut, a resonance of its
// housing) or "laptop" (the same, narrower, noisier, and an automatic gain control); then its own
// noise. Its response is linear but for the gain control, so a level measured through `respond`
// is the level the recogniser receives (before the gain control acts).
struct Microphone {
    std::string kind;
    std::vector<Biquad> chain;
    std::optional<std::pair<Biquad, double>> lift;  // a filter whose output is added with this gain
    std::optional<std::pair<Biquad, double>> housing;
    std::optional<GainControl> gainControl;
    double noiseDb = -100;

    Samples respond(const Samples& input) const {
        Samples out = input;
        if (lift) {
            addInto(out, lift->first.apply(input), 0, lift->second);
        }
        for (const Biquad& filter : chain) {
            out = filter.apply(out);
        }
        if (housing) {
            const Samples ringing = housing->first.apply(out);
            addInto(out, ringing, 0, housing->second);
        }
        return out;
    }

    // The response, the gain control and the microphone's own noise, clipped to full scale.
    void record(Samples& samples, SeededRandom& random) const {
        samples = respond(samples);
        if (gainControl) {
            gainControl->apply(samples);
        }
        const double noise = dbToGain(noiseDb);
        for (float& value : samples) {
            value = std::clamp(static_cast<float>(value + noise * random.normal()), -1.0f, 1.0f);
        }
    }
};

Microphone drawMicrophone(SeededRandom& random) {
    static const std::array<const char*, 4> kinds = {"studio", "headset", "webcam", "laptop"};
    Microphone microphone;
    microphone.kind = kinds[random.index(kinds.size())];
    microphone.noiseDb = random.uniform(-100, -90);
    if (microphone.kind == "studio") {
        microphone.chain.push_back(Biquad::highPass(random.uniform(30, 80), 0.707));
    } else if (microphone.kind == "headset") {
        // The proximity effect: a low shelf of 3 to 8 dB.
        microphone.lift =
            std::pair{Biquad::lowPass(random.uniform(150, 300), 0.707), dbToGain(random.uniform(3, 8)) - 1.0};
        microphone.chain.push_back(Biquad::highPass(random.uniform(60, 150), 0.707));
        microphone.chain.push_back(Biquad::lowPass(random.uniform(6000, 7500), 0.707));
        microphone.noiseDb = random.uniform(-95, -85);
    } else {
        const bool laptop = microphone.kind == "laptop";
        microphone.chain.push_back(
            Biquad::highPass(laptop ? random.uniform(150, 300) : random.uniform(100, 250), 0.707));
        microphone.chain.push_back(Biquad::lowPass(laptop ? random.uniform(3500, 6000) : random.uniform(4500, 7000),
                                                   random.uniform(0.6, 0.9)));
        microphone.housing = std::pair{Biquad::bandPass(random.uniform(1500, 5000), random.uniform(2, 5)),
                                       dbToGain(random.uniform(3, 8)) - 1.0};
        if (laptop) {
            microphone.gainControl = GainControl{std::exp(-1.0 / (random.uniform(0.002, 0.01) * kRate)),
                                                 std::exp(-1.0 / (random.uniform(0.1, 0.4) * kRate)),
                                                 dbToGain(random.uniform(-30, -20)), 1.0 - 1.0 / random.uniform(2, 4)};
        }
        microphone.noiseDb = random.uniform(-88, -75);
    }
    return microphone;
}

// --- recordings ---

const std::filesystem::path kDrumKits = "/usr/share/hydrogen/data/drumkits";
const std::filesystem::path kWesnothMusic = "/usr/share/games/wesnoth/1.16/data/core/music";
const std::filesystem::path kFreedesktopSounds = "/usr/share/sounds/freedesktop/stereo";
const std::filesystem::path kTuxPaintSounds = "/usr/share/tuxpaint/sounds";
const std::filesystem::path kSpokenWords = "/usr/share/ktuberling/sounds";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool hasSoundExtension(const std::filesystem::path& file) {
    const std::string extension = lower(file.extension().string());
    return extension == ".wav" || extension == ".flac" || extension == ".ogg" || extension == ".oga" ||
           extension == ".aiff" || extension == ".aif";
}

std::vector<std::filesystem::path> soundFilesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file() && hasSoundExtension(it->path())) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The recording's channels mixed to one (a drum sample may lie in one channel only) at 16 kHz,
// through the program's own resampler.
std::optional<Samples> readRecording(const std::filesystem::path& file) {
    auto contents = AudioFile::read(file);
    if (!contents || contents->channels < 1) {
        return std::nullopt;
    }
    Samples first(static_cast<std::size_t>(contents->frames), 0.0f);
    const auto channels = static_cast<std::size_t>(contents->channels);
    for (std::size_t frame = 0; frame < first.size(); ++frame) {
        double sum = 0;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            sum += contents->samples[frame * channels + channel];
        }
        first[frame] = static_cast<float>(sum / static_cast<double>(channels));
    }
    if (contents->sampleRate == static_cast<int>(kRate)) {
        return first;
    }
    NativeRoviroResampler resampler(contents->sampleRate, kRate);
    return resampler.process(first);
}

// One of the recordings, drawn at random; a file that cannot be read or holds only silence is
// passed over for another draw (a few at most). Empty when none would do; `file` names the one.
Samples pickRecording(const std::vector<std::filesystem::path>& files, SeededRandom& random,
                      std::filesystem::path* file = nullptr) {
    for (int draw = 0; draw < 8 && !files.empty(); ++draw) {
        const std::filesystem::path& candidate = files[random.index(files.size())];
        if (auto samples = readRecording(candidate); samples && peakAbsolute(*samples) > 0) {
            if (file != nullptr) {
                *file = candidate;
            }
            return std::move(*samples);
        }
    }
    return {};
}

struct DrumKit {
    std::string name;
    std::vector<std::filesystem::path> kicks, snares, hats, others;
};

// The evaluation's drum kits, their samples sorted by what they sound like from their names.
std::vector<DrumKit> evaluationDrumKits() {
    std::vector<DrumKit> kits;
    std::error_code error;
    std::vector<std::filesystem::path> folders;
    for (std::filesystem::directory_iterator it(kDrumKits, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory()) {
            folders.push_back(it->path());
        }
    }
    std::sort(folders.begin(), folders.end());
    for (const std::filesystem::path& folder : folders) {
        if (!isEvaluationGroup(folder.filename().string())) {
            continue;
        }
        DrumKit kit{folder.filename().string(), {}, {}, {}, {}};
        for (const std::filesystem::path& file : soundFilesIn(folder)) {
            const std::string name = lower(file.filename().string());
            const auto has = [&](std::initializer_list<const char*> words) {
                return std::any_of(words.begin(), words.end(),
                                   [&](const char* word) { return name.find(word) != std::string::npos; });
            };
            if (has({"kick", "bd", "bass", "thump", "_k_"})) {
                kit.kicks.push_back(file);
            } else if (has({"snare", "sn", "clap", "slap"})) {
                kit.snares.push_back(file);
            } else if (has({"hat", "hh", "maraca", "shake", "ride", "cym"})) {
                kit.hats.push_back(file);
            } else {
                kit.others.push_back(file);
            }
        }
        if (kit.kicks.size() + kit.snares.size() + kit.hats.size() + kit.others.size() > 0) {
            kits.push_back(std::move(kit));
        }
    }
    return kits;
}

std::vector<std::filesystem::path> evaluationFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::path& file : soundFilesIn(folder)) {
        if (isEvaluationRecording(file)) {
            files.push_back(file);
        }
    }
    return files;
}

struct Recordings {
    std::vector<DrumKit> kits;
    std::vector<std::filesystem::path> music;               // wesnoth tracks
    std::vector<std::filesystem::path> notifications;       // freedesktop and tux paint sounds
    std::vector<std::filesystem::path> clicks;              // tux paint's recorded clicks
    std::vector<std::vector<std::filesystem::path>> words;  // spoken words, one list per language
};

Recordings findRecordings() {
    Recordings found;
    found.kits = evaluationDrumKits();
    found.music = evaluationFiles(kWesnothMusic);
    for (const std::filesystem::path& file : evaluationFiles(kFreedesktopSounds)) {
        found.notifications.push_back(file);
    }
    for (const std::filesystem::path& file : evaluationFiles(kTuxPaintSounds)) {
        const std::string name = lower(file.stem().string());
        (name.find("click") != std::string::npos ? found.clicks : found.notifications).push_back(file);
    }
    std::error_code error;
    std::vector<std::filesystem::path> languages;
    for (std::filesystem::directory_iterator it(kSpokenWords, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory()) {
            languages.push_back(it->path());
        }
    }
    std::sort(languages.begin(), languages.end());
    for (const std::filesystem::path& language : languages) {
        // Sentences need a few words of one language.
        if (auto words = evaluationFiles(language); words.size() >= 4) {
            found.words.push_back(std::move(words));
        }
    }
    return found;
}

// --- speech ---

constexpr std::array kSentences = {
    "The kettle in the back room has been whistling for a while now.",
    "Could you move the meeting to Thursday afternoon, after lunch?",
    "Seven people signed up, but only four of them arrived on time.",
    "Please put the blue folder on the shelf beside the printer.",
    "We measured the bridge twice and still disagreed about its length.",
    "Papa picked purple plums past the paddock by the pond.",
    "Take the tram to the park, then walk up the hill to the church.",
    "Bob kept the cup and the pipe, but he dropped the top.",
    "It is quite possible that the deadline will slip by a week.",
    "Tick tock goes the clock, and the cat knocks the cup off the desk.",
    "Der Bus kommt heute später, weil die Straße gesperrt ist.",
    "Il pleut depuis ce matin, alors nous restons à la maison.",
    "El perro de mi vecino ladra cada noche a las doce.",
    "Questa pizza è buonissima, ma è troppo piccola per tutti.",
};
constexpr std::array kVoices = {"en", "en-us", "en-gb-x-rp", "en-029", "de", "fr", "es", "it", "nl", "pl"};
constexpr std::array kVariants = {"", "+m1", "+m3", "+m5", "+m7", "+f1", "+f2", "+f4", "+croak", "+whisper", "+klatt"};

std::expected<Samples, std::string> speak(SeededRandom& random, const std::filesystem::path& scratch,
                                          std::size_t item) {
    const std::string voice =
        std::string(kVoices[random.index(kVoices.size())]) + kVariants[random.index(kVariants.size())];
    const std::string text =
        std::string(kSentences[random.index(kSentences.size())]) + " " + kSentences[random.index(kSentences.size())];
    const auto speed = static_cast<int>(random.uniform(110, 230));
    const auto pitch = static_cast<int>(random.uniform(15, 85));
    const std::filesystem::path file = scratch / fmt::format("independent-speech-{}.wav", item);
    Process::Options options;
    options.executable = "/usr/bin/espeak-ng";
    options.arguments = {"-v", voice,         "-s", std::to_string(speed), "-p", std::to_string(pitch),
                         "-w", file.string(), text};
    options.environment = Process::currentEnvironment();
    options.timeLimitSeconds = 60;
    auto ran = Process::run(options);
    if (!ran) {
        return std::unexpected(ran.error().message);
    }
    if (!ran->succeeded()) {
        return std::unexpected(fmt::format("espeak-ng failed for voice {}", voice));
    }
    auto samples = readRecording(file);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    if (!samples || samples->empty()) {
        return std::unexpected(fmt::format("espeak-ng gave no speech for voice {}", voice));
    }
    return std::move(*samples);
}

// --- negatives from physics ---

// A key switch: the finger meets the cap (a soft low thump), the stem bottoms out (hard plastic:
// a few high damped modes and the case's lower one), a clicky switch snaps just before, and the
// key comes back up with a weaker, higher clack.
Samples keyStroke(SeededRandom& random, bool spacebar, bool clicky) {
    const double low = spacebar ? 0.6 : 1.0;
    Samples out;
    addInto(out, Biquad::lowPass(800, 0.7).apply(noiseBurst(0.0005, 0.002, 0.01, random)), 0, 0.2);
    addInto(out, mode(random.uniform(150, 400) * low, random.uniform(0.004, 0.01), 0.3, 0.05));
    const std::size_t bottom = samplesFor(random.uniform(0.003, 0.009));
    if (clicky) {
        addInto(out, mode(random.uniform(4000, 7000), random.uniform(0.0005, 0.0015), 1.0, 0.01),
                bottom - samplesFor(0.0015));
    }
    for (int m = 0; m < 3; ++m) {
        addInto(out,
                mode(random.uniform(1500, 6000) * low, random.uniform(0.001, 0.005), random.uniform(0.3, 1.0), 0.03,
                     random.uniform(0, 2 * kPi)),
                bottom);
    }
    addInto(out, mode(random.uniform(400, 900) * low, random.uniform(0.005, 0.015), random.uniform(0.2, 0.5), 0.06),
            bottom);
    if (spacebar) {
        const Samples first = out;
        addInto(out, first, bottom + samplesFor(random.uniform(0.002, 0.005)), 0.4);
    }
    const std::size_t up = samplesFor(random.uniform(0.06, 0.18));
    const double upGain = random.uniform(0.3, 0.7);
    for (int m = 0; m < 2; ++m) {
        addInto(out, mode(random.uniform(2000, 7000) * low, random.uniform(0.001, 0.004), upGain, 0.03), up);
    }
    return out;
}

Samples typing(SeededRandom& random, double seconds) {
    Samples out(samplesFor(seconds), 0.0f);
    const bool clicky = random.chance(0.3);
    double t = random.uniform(0.05, 0.3);
    while (t < seconds - 0.3) {
        const bool space = random.chance(0.15);
        addInto(out, keyStroke(random, space, clicky), samplesFor(t), random.uniform(0.5, 1.0));
        t += std::exp(random.normal() * 0.4) * random.uniform(0.12, 0.22) + (space ? random.uniform(0.05, 0.4) : 0.0);
    }
    out.resize(samplesFor(seconds));
    return out;
}

// A mouse micro-switch: a snap of very high, very short modes on the plastic body, the release a
// little later and weaker; and the wheel's detents, a train of small ticks.
Samples mouseClick(SeededRandom& random) {
    Samples out;
    const double body = random.uniform(1000, 2500);
    for (int m = 0; m < 2; ++m) {
        addInto(out, mode(random.uniform(3000, 8000), random.uniform(0.0003, 0.0015), random.uniform(0.5, 1.0), 0.01,
                          random.uniform(0, 2 * kPi)));
    }
    addInto(out, mode(body, random.uniform(0.001, 0.004), random.uniform(0.2, 0.6), 0.02));
    const Samples press = out;
    addInto(out, press, samplesFor(random.uniform(0.05, 0.15)), random.uniform(0.4, 0.8));
    return out;
}

Samples mouse(SeededRandom& random, double seconds) {
    Samples out(samplesFor(seconds), 0.0f);
    double t = random.uniform(0.1, 0.5);
    while (t < seconds - 0.4) {
        if (random.chance(0.3)) {
            const double tickRate = random.uniform(8, 30);
            const int ticks = 3 + static_cast<int>(random.index(15));
            const double tickHz = random.uniform(2000, 5000);
            for (int k = 0; k < ticks; ++k) {
                addInto(out, mode(tickHz, random.uniform(0.0003, 0.001), random.uniform(0.15, 0.35), 0.005),
                        samplesFor(t + k / tickRate));
            }
            t += ticks / tickRate;
        } else {
            addInto(out, mouseClick(random), samplesFor(t));
            if (random.chance(0.3)) {
                addInto(out, mouseClick(random), samplesFor(t + random.uniform(0.12, 0.25)));
            }
        }
        t += random.uniform(0.3, 1.2);
    }
    out.resize(samplesFor(seconds));
    return out;
}

// Knuckles on a door (the panel's low modes ring long) or on a desk (higher, shorter), with the
// knuckle's own contact click, one to four times; a cup set down (the ceramic rings high and long
// over the desk's thump); a door shut (a heavy low thud, the latch's click and a rattle).
Samples knocks(SeededRandom& random, const std::string& kind, double seconds) {
    Samples out(samplesFor(seconds), 0.0f);
    const double start = random.uniform(0.2, 0.8);
    if (kind == "cup") {
        Samples cup;
        addInto(cup, mode(random.uniform(150, 600), random.uniform(0.008, 0.03), 1.0, 0.2));
        for (int m = 0; m < 3; ++m) {
            addInto(cup, mode(random.uniform(1500, 6000), random.uniform(0.05, 0.3), random.uniform(0.1, 0.5), 1.0,
                              random.uniform(0, 2 * kPi)));
        }
        addInto(out, cup, samplesFor(start));
        if (random.chance(0.4)) {  // it settles with a second, smaller touch
            addInto(out, cup, samplesFor(start + random.uniform(0.02, 0.08)), random.uniform(0.2, 0.5));
        }
    } else if (kind == "slam") {
        Samples slam;
        addInto(slam, mode(random.uniform(40, 110), random.uniform(0.05, 0.15), 1.0, 0.8));
        addInto(slam, mode(random.uniform(120, 300), random.uniform(0.03, 0.08), random.uniform(0.3, 0.7), 0.5));
        addInto(slam, Biquad::lowPass(1500, 0.7).apply(noiseBurst(0.002, 0.02, 0.15, random)), 0, 0.5);
        const Samples latch = mode(random.uniform(2000, 5000), random.uniform(0.002, 0.006), 0.4, 0.05);
        addInto(slam, latch, samplesFor(random.uniform(0.005, 0.03)));
        for (int r = 0; r < 4; ++r) {
            addInto(slam, latch, samplesFor(random.uniform(0.04, 0.2)), random.uniform(0.05, 0.2));
        }
        addInto(out, slam, samplesFor(start));
    } else {
        const bool door = kind == "door";
        std::vector<std::pair<double, double>> modes;
        for (int m = 0; m < 3; ++m) {
            modes.emplace_back(door ? random.uniform(80, 350) : random.uniform(150, 1200),
                               door ? random.uniform(0.03, 0.09) : random.uniform(0.008, 0.04));
        }
        double t = start;
        const int count = 1 + static_cast<int>(random.index(4));
        for (int k = 0; k < count && t < seconds - 0.3; ++k) {
            Samples knock;
            for (const auto& [hz, decay] : modes) {
                addInto(knock, mode(hz, decay, random.uniform(0.4, 1.0), decay * 6, random.uniform(0, 2 * kPi)));
            }
            addInto(knock,
                    mode(random.uniform(1000, 2500), random.uniform(0.002, 0.005), random.uniform(0.2, 0.6), 0.03));
            addInto(out, knock, samplesFor(t), random.uniform(0.6, 1.0));
            t += random.uniform(0.12, 0.26);
        }
    }
    out.resize(samplesFor(seconds));
    return out;
}

// A cough: the glottis bursts open (an explosive onset), turbulent air rushes through the vocal
// tract's formants and dies away, often with the voice joining in.
Samples cough(SeededRandom& random) {
    const double length = random.uniform(0.2, 0.5);
    Samples breath = noiseBurst(random.uniform(0.001, 0.003), random.uniform(0.03, 0.09), length, random);
    Samples out = Biquad::bandPass(random.uniform(500, 900), 3).apply(breath);
    addInto(out, Biquad::bandPass(random.uniform(1200, 2000), 5).apply(breath), 0, 0.7);
    addInto(out, Biquad::bandPass(random.uniform(2300, 3200), 6).apply(breath), 0, 0.4);
    if (random.chance(0.6)) {
        const double f0 = random.uniform(100, 300);
        const double voiced = random.uniform(0.1, 0.25);
        Samples pulses(samplesFor(voiced), 0.0f);
        for (double t = random.uniform(0.01, 0.03); samplesFor(t) < pulses.size(); t += 1.0 / f0) {
            pulses[samplesFor(t)] = static_cast<float>(std::exp(-t / (voiced / 2)));
        }
        pulses = Biquad::bandPass(random.uniform(500, 900), 2).apply(Biquad::lowPass(1500, 0.7).apply(pulses));
        addInto(out, pulses, 0, random.uniform(0.5, 2.0) * peakAbsolute(out) / std::max(peakAbsolute(pulses), 1e-9));
    }
    return out;
}

Samples coughs(SeededRandom& random, double seconds) {
    Samples out(samplesFor(seconds), 0.0f);
    double t = random.uniform(0.2, 0.6);
    const int count = 1 + static_cast<int>(random.index(3));
    for (int k = 0; k < count && t < seconds - 0.5; ++k) {
        addInto(out, cough(random), samplesFor(t), random.uniform(0.6, 1.0));
        t += random.uniform(0.3, 0.7);
    }
    out.resize(samplesFor(seconds));
    return out;
}

// Breathing in and out near the microphone: band-limited noise under slow swells.
Samples breaths(SeededRandom& random, double seconds) {
    Samples out(samplesFor(seconds), 0.0f);
    double t = random.uniform(0.1, 0.4);
    while (t < seconds - 0.5) {
        const double length = random.uniform(0.4, 1.2);
        Samples noise = whiteNoise(samplesFor(length), random);
        for (std::size_t i = 0; i < noise.size(); ++i) {
            noise[i] *= static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / noise.size()));
        }
        Samples shaped = Biquad::bandPass(random.uniform(400, 1200), 1.5).apply(noise);
        addInto(shaped, Biquad::bandPass(random.uniform(1500, 3000), 2).apply(noise), 0, random.uniform(0.3, 1.0));
        addInto(out, shaped, samplesFor(t), random.uniform(0.5, 1.0));
        t += length + random.uniform(0.2, 0.8);
    }
    out.resize(samplesFor(seconds));
    return out;
}

// Four instruments of one evaluation kit arranged into a beat: kick on the ones, snare on the
// backbeat, hats on the eighths, the rest sprinkled, every hit at its own velocity.
std::optional<Samples> drumBeat(SeededRandom& random, const std::vector<DrumKit>& kits, double seconds,
                                std::string& source) {
    if (kits.empty()) {
        return std::nullopt;
    }
    const DrumKit& kit = kits[random.index(kits.size())];
    source = kit.name;
    const auto pick = [&](const std::vector<std::filesystem::path>& files) { return pickRecording(files, random); };
    const std::vector<std::filesystem::path>& fallback =
        !kit.others.empty() ? kit.others
                            : (!kit.kicks.empty() ? kit.kicks : (!kit.snares.empty() ? kit.snares : kit.hats));
    Samples kick = pick(kit.kicks.empty() ? fallback : kit.kicks);
    Samples snare = pick(kit.snares.empty() ? fallback : kit.snares);
    Samples hat = pick(kit.hats.empty() ? fallback : kit.hats);
    Samples other = pick(fallback);
    const double step = 60.0 / random.uniform(80, 160) / 4;  // sixteenths
    Samples out(samplesFor(seconds), 0.0f);
    int s = 0;
    for (double t = random.uniform(0.0, 0.3); t < seconds; t += step, ++s) {
        const int position = s % 16;
        const auto hit = [&](const Samples& sound, double chance) {
            if (!sound.empty() && random.chance(chance)) {
                addInto(out, sound, samplesFor(t), random.uniform(0.4, 1.0));
            }
        };
        hit(kick, position == 0 || position == 8 ? 1.0 : (position % 2 == 0 ? 0.15 : 0.05));
        hit(snare, position == 4 || position == 12 ? 1.0 : 0.06);
        hit(hat, position % 2 == 0 ? 0.9 : 0.25);
        hit(other, 0.08);
    }
    out.resize(samplesFor(seconds));
    return out;
}

// A stretch of a recording from a random place, `seconds` long (shorter recordings are padded).
Samples excerpt(const Samples& recording, SeededRandom& random, double seconds) {
    const std::size_t count = samplesFor(seconds);
    if (recording.size() <= count) {
        Samples out = recording;
        out.resize(count, 0.0f);
        return out;
    }
    const std::size_t start = random.index(recording.size() - count);
    return Samples(recording.begin() + static_cast<std::ptrdiff_t>(start),
                   recording.begin() + static_cast<std::ptrdiff_t>(start + count));
}

// --- the plan ---

struct Item {
    std::string family, production;
    bool reverberant = false;
    std::optional<double> snrDb;
};

const std::vector<std::string> kPopProductions = {"bilabial", "cheek", "smack", "aspirated", "voiced"};
const std::vector<std::string> kCluckProductions = {"postalveolar", "palatal", "alveolar", "lateral"};

std::vector<Item> plan(double scaleFactor, const Recordings& recordings) {
    std::vector<Item> items;
    const auto count = [&](double perCell) {
        return static_cast<std::size_t>(std::max(1L, std::lround(perCell * scaleFactor)));
    };
    for (const auto& [family, productions, perCell] : {std::tuple{std::string("pop"), kPopProductions, 12.0},
                                                       std::tuple{std::string("cluck"), kCluckProductions, 6.0}}) {
        for (const std::string& production : productions) {
            for (const std::optional<double>& snr : independentSnrs()) {
                for (bool reverberant : {false, true}) {
                    for (std::size_t i = 0; i < count(perCell); ++i) {
                        items.push_back({family, production, reverberant, snr});
                    }
                }
            }
        }
    }
    const auto add = [&](const std::string& family, const std::string& production, double number) {
        for (std::size_t i = 0; i < count(number); ++i) {
            items.push_back({family, production, false, std::nullopt});
        }
    };
    add("speech", "espeak", 48);
    if (!recordings.words.empty()) {
        add("speech", "recorded", 24);
    }
    add("typing", "keyboard", 36);
    if (!recordings.clicks.empty()) {
        add("typing", "recorded", 8);
    }
    add("mouse", "micro-switch", 36);
    if (!recordings.kits.empty()) {
        add("music", "drumkit", 36);
    }
    if (!recordings.music.empty()) {
        add("music", "wesnoth", 24);
    }
    if (!recordings.kits.empty() && !recordings.music.empty()) {
        add("music", "wesnoth+drumkit", 12);
    }
    for (const char* kind : {"door", "desk", "cup", "slam"}) {
        add("knock", kind, 6);
    }
    add("cough", "cough", 20);
    add("breath", "breath", 16);
    add("room", "loud room", 16);
    if (!recordings.notifications.empty()) {
        add("notification", "recorded", 24);
    }
    return items;
}

struct Bed {
    Samples samples;
    std::string kind;
};

// A bed of room noise with, at times, mains hum and far speech in it; RMS 1.
std::expected<Bed, std::string> roomBed(std::size_t count, SeededRandom& random, const std::filesystem::path& scratch,
                                        std::size_t item) {
    Samples bed = colouredNoise(count, random.uniform(0.5, 2.0), random);
    std::string kind = "room";
    if (random.chance(0.35)) {
        kind += "+hum";
        const double mains = random.chance(0.5) ? 50.0 : 60.0;
        Samples hum(count, 0.0f);
        for (int harmonic = 1; harmonic <= 8; ++harmonic) {
            const double amplitude = random.uniform(0.1, 1.0) / harmonic * (harmonic % 2 == 1 ? 1.0 : 0.4);
            const double phase = random.uniform(0, 2 * kPi);
            for (std::size_t i = 0; i < count; ++i) {
                hum[i] += static_cast<float>(
                    amplitude * std::sin(2 * kPi * mains * harmonic * static_cast<double>(i) / kRate + phase));
            }
        }
        addInto(bed, hum, 0, dbToGain(random.uniform(-12, 3)) / std::max(rms(hum), 1e-9));
    }
    if (random.chance(0.25)) {
        kind += "+speech";
        auto speech = speak(random, scratch, item);
        if (!speech) {
            return std::unexpected(speech.error());
        }
        Samples far = throughRoom(*speech, random, true);
        far = excerpt(far, random, static_cast<double>(count) / kRate);
        addInto(bed, far, 0, dbToGain(random.uniform(-10, 3)) / std::max(rms(far), 1e-9));
    }
    bed.resize(count);
    scale(bed, 1.0 / std::max(rms(bed), 1e-9));
    return Bed{std::move(bed), std::move(kind)};
}

// The sound of one item before its room, bed and microphone; `source` names a recording and
// `onset` is where in it the sound the recogniser should hear begins (0 but for a voiced pop).
std::expected<Samples, std::string> makeSound(const Item& item, double durationFactor, SeededRandom& random,
                                              const Recordings& recordings, const std::filesystem::path& scratch,
                                              std::size_t index, std::string& source, std::size_t& onset) {
    const std::string& p = item.production;
    if (item.family == "pop") {
        if (p == "bilabial") {
            return bilabialRelease(random, durationFactor, random.uniform(4, 14));
        }
        if (p == "cheek") {
            return cheekPop(random, durationFactor);
        }
        if (p == "smack") {
            return lipSmack(random, durationFactor);
        }
        if (p == "voiced") {
            return voicedPop(random, durationFactor, onset);
        }
        return aspiratedPop(random, durationFactor);
    }
    if (item.family == "cluck") {
        if (p == "postalveolar") {
            return clickRelease(random, durationFactor, 900, 2000, 0.003, 0.01, 0.6);
        }
        if (p == "palatal") {
            return clickRelease(random, durationFactor, 2000, 3800, 0.0015, 0.005, 0.3);
        }
        if (p == "alveolar") {
            return alveolarClick(random, durationFactor);
        }
        return lateralClick(random, durationFactor);
    }
    const double seconds = random.uniform(4.0, 6.0);
    if (item.family == "speech" && p == "recorded") {
        // Words of one language one after another, as someone naming things.
        const auto& words = recordings.words[random.index(recordings.words.size())];
        source = words.front().parent_path().filename().string();
        Samples out;
        std::size_t at = samplesFor(random.uniform(0.05, 0.3));
        while (at < samplesFor(seconds)) {
            const Samples word = pickRecording(words, random);
            if (word.empty()) {
                break;
            }
            addInto(out, word, at, dbToGain(random.uniform(-6, 0)) / std::max(peakWindowRms(word), 1e-9));
            at += word.size() + samplesFor(random.uniform(0.08, 0.4));
        }
        return out;
    }
    if (item.family == "speech") {
        return speak(random, scratch, index);
    }
    if (item.family == "typing" && p == "recorded") {
        std::filesystem::path file;
        const Samples click = pickRecording(recordings.clicks, random, &file);
        source = file.filename().string();
        Samples out(samplesFor(seconds), 0.0f);
        for (double t = random.uniform(0.1, 0.4); t < seconds - 0.3; t += random.uniform(0.12, 0.5)) {
            addInto(out, click, samplesFor(t), random.uniform(0.5, 1.0));
        }
        out.resize(samplesFor(seconds));
        return out;
    }
    if (item.family == "typing") {
        return typing(random, seconds);
    }
    if (item.family == "mouse") {
        return mouse(random, seconds);
    }
    if (item.family == "knock") {
        return knocks(random, p, 3.0);
    }
    if (item.family == "cough") {
        return coughs(random, 3.0);
    }
    if (item.family == "room") {
        // A loud room on its own: its noise, hum and far speech are the sound.
        auto room = roomBed(samplesFor(seconds), random, scratch, index);
        if (!room) {
            return std::unexpected(room.error());
        }
        return std::move(room->samples);
    }
    if (item.family == "breath") {
        return breaths(random, 4.0);
    }
    if (item.family == "notification") {
        std::filesystem::path file;
        const Samples notification = pickRecording(recordings.notifications, random, &file);
        source = file.filename().string();
        Samples out(samplesFor(random.uniform(0.2, 0.8)), 0.0f);
        addInto(out, notification, out.size());
        out.resize(std::max(out.size(), samplesFor(2.5)), 0.0f);
        out.resize(std::min(out.size(), samplesFor(6.0)));
        return out;
    }
    // Music.
    Samples out(samplesFor(seconds), 0.0f);
    if (p.find("wesnoth") != std::string::npos) {
        std::filesystem::path file;
        const Samples track = pickRecording(recordings.music, random, &file);
        source = file.filename().string();
        out = excerpt(track, random, seconds);
    }
    if (p.find("drumkit") != std::string::npos) {
        std::string kit;
        const auto beat = drumBeat(random, recordings.kits, seconds, kit);
        if (beat) {
            const double mix = out.empty() || rms(out) == 0
                                   ? 1.0
                                   : dbToGain(random.uniform(-6, 6)) * rms(out) / std::max(rms(*beat), 1e-9);
            addInto(out, *beat, 0, mix);
        }
        source = source.empty() ? kit : source + " + " + kit;
    }
    return out;
}

std::expected<IndependentClip, std::string> makeClip(const Item& item, SeededRandom& random,
                                                     const Recordings& recordings, const std::filesystem::path& scratch,
                                                     std::size_t index) {
    IndependentClip result;
    result.family = item.family;
    result.production = item.production;
    result.snrDb = item.snrDb;
    const bool target = item.family == "pop" || item.family == "cluck";
    result.reverberant = target ? item.reverberant : random.chance(0.5);

    result.durationFactor = target ? random.uniform(0.6, 1.6) : 1.0;
    std::size_t onset = 0;
    auto made = makeSound(item, result.durationFactor, random, recordings, scratch, index, result.source, onset);
    if (!made) {
        return std::unexpected(made.error());
    }
    Samples dry = std::move(*made);
    if (target) {
        result.tiltDbPerOctave = random.uniform(-6, 6);
        dry = tilt(dry, result.tiltDbPerOctave);
        trimTail(dry);
    }
    if (dry.empty() || peakAbsolute(dry) == 0) {
        return std::unexpected(fmt::format("no sound for {} {}", item.family, item.production));
    }
    Samples heard = throughRoom(dry, random, result.reverberant);
    const Microphone microphone = drawMicrophone(random);
    result.microphone = microphone.kind;
    const bool airflow = item.family == "pop" && item.production != "cheek" && item.production != "smack";
    if (microphone.kind == "headset" && airflow && random.chance(0.5)) {
        // The puff of air from the lips reaches the headset's capsule a few milliseconds later and
        // pushes its diaphragm: a slow, low pulse, often louder than the pop itself.
        const double length = random.uniform(0.01, 0.04);
        Samples blast(samplesFor(length), 0.0f);
        for (std::size_t i = 0; i < blast.size(); ++i) {
            blast[i] = static_cast<float>(std::sin(kPi * static_cast<double>(i) / static_cast<double>(blast.size())));
        }
        blast = Biquad::lowPass(random.uniform(100, 200), 0.707).apply(blast);
        addInto(heard, blast, samplesFor(random.uniform(0.003, 0.015)),
                random.uniform(0.5, 2.0) * peakAbsolute(heard) / std::max(peakAbsolute(blast), 1e-9));
        result.microphone = "headset, breath on it";
    }

    // The level the recogniser's gate sees (through the microphone), from just above the pop gate
    // to near full scale, but never clipping.
    const double levelDb = item.family == "room" ? random.uniform(-60, -25)
                                                 : random.uniform(target ? kQuietestDb : -40.0, kLoudestDb);
    double gain = dbToGain(levelDb) / std::max(peakWindowRms(microphone.respond(heard)), 1e-12);
    gain = std::min(gain, 0.95 / std::max(peakAbsolute(heard), 1e-12));
    scale(heard, gain);
    const double soundLevel = peakWindowRms(microphone.respond(heard));

    const std::size_t lead = target ? samplesFor(random.uniform(0.55, 0.85)) : samplesFor(random.uniform(0.3, 0.6));
    const std::size_t total = target ? samplesFor(1.5) : lead + heard.size() + samplesFor(0.3);
    Samples sound(total, 0.0f);
    for (std::size_t i = 0; i < heard.size() && lead + i < total; ++i) {
        sound[lead + i] = heard[i];
    }

    // The bed: clean is a near-silent room; otherwise the room sits `snr` dB under the sound's
    // loudest window, both through the microphone. Negatives lie over a quieter room of their own.
    auto bed = roomBed(total, random, scratch, index);
    if (!bed) {
        return std::unexpected(bed.error());
    }
    const double bedLevel =
        target ? (item.snrDb ? soundLevel * dbToGain(-*item.snrDb) : dbToGain(random.uniform(-90, -75)))
               : soundLevel * dbToGain(-random.uniform(15, 40));
    result.bedKind = bed->kind;
    scale(bed->samples, bedLevel / std::max(rms(microphone.respond(bed->samples)), 1e-12));

    LabelledClip& clip = result.clip;
    clip.sound = item.family;
    clip.bed = "room";
    clip.soundStart = std::min(total, lead + onset);
    clip.soundEnd = std::min(total, lead + dry.size());
    clip.soundLevelDb = 20 * std::log10(std::max(soundLevel, 1e-12));
    clip.bedLevelDb = 20 * std::log10(std::max(bedLevel, 1e-12));
    clip.windowLabels =
        labelWindows(microphone.respond(sound), microphone.respond(bed->samples), item.family, "silence");
    clip.samples = sound;
    addInto(clip.samples, bed->samples, 0);
    microphone.record(clip.samples, random);
    return result;
}

}  // namespace

std::vector<std::optional<double>> independentSnrs() { return {std::nullopt, 30.0, 20.0, 10.0, 5.0}; }

std::string recordingGroup(const std::filesystem::path& file) {
    std::vector<std::string> parts;
    for (const auto& part : file) {
        parts.push_back(part.string());
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "drumkits" && i + 2 < parts.size()) {
            return parts[i + 1];
        }
        if (parts[i] == "voices" && i + 2 < parts.size()) {
            return parts[i + 1];
        }
    }
    return file.filename().string();
}

bool isEvaluationGroup(std::string_view group) {
    const auto digest = Digest::sha256(std::span(reinterpret_cast<const std::uint8_t*>(group.data()), group.size()));
    return (digest[0] & 1) == 1;
}

bool isEvaluationRecording(const std::filesystem::path& file) {
    const std::string group = recordingGroup(file);
    if (group != file.filename().string()) {
        return isEvaluationGroup(group);
    }
    return isEvaluationGroup(group) && isEvaluationGroup(file.stem().string());
}

std::expected<std::vector<IndependentClip>, std::string> makeIndependentSet(
    double scaleFactor, std::uint64_t seed, const std::filesystem::path& scratchFolder) {
    const Recordings recordings = findRecordings();
    const std::vector<Item> items = plan(scaleFactor, recordings);
    SeededRandom root(seed);
    std::vector<SeededRandom> sources;
    sources.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        sources.push_back(root.fork(i));
    }
    std::vector<std::optional<IndependentClip>> clips(items.size());
    std::mutex failureLock;
    std::string failure;
    parallelFor(items.size(), 0, [&](std::size_t i, std::size_t) {
        auto clip = makeClip(items[i], sources[i], recordings, scratchFolder, i);
        if (!clip) {
            const std::lock_guard guard(failureLock);
            failure = clip.error();
            return;
        }
        clips[i] = std::move(*clip);
    });
    if (!failure.empty()) {
        return std::unexpected(failure);
    }
    std::vector<IndependentClip> result;
    result.reserve(clips.size());
    for (auto& clip : clips) {
        result.push_back(std::move(*clip));
    }
    return result;
}

}  // namespace burlix::tools
