#include "tools/models/SoundSynthesis.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <system_error>

#include <fmt/format.h>

#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "tools/models/Filters.h"
#include "tools/models/WaveFile.h"

extern char** environ;

namespace burlix::tools {

namespace {

constexpr double kRate = 48000.0;          // synthesis rate
constexpr double kHighestPartial = 7600.0;  // partials above this would only be filtered away
constexpr double kTwoPi = 2.0 * std::numbers::pi;

using Signal = std::vector<double>;

std::size_t samplesFor(double seconds) { return synthesisSamples(seconds); }

// Slow random fluctuation around 0 with a standard deviation of about 1 and changes no faster
// than `hz`: white noise through two low-pass sections, then scaled.
Signal wander(std::size_t count, double hz, SeededRandom& random) {
    // Start well before the signal so that the filters have settled.
    const std::size_t lead = samplesFor(2.0 / hz);
    Signal noise = filtered(whiteNoise(count + lead, random),
                            {Biquad::lowPass(hz, 0.707), Biquad::lowPass(hz, 0.707)});
    noise.erase(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(lead));
    double sumSquares = 0;
    for (double value : noise) {
        sumSquares += value * value;
    }
    const double rms = count == 0 ? 1.0 : std::sqrt(sumSquares / static_cast<double>(count));
    for (double& value : noise) {
        value /= rms > 0 ? rms : 1.0;
    }
    return noise;
}

// Rises over `attack` seconds, holds, falls over `release` seconds (raised-cosine ramps).
Signal envelope(std::size_t count, double attack, double release) {
    Signal out(count, 1.0);
    const std::size_t rise = std::min(count, samplesFor(attack));
    const std::size_t fall = std::min(count, samplesFor(release));
    for (std::size_t i = 0; i < rise; ++i) {
        out[i] *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(rise));
    }
    for (std::size_t i = 0; i < fall; ++i) {
        out[count - 1 - i] *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(fall));
    }
    return out;
}

void multiply(Signal& signal, const Signal& by) {
    for (std::size_t i = 0; i < signal.size() && i < by.size(); ++i) {
        signal[i] *= by[i];
    }
}

void addScaled(Signal& signal, const Signal& other, double gain, std::size_t offset = 0) {
    for (std::size_t i = 0; i < other.size() && offset + i < signal.size(); ++i) {
        signal[offset + i] += gain * other[i];
    }
}

double rms(const Signal& signal) {
    double sum = 0;
    for (double value : signal) {
        sum += value * value;
    }
    return signal.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(signal.size()));
}

void scaleToRms(Signal& signal, double target) {
    const double level = rms(signal);
    if (level > 0) {
        for (double& value : signal) {
            value *= target / level;
        }
    }
}

// A harmonic tone following a fundamental-frequency track (Hz per sample). `amplitude(h, hz)`
// gives partial h's amplitude at frequency hz; partials above kHighestPartial are left out.
Signal harmonicTone(const Signal& f0, const std::function<double(int, double)>& amplitude, SeededRandom& random) {
    Signal out(f0.size(), 0.0);
    double lowest = 1e9;
    for (double hz : f0) {
        lowest = std::min(lowest, hz);
    }
    const int partials = std::max(1, static_cast<int>(kHighestPartial / std::max(lowest, 20.0)));
    for (int h = 1; h <= partials; ++h) {
        double phase = random.uniform(0, kTwoPi);
        for (std::size_t i = 0; i < f0.size(); ++i) {
            const double hz = f0[i] * h;
            phase += kTwoPi * hz / kRate;
            if (hz < kHighestPartial) {
                out[i] += amplitude(h, hz) * std::sin(phase);
            }
        }
    }
    return out;
}

// A fundamental-frequency track around `hz`: slow drift, vibrato and per-sample jitter.
Signal pitchTrack(std::size_t count, double hz, double drift, double vibratoHz, double vibratoDepth,
                  SeededRandom& random) {
    Signal track = wander(count, 3.0, random);
    const double vibratoPhase = random.uniform(0, kTwoPi);
    const double glide = random.uniform(-drift, drift);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double share = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
        track[i] = hz * (1.0 + drift * 0.5 * track[i] + glide * share) *
                   (1.0 + vibratoDepth * std::sin(kTwoPi * vibratoHz * t + vibratoPhase));
    }
    return track;
}

// Voiced source through formant resonances (bandpass sections added in parallel).
Signal voiced(const Signal& f0, double slope, std::span<const std::pair<double, double>> formants,
              SeededRandom& random) {
    const Signal source = harmonicTone(f0, [&](int h, double) { return 1.0 / std::pow(h, slope); }, random);
    if (formants.empty()) {
        return source;
    }
    Signal out(source.size(), 0.0);
    for (const auto& [hz, gain] : formants) {
        addScaled(out, filtered(source, {Biquad::bandPass(hz, std::max(1.0, hz / 120.0))}), gain);
    }
    addScaled(out, source, 0.05);
    return out;
}

// A periodic pulse shape in [0, 1] at `hz`: high for a share of each period, for flutter.
double flutter(double t, double hz, double phase, double sharpness) {
    const double s = 0.5 + 0.5 * std::sin(kTwoPi * hz * t + phase);
    return std::pow(s, sharpness);
}

// --- the sounds --------------------------------------------------------------------------------

Signal pop(SeededRandom& random) {
    const std::size_t count = samplesFor(0.06);
    Signal out(count, 0.0);
    const double thumpHz = random.uniform(120, 420), thumpDecay = random.uniform(0.003, 0.012);
    const double burstDecay = random.uniform(0.0006, 0.004);
    Signal burst = filtered(whiteNoise(count, random), {Biquad::lowPass(random.uniform(1500, 6500), 0.707)});
    const double thumpGain = random.uniform(0.2, 1.0), burstGain = random.uniform(0.4, 1.0);
    const double onset = random.uniform(0.0002, 0.001);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double ramp = std::min(1.0, t / onset);
        out[i] = ramp * (thumpGain * std::sin(kTwoPi * thumpHz * t) * std::exp(-t / thumpDecay) +
                         burstGain * burst[i] * 0.3 * std::exp(-t / burstDecay));
    }
    return out;
}

Signal cluck(SeededRandom& random) {
    const std::size_t count = samplesFor(0.07);
    Signal out(count, 0.0);
    const int resonances = 1 + static_cast<int>(random.index(3));
    for (int r = 0; r < resonances; ++r) {
        const double hz = random.uniform(700, 3200), decay = random.uniform(0.002, 0.010);
        const double gain = random.uniform(0.4, 1.0), phase = random.uniform(0, kTwoPi);
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / kRate;
            out[i] += gain * std::sin(kTwoPi * hz * t + phase) * std::exp(-t / decay) * std::min(1.0, t / 0.0002);
        }
    }
    Signal snap = filtered(whiteNoise(count, random), {Biquad::highPass(random.uniform(1500, 3000), 0.707)});
    const double snapDecay = random.uniform(0.0003, 0.0012), snapGain = random.uniform(0.1, 0.5);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] += snapGain * snap[i] * std::exp(-static_cast<double>(i) / kRate / snapDecay);
    }
    return out;
}

Signal gulp(SeededRandom& random) {
    const double seconds = random.uniform(0.08, 0.2);
    const std::size_t count = samplesFor(seconds);
    Signal out(count, 0.0);
    const double fromHz = random.uniform(450, 950), toHz = random.uniform(160, 320);
    const double decay = random.uniform(0.025, 0.07), attack = random.uniform(0.003, 0.012);
    double phase = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double hz = fromHz * std::pow(toHz / fromHz, std::min(1.0, t / seconds));
        phase += kTwoPi * hz / kRate;
        const double shape = t < attack ? t / attack : std::exp(-(t - attack) / decay);
        out[i] = shape * (std::sin(phase) + 0.3 * std::sin(2 * phase));
    }
    // The wet click that starts it and the low thump of the throat.
    const double thumpHz = random.uniform(70, 150);
    Signal click = filtered(whiteNoise(samplesFor(0.01), random), {Biquad::bandPass(random.uniform(1200, 2500), 2)});
    for (std::size_t i = 0; i < click.size(); ++i) {
        click[i] *= std::exp(-static_cast<double>(i) / kRate / 0.0015);
    }
    addScaled(out, click, random.uniform(0.3, 1.0));
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        out[i] += 0.5 * std::sin(kTwoPi * thumpHz * t) * std::exp(-t / 0.03) * std::min(1.0, t / 0.004);
    }
    return out;
}

// Breath noise in a band, with an attack, a release and some unsteadiness.
Signal blownNoise(double minSeconds, double maxSeconds, std::initializer_list<Biquad> colour, double unsteadiness,
                  double unsteadinessHz, SeededRandom& random) {
    const std::size_t count = samplesFor(random.uniform(minSeconds, maxSeconds));
    Signal out = filtered(whiteNoise(count, random), colour);
    multiply(out, envelope(count, random.uniform(0.01, 0.07), random.uniform(0.02, 0.12)));
    Signal sway = wander(count, unsteadinessHz, random);
    for (double& value : sway) {
        value = std::max(0.05, 1.0 + unsteadiness * value);
    }
    multiply(out, sway);
    return out;
}

Signal hiss(SeededRandom& random) {
    const double edge = random.uniform(3200, 4800);
    return blownNoise(0.25, 1.2, {Biquad::highPass(edge, 0.707), Biquad::highPass(edge, 0.707)}, 0.12, 4, random);
}

Signal shush(SeededRandom& random) {
    const double centre = random.uniform(1900, 3400), q = random.uniform(0.8, 1.6);
    return blownNoise(0.3, 1.2, {Biquad::bandPass(centre, q), Biquad::bandPass(centre * random.uniform(1.1, 1.5), q),
                                 Biquad::highPass(1200, 0.707)},
                      0.15, 4, random);
}

Signal blowingThroughLips(SeededRandom& random) {
    const double corner = random.uniform(500, 1500);
    return blownNoise(0.3, 1.2, {Biquad::lowPass(corner, 0.707), Biquad::lowPass(corner * 1.5, 0.707),
                                 Biquad::highPass(80, 0.707)},
                      0.55, 25, random);
}

Signal blowingThroughTeeth(SeededRandom& random) {
    const double edge = random.uniform(900, 1700);
    return blownNoise(0.25, 1.0, {Biquad::highPass(edge, 0.707), Biquad::lowPass(random.uniform(6000, 7500), 0.707)},
                      0.3, 8, random);
}

Signal zzh(SeededRandom& random) {
    const std::size_t count = samplesFor(random.uniform(0.3, 1.0));
    const double hz = random.uniform(90, 210);
    const Signal f0 = pitchTrack(count, hz, 0.04, 5, 0.004, random);
    const double centre = random.uniform(2000, 3200);
    Signal noise = filtered(whiteNoise(count, random), {Biquad::bandPass(centre, 1.0), Biquad::highPass(1400, 0.707)});
    // The voicing opens and closes the noise once per period.
    double phase = 0;
    for (std::size_t i = 0; i < count; ++i) {
        phase += kTwoPi * f0[i] / kRate;
        noise[i] *= 0.35 + 0.65 * (0.5 + 0.5 * std::sin(phase));
    }
    const std::array<std::pair<double, double>, 1> buzzFormant{{{random.uniform(250, 500), 1.0}}};
    Signal buzz = voiced(f0, 1.6, buzzFormant, random);
    scaleToRms(noise, 1.0);
    scaleToRms(buzz, random.uniform(0.3, 0.9));
    addScaled(noise, buzz, 1.0);
    multiply(noise, envelope(count, random.uniform(0.02, 0.06), random.uniform(0.03, 0.1)));
    return noise;
}

Signal hum(SeededRandom& random) {
    const std::size_t count = samplesFor(random.uniform(0.3, 1.5));
    const Signal f0 = pitchTrack(count, random.uniform(85, 330), 0.03, random.uniform(4, 6.5),
                                 random.uniform(0.0, 0.008), random);
    const double slope = random.uniform(1.4, 2.6);
    Signal out = harmonicTone(f0, [&](int h, double) { return 1.0 / std::pow(h, slope); }, random);
    // Closed lips: a nasal resonance and little above a kilohertz.
    Signal nasal = filtered(out, {Biquad::bandPass(random.uniform(220, 320), 2.5)});
    out = filtered(std::move(out), {Biquad::lowPass(random.uniform(700, 1600), 0.707)});
    addScaled(out, nasal, random.uniform(0.2, 0.8));
    multiply(out, envelope(count, random.uniform(0.03, 0.1), random.uniform(0.05, 0.15)));
    return out;
}

Signal horseCall(SeededRandom& random) {
    const std::size_t count = samplesFor(random.uniform(0.4, 1.2));
    const Signal f0 = pitchTrack(count, random.uniform(90, 200), 0.08, 5, 0.004, random);
    const std::array<std::pair<double, double>, 2> lips{
        {{random.uniform(350, 700), 1.0}, {random.uniform(900, 1500), 0.4}}};
    Signal out = voiced(f0, 1.1, lips, random);
    const double rate = random.uniform(17, 30), depth = random.uniform(0.75, 0.95), phase = random.uniform(0, kTwoPi);
    Signal breath = filtered(whiteNoise(count, random), {Biquad::lowPass(2500, 0.707)});
    scaleToRms(out, 1.0);
    scaleToRms(breath, random.uniform(0.05, 0.25));
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double open = flutter(t, rate, phase, 2.0);
        out[i] = (1.0 - depth + depth * open) * out[i] + breath[i] * (0.5 + 0.5 * open);
    }
    multiply(out, envelope(count, random.uniform(0.02, 0.08), random.uniform(0.05, 0.15)));
    return out;
}

Signal rollingRs(SeededRandom& random) {
    const std::size_t count = samplesFor(random.uniform(0.25, 0.9));
    const Signal f0 = pitchTrack(count, random.uniform(95, 230), 0.05, 5, 0.003, random);
    const std::array<std::pair<double, double>, 3> vowel{{{random.uniform(430, 650), 1.0},
                                                          {random.uniform(1100, 1550), 0.6},
                                                          {random.uniform(2200, 2800), 0.3}}};
    Signal out = voiced(f0, 1.0, vowel, random);
    const double rate = random.uniform(24, 34), depth = random.uniform(0.4, 0.75), phase = random.uniform(0, kTwoPi);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        out[i] *= 1.0 - depth * flutter(t, rate, phase, 3.0);
    }
    multiply(out, envelope(count, random.uniform(0.02, 0.05), random.uniform(0.03, 0.1)));
    return out;
}

Signal guttural(SeededRandom& random) {
    const std::size_t count = samplesFor(random.uniform(0.3, 1.0));
    Signal f0 = pitchTrack(count, random.uniform(55, 110), 0.12, 0, 0, random);
    const Signal jitter = wander(count, 60, random);
    for (std::size_t i = 0; i < count; ++i) {
        f0[i] *= 1.0 + 0.06 * jitter[i];
    }
    const std::array<std::pair<double, double>, 2> throat{
        {{random.uniform(280, 600), 1.0}, {random.uniform(900, 1300), 0.35}}};
    Signal out = voiced(f0, 0.9, throat, random);
    Signal growl = filtered(whiteNoise(count, random), {Biquad::bandPass(random.uniform(300, 900), 1.2)});
    scaleToRms(out, 1.0);
    scaleToRms(growl, random.uniform(0.2, 0.5));
    addScaled(out, growl, 1.0);
    const Signal rattle = wander(count, random.uniform(6, 14), random);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] *= std::max(0.1, 1.0 + 0.45 * rattle[i]);
    }
    multiply(out, envelope(count, random.uniform(0.02, 0.06), random.uniform(0.04, 0.12)));
    return out;
}

// Decaying partials at the given frequency ratios, each decaying faster the higher it lies.
Signal struck(double baseHz, std::span<const double> ratios, double decay, double maxSeconds, SeededRandom& random) {
    const std::size_t count = samplesFor(std::min(maxSeconds, 3.0 * decay + 0.02));
    Signal out(count, 0.0);
    for (std::size_t k = 0; k < ratios.size(); ++k) {
        const double hz = baseHz * ratios[k] * (1.0 + random.uniform(-0.01, 0.01));
        if (hz >= kHighestPartial) {
            continue;
        }
        const double gain = random.uniform(0.3, 1.0) / (1.0 + 0.3 * static_cast<double>(k));
        const double partialDecay = decay / (1.0 + 0.35 * static_cast<double>(k));
        const double phase = random.uniform(0, kTwoPi);
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / kRate;
            out[i] += gain * std::sin(kTwoPi * hz * t + phase) * std::exp(-t / partialDecay) * std::min(1.0, t / 0.0008);
        }
    }
    return out;
}

Signal bell(SeededRandom& random) {
    static constexpr double kRatios[] = {0.5, 1.0, 1.19, 1.5, 2.0, 2.51, 2.66, 3.01, 4.1};
    return struck(random.uniform(350, 1300), kRatios, random.uniform(0.3, 1.1), 2.0, random);
}

Signal bell2(SeededRandom& random) {
    static constexpr double kRatios[] = {1.0, 2.76, 5.40, 8.93};
    Signal out = struck(random.uniform(1100, 2800), kRatios, random.uniform(0.08, 0.45), 1.2, random);
    Signal strike = filtered(whiteNoise(samplesFor(0.004), random), {Biquad::highPass(2000, 0.707)});
    addScaled(out, strike, 0.3);
    return out;
}

Signal harmonica(SeededRandom& random) {
    static constexpr std::array<std::array<int, 3>, 4> kChords{{{0, 4, 7}, {0, 3, 7}, {0, 5, 9}, {0, 4, 12}}};
    const std::size_t count = samplesFor(random.uniform(0.4, 1.5));
    const double root = random.uniform(190, 620);
    const auto& chord = kChords[random.index(kChords.size())];
    const int notes = random.chance(0.25) ? 2 : 3;
    const double evenGain = random.uniform(0.2, 0.8);
    Signal out(count, 0.0);
    for (int n = 0; n < notes; ++n) {
        const double hz = root * std::pow(2.0, chord[static_cast<std::size_t>(n)] / 12.0);
        // Each reed beats slightly against its neighbour.
        for (double detune : {-1.0, 1.0}) {
            const Signal f0 = pitchTrack(count, hz * std::pow(2.0, detune * random.uniform(1, 6) / 1200.0), 0.004, 0,
                                         0, random);
            addScaled(out, harmonicTone(f0, [&](int h, double) { return (h % 2 == 0 ? evenGain : 1.0) / std::pow(h, 0.9); },
                                        random),
                      0.5);
        }
    }
    out = filtered(std::move(out), {Biquad::lowPass(random.uniform(2200, 4500), 0.707)});
    const double tremolo = random.uniform(4, 6.5), tremoloDepth = random.uniform(0.0, 0.3);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] *= 1.0 - tremoloDepth * (0.5 + 0.5 * std::sin(kTwoPi * tremolo * static_cast<double>(i) / kRate));
    }
    multiply(out, envelope(count, random.uniform(0.03, 0.09), random.uniform(0.05, 0.15)));
    return out;
}

Signal roomBed(std::size_t count, SeededRandom& random) {
    // Rumble and air: pink-ish noise from low-passed parts.
    Signal out(count, 0.0);
    addScaled(out, filtered(whiteNoise(count, random), {Biquad::lowPass(random.uniform(80, 250), 0.707)}),
              random.uniform(2, 6));
    addScaled(out, filtered(whiteNoise(count, random), {Biquad::lowPass(random.uniform(600, 1800), 0.707)}),
              random.uniform(0.5, 1.5));
    addScaled(out, whiteNoise(count, random), random.uniform(0.03, 0.2));
    const double level = rms(out);
    if (random.chance(0.5)) {  // mains hum and its harmonics
        const double mains = random.chance(0.5) ? 50.0 : 60.0;
        const double gain = level * random.uniform(0.1, 0.8);
        for (int h = 1; h <= 6; ++h) {
            const double partialGain = gain * random.uniform(0.2, 1.0) / h, phase = random.uniform(0, kTwoPi);
            for (std::size_t i = 0; i < count; ++i) {
                out[i] += partialGain * std::sin(kTwoPi * mains * h * static_cast<double>(i) / kRate + phase);
            }
        }
    }
    if (random.chance(0.5)) {  // a fan or an air vent
        Signal fan = filtered(whiteNoise(count, random), {Biquad::bandPass(random.uniform(200, 1500), random.uniform(1, 3))});
        scaleToRms(fan, level * random.uniform(0.3, 1.0));
        addScaled(out, fan, 1.0);
    }
    // Things set down, doors, steps: dull knocks that a pop detector must not take for pops.
    const std::size_t knocks = random.chance(0.6) ? 1 + random.index(3) : 0;
    for (std::size_t k = 0; k < knocks; ++k) {
        const std::size_t at = random.index(count);
        Signal knock = filtered(whiteNoise(samplesFor(0.05), random), {Biquad::lowPass(random.uniform(150, 900), 0.707)});
        const double decay = random.uniform(0.006, 0.025);
        for (std::size_t i = 0; i < knock.size(); ++i) {
            knock[i] *= std::exp(-static_cast<double>(i) / kRate / decay);
        }
        scaleToRms(knock, level * random.uniform(1.0, 4.0));
        addScaled(out, knock, 1.0, at);
    }
    return out;
}

Signal silenceBed(std::size_t count, SeededRandom& random) {
    Signal out = whiteNoise(count, random);
    if (random.chance(0.5)) {  // converter noise is rarely quite white
        out = filtered(std::move(out), {Biquad::lowPass(random.uniform(2000, 7000), 0.707)});
        addScaled(out, whiteNoise(count, random), random.uniform(0.05, 0.3));
    }
    if (random.chance(0.2)) {  // a muted input gives digital silence for a while
        const std::size_t from = random.index(count);
        const std::size_t length = random.index(count - from + 1);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(from),
                  out.begin() + static_cast<std::ptrdiff_t>(from + length), 0.0);
    }
    return out;
}

}  // namespace

std::vector<float> toModelRate(std::span<const float> samples, double rate) {
    NativeRoviroResampler resampler(rate, kModelRate);
    const std::size_t delay = static_cast<std::size_t>(
        std::lround(NativeRoviroResampler::historyCount / 2.0 * kModelRate / rate));
    std::vector<float> padded(samples.begin(), samples.end());
    padded.resize(samples.size() + NativeRoviroResampler::historyCount, 0.0F);
    std::vector<float> out = resampler.process(padded);
    const std::size_t wanted = static_cast<std::size_t>(
        std::llround(static_cast<double>(samples.size()) * kModelRate / rate));
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(delay, out.size())));
    out.resize(std::min(out.size(), wanted));
    return out;
}

namespace {

std::vector<float> toModelRate(const Signal& signal) {
    std::vector<float> samples(signal.begin(), signal.end());
    return tools::toModelRate(samples, kRate);
}

// Words for espeak-ng's sentences: ordinary English with every kind of sound in it.
constexpr std::string_view kWords[] = {
    "the", "a", "and", "to", "of", "in", "is", "it", "you", "that", "was", "for", "on", "are", "with", "as",
    "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "word", "but", "what", "some",
    "we", "can", "out", "other", "were", "all", "there", "when", "up", "use", "your", "how", "said", "an",
    "each", "she", "which", "do", "their", "time", "if", "will", "way", "about", "many", "then", "them",
    "write", "would", "like", "so", "these", "her", "long", "make", "thing", "see", "him", "two", "has",
    "look", "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most", "people", "my",
    "over", "know", "water", "than", "call", "first", "who", "may", "down", "side", "been", "now", "find",
    "window", "scroll", "open", "close", "mouse", "click", "button", "seven", "twelve", "thirty", "sixty",
    "yesterday", "morning", "shopping", "station", "question", "pleasure", "measure", "vision", "church",
    "judge", "think", "this", "zebra", "sister", "fresh", "school", "rather", "quickly", "slowly", "three",
    "forty", "coffee", "sugar", "pepper", "bottle", "little", "kitchen", "garden", "bridge", "thought",
    "through", "whisper", "hello", "thanks", "sorry", "maybe", "really", "okay", "right", "left", "start",
    "stop", "next", "back", "page", "message", "please", "meeting", "tomorrow", "remember", "computer",
};

constexpr std::string_view kVoices[] = {"en-us", "en", "en-gb-x-rp", "en-gb-scotland", "en-029", "en-gb-x-gbclan",
                                        "en-gb-x-gbcwmd"};
constexpr std::string_view kVariants[] = {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5",
                                          "klatt", "klatt2", "klatt3", "croak"};

}  // namespace

std::expected<void, std::string> runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::unexpected(fmt::format("cannot run {}: {}", arguments[0], std::strerror(spawned)));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(fmt::format("cannot wait for {}: {}", arguments[0], std::strerror(errno)));
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(fmt::format("{} failed (status {})", arguments[0], status));
    }
    return {};
}

SoundSynthesizer::SoundSynthesizer(std::filesystem::path scratchFolder) : scratchFolder_(std::move(scratchFolder)) {}

std::expected<std::vector<float>, std::string> SoundSynthesizer::event(std::string_view label, SeededRandom& random) {
    using Maker = Signal (*)(SeededRandom&);
    static constexpr std::pair<std::string_view, Maker> kMakers[] = {
        {"pop", pop},
        {"cluck", cluck},
        {"gulp", gulp},
        {"hiss", hiss},
        {"shush", shush},
        {"blowing_air_through_lips", blowingThroughLips},
        {"f_blowing_through_teeth", blowingThroughTeeth},
        {"zzh", zzh},
        {"hum", hum},
        {"horse_call", horseCall},
        {"rolling-rs", rollingRs},
        {"guttural", guttural},
        {"bell", bell},
        {"bell2", bell2},
        {"harmonica", harmonica},
    };
    if (label == "speech") {
        return speech(random);
    }
    for (const auto& [name, maker] : kMakers) {
        if (name == label) {
            std::vector<float> samples = toModelRate(maker(random));
            normalisePeak(samples);
            return samples;
        }
    }
    return std::unexpected(fmt::format("no generator for the sound \"{}\"", label));
}

std::vector<float> SoundSynthesizer::bed(std::string_view bed, std::size_t samples, SeededRandom& random) {
    const std::size_t count = samplesFor(static_cast<double>(samples) / kModelRate) + 64;
    std::vector<float> out = toModelRate(bed == kRoomBed ? roomBed(count, random) : silenceBed(count, random));
    out.resize(samples, 0.0F);
    double sum = 0;
    for (float value : out) {
        sum += static_cast<double>(value) * value;
    }
    const double level = out.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(out.size()));
    if (level > 0) {
        for (float& value : out) {
            value = static_cast<float>(value / level);
        }
    }
    return out;
}

std::expected<std::vector<float>, std::string> SoundSynthesizer::speech(SeededRandom& random) {
    std::string text;
    const std::size_t words = 2 + random.index(8);
    for (std::size_t i = 0; i < words; ++i) {
        text += (i == 0 ? "" : " ");
        text += kWords[random.index(std::size(kWords))];
    }
    const std::string voice = fmt::format("{}+{}", kVoices[random.index(std::size(kVoices))],
                                          kVariants[random.index(std::size(kVariants))]);
    const int speed = static_cast<int>(random.uniform(120, 230));
    const int pitch = static_cast<int>(random.uniform(15, 85));
    const std::filesystem::path file = scratchFolder_ / fmt::format("speech-{}.wav", speechCount_++);
    auto ran = runProgram({"espeak-ng", "-v", voice, "-s", std::to_string(speed), "-p", std::to_string(pitch), "-w",
                           file.string(), text});
    if (!ran) {
        return std::unexpected(ran.error());
    }
    auto wave = readWave(file);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    if (!wave) {
        return std::unexpected(wave.error());
    }
    // espeak-ng pads its output with silence: keep only what is spoken.
    auto spoken = [](float value) { return std::abs(value) > 1e-3F; };
    const auto first = std::find_if(wave->samples.begin(), wave->samples.end(), spoken);
    const auto last = std::find_if(wave->samples.rbegin(), wave->samples.rend(), spoken).base();
    if (first >= last) {
        return std::unexpected(fmt::format("espeak-ng said nothing for \"{}\"", text));
    }
    std::vector<float> samples = toModelRate(std::span<const float>(&*first, static_cast<std::size_t>(last - first)),
                                             wave->sampleRate);
    normalisePeak(samples);
    return samples;
}

void normalisePeak(std::vector<float>& samples) {
    float peak = 0;
    for (float value : samples) {
        peak = std::max(peak, std::abs(value));
    }
    if (peak > 0) {
        for (float& value : samples) {
            value /= peak;
        }
    }
}

double peakWindowRms(std::span<const float> samples) {
    double best = 0;
    for (std::size_t start = 0; start + 480 <= samples.size(); start += 240) {
        double sum = 0;
        for (std::size_t i = start; i < start + 480; ++i) {
            sum += static_cast<double>(samples[i]) * samples[i];
        }
        best = std::max(best, std::sqrt(sum / 480.0));
    }
    return best;
}

}  // namespace burlix::tools
