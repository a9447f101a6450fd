#include "tools/models/SourceFilterMouthSounds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

#include "tools/models/Filters.h"
#include "tools/models/SoundSynthesis.h"

namespace burlix::tools {

namespace {

constexpr double kRate = Biquad::kSynthesisRate;
constexpr double kPi = std::numbers::pi;

// Samples between retunings of a moving resonance (0.5 ms: formants move over tens of ms).
constexpr std::size_t kRetune = 24;

// A value moving exponentially from `start` to `target` with time constant `tau` seconds: how a
// resonance follows the opening of the mouth or of a cavity.
struct Glide {
    double start = 0, target = 0, tau = 0.01;
    double operator()(double t) const { return target + (start - target) * std::exp(-t / tau); }
    static Glide fixed(double value) { return Glide{value, value, 1}; }
};

struct Resonance {
    Glide hz, bandwidth;
    double gain = 1;  // parallel branches only
};

// A two-pole resonator that can be retuned as it runs. As a parallel branch it has zeros at DC and
// Nyquist and unit gain at its centre; as a cascade section it is all-pole with unit gain at DC,
// as the formants of a tube excited from its closed end are.
class Resonator {
public:
    void tune(double hz, double bandwidth) {
        hz = std::clamp(hz, 20.0, 0.45 * kRate);
        const double r = std::exp(-kPi * std::max(bandwidth, 5.0) / kRate);
        a1_ = -2 * r * std::cos(2 * kPi * hz / kRate);
        a2_ = r * r;
        bandGain_ = (1 - r * r) / 2;
    }
    double band(double x) { return step(x, bandGain_ * (x - x2_)); }
    double pole(double x) { return step(x, (1 + a1_ + a2_) * x); }

private:
    double step(double x, double feedForward) {
        const double y = feedForward - a1_ * y1_ - a2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        return y;
    }
    double a1_ = 0, a2_ = 0, bandGain_ = 0;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

double seconds(std::size_t sample) { return static_cast<double>(sample) / kRate; }

// Every kRetune samples, each resonator follows its glides, timed from `release` seconds in.
void retune(std::vector<Resonator>& resonators, std::span<const Resonance> resonances, std::size_t sample,
            double release) {
    if (sample % kRetune != 0) return;
    const double t = std::max(0.0, seconds(sample) - release);
    for (std::size_t k = 0; k < resonators.size(); ++k) {
        resonators[k].tune(resonances[k].hz(t), resonances[k].bandwidth(t));
    }
}

// The source through the resonances side by side, each with its own gain, plus `direct` of the
// source unshaped: how a burst or frication at a constriction excites the cavities around it.
// Glides run from `release` seconds into the signal.
std::vector<double> parallel(const std::vector<double>& source, std::span<const Resonance> resonances, double direct,
                             double release = 0) {
    std::vector<double> out(source.size());
    std::vector<Resonator> bank(resonances.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        retune(bank, resonances, i, release);
        double y = direct * source[i];
        for (std::size_t k = 0; k < bank.size(); ++k) {
            y += resonances[k].gain * bank[k].band(source[i]);
        }
        out[i] = y;
    }
    return out;
}

// The source through the resonances one after another: the whole tract excited from the glottis.
std::vector<double> cascade(std::vector<double> signal, std::span<const Resonance> resonances, double release = 0) {
    std::vector<Resonator> chain(resonances.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        retune(chain, resonances, i, release);
        for (Resonator& section : chain) {
            signal[i] = section.pole(signal[i]);
        }
    }
    return signal;
}

// Radiation from the lips: the pressure a little way off follows the rate of change of the
// outflow, a rise of 6 dB per octave.
std::vector<double> radiated(std::vector<double> flow) {
    double previous = 0;
    for (double& value : flow) {
        const double current = value;
        value = current - previous;
        previous = current;
    }
    return flow;
}

// The flow through an opening that a pressure difference drives once it is released: it rises as
// the opening widens (time constant `rise`) and falls as the pressure equalises (`decay`).
// Negative for an ingressive release, where air rushes into a rarefied cavity.
double releaseFlow(double t, double rise, double decay) {
    return t < 0 ? 0.0 : (1 - std::exp(-t / rise)) * std::exp(-t / decay);
}

// Glottal flow, Rosenberg's pulse shape: opening over 40% of the period, closing over 16%.
double glottalFlow(double phase) {
    constexpr double kOpening = 0.4, kClosing = 0.16;
    if (phase < kOpening) {
        return 0.5 * (1 - std::cos(kPi * phase / kOpening));
    }
    if (phase < kOpening + kClosing) {
        return std::cos(kPi * (phase - kOpening) / (2 * kClosing));
    }
    return 0;
}

// Voicing from `from` to `to` seconds at `f0` with a little jitter and shimmer, each pulse scaled
// by `envelope(t)`, t from `from`.
template <typename Envelope>
void addVoicing(std::vector<double>& out, double from, double to, double f0, Envelope envelope, SeededRandom& random) {
    double start = from;
    while (start < to) {
        const double period = (1 / f0) * (1 + 0.02 * random.normal());
        const double level = envelope(start - from) * (1 + 0.08 * random.normal());
        const std::size_t first = synthesisSamples(start), count = synthesisSamples(period);
        for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
            out[first + i] += level * glottalFlow(static_cast<double>(i) / static_cast<double>(count));
        }
        start += period;
    }
}

// The signal scaled so that its loudest sample, of what survives the move to 16 kHz, is `peak`:
// parts are mixed by the levels they will have, not by the height of spikes that the
// resampler will take away.
std::vector<double> scaledTo(std::vector<double> signal, double peak) {
    double loudest = 0;
    for (double value : filtered(signal, {Biquad::lowPass(7000, 0.7), Biquad::lowPass(7000, 0.7)})) {
        loudest = std::max(loudest, std::abs(value));
    }
    if (loudest > 0) {
        for (double& value : signal) {
            value *= peak / loudest;
        }
    }
    return signal;
}

// Adds `part` into `out` from sample `offset`, growing `out` as needed.
void mixIn(std::vector<double>& out, const std::vector<double>& part, std::size_t offset = 0) {
    out.resize(std::max(out.size(), offset + part.size()), 0.0);
    for (std::size_t i = 0; i < part.size(); ++i) {
        out[offset + i] += part[i];
    }
}

// Saliva: bubbles bursting and wet surfaces unsticking at the lips or tongue, each a tick of a few
// hundred microseconds of high noise, spread over `span` seconds from `from`.
std::vector<double> wetTicks(std::size_t count, double from, double span, double level, SeededRandom& random) {
    std::vector<double> out(synthesisSamples(from + span + 0.002), 0.0);
    for (std::size_t k = 0; k < count; ++k) {
        const double length = random.uniform(0.0001, 0.0006);
        std::vector<double> tick = whiteNoise(synthesisSamples(length) + 1, random);
        for (std::size_t i = 0; i < tick.size(); ++i) {
            tick[i] *= std::exp(-seconds(i) / (length / 3));
        }
        tick = filtered(std::move(tick), {Biquad::bandPass(random.uniform(2000, 7000), random.uniform(1, 3))});
        mixIn(out, scaledTo(tick, level * random.uniform(0.3, 1.0)), synthesisSamples(from + random.uniform(0, span)));
    }
    return out;
}

// Turbulence at a narrow opening: noise that swells as the opening widens and dies as the
// pressure behind it is spent.
std::vector<double> frication(double rise, double decay, SeededRandom& random) {
    std::vector<double> noise = whiteNoise(synthesisSamples(rise * 3 + decay * 6), random);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] *= releaseFlow(seconds(i), rise, decay);
    }
    return noise;
}

// Adult vowel formants (the vowel the mouth opens into after a pop), for a tract of average
// length; the person's tract length scales them.
constexpr std::array<std::array<double, 5>, 4> kVowels = {{
    {730, 1090, 2440, 3400, 4500},  // a
    {570, 840, 2410, 3300, 4500},   // o
    {300, 870, 2240, 3300, 4500},   // u
    {270, 2290, 3010, 3500, 4500},  // i
}};
constexpr std::array<double, 5> kVowelBandwidths = {80, 100, 140, 200, 280};

// Who makes the sound: tract length (resonances ×0.8 for a large adult to ×1.3 for a child),
// the vowel their mouth opens into, their pitch, how bright their take sounds.
struct Person {
    double scale = 1;
    std::array<double, 5> vowel{};
    double f0 = 120;

    static Person draw(SeededRandom& random) {
        Person person;
        person.scale = random.uniform(0.8, 1.3);
        const auto& vowel = kVowels[random.index(kVowels.size())];
        for (std::size_t k = 0; k < vowel.size(); ++k) {
            person.vowel[k] = vowel[k] * person.scale * random.uniform(0.93, 1.07);
        }
        // Short tracts go with small larynges: pitch rises roughly with the square of the scale.
        person.f0 = 100 * std::pow(person.scale / 0.85, 2) * random.uniform(0.85, 1.2);
        return person;
    }
};

// The tract opening from a lip closure into the person's vowel: every formant starts low (closing
// the far end of a tube lowers all its resonances, F1 most) and wide (the parting lips lose
// energy), and moves to the vowel, the lower formants fastest as the jaw drops. `rounding`
// below 1 lowers all formants as protruded lips lengthen the tract.
std::vector<Resonance> labialOpening(const Person& person, double tau, double rounding, SeededRandom& random) {
    constexpr std::array<double, 5> kLowest = {0.3, 0.7, 0.86, 0.94, 0.98};
    constexpr std::array<double, 5> kHighest = {0.45, 0.85, 0.95, 0.99, 1.0};
    std::vector<Resonance> formants;
    for (std::size_t k = 0; k < person.vowel.size(); ++k) {
        const double target = person.vowel[k] * rounding;
        const double bandwidth = kVowelBandwidths[k] * std::sqrt(person.scale);
        formants.push_back(Resonance{
            Glide{target * random.uniform(kLowest[k], kHighest[k]), target, tau * (1 + 0.4 * static_cast<double>(k))},
            Glide{bandwidth * random.uniform(2, 3.5), bandwidth, tau}, 1});
    }
    return formants;
}

// Pressure built behind the lips and let go: the flow step of the release (a thump through the
// lips' radiation) with turbulence at the parting lips riding on it, loudest while the flow is.
std::vector<double> lipBurst(double strength, double rise, double decay, double noiseShare, SeededRandom& random) {
    const std::size_t count = synthesisSamples(decay * 7 + rise * 3);
    std::vector<double> noise = filtered(whiteNoise(count, random), {Biquad::highPass(600, 0.7)});
    // Noise in units of the flow's steepest rise per sample, so that `noiseShare` weighs the hiss
    // against the thump whatever the release time.
    const double slope = strength / (rise * kRate);
    std::vector<double> source(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double flow = strength * releaseFlow(seconds(i), rise, decay);
        source[i] = flow + noiseShare * slope * std::sqrt(flow / strength) * noise[i];
    }
    return source;
}

// Plain voiceless "p": lips pressed, pressure behind, a sudden release and no breath after it.
// The burst excites the tract, whose formants rise towards the vowel as the lips part.
std::vector<double> voicelessLipRelease(const Person& person, SeededRandom& random) {
    const double strength = random.uniform(0.4, 1.0);
    // Lips are heavy and part in about a millisecond (a tongue tip is faster); pressed harder they
    // let go a little faster.
    const double rise = random.uniform(0.00025, 0.001) / std::sqrt(strength);
    const double decay = random.uniform(0.003, 0.012);
    const std::vector<double> source = lipBurst(strength, rise, decay, random.uniform(0.15, 0.6) * strength, random);
    std::vector<Resonance> tract = labialOpening(person, random.uniform(0.005, 0.015), 1.0, random);
    for (std::size_t k = 0; k < tract.size(); ++k) {
        tract[k].gain = std::pow(random.uniform(0.4, 0.8), static_cast<double>(k));  // labial bursts fall with frequency
    }
    return radiated(parallel(source, tract, random.uniform(0.3, 1.0)));
}

// Aspirated "p": the burst, then 10-60 ms of breath through the open glottis while the mouth
// opens into the vowel (its F1 damped by the open glottis), sometimes voicing as the folds close.
std::vector<double> aspiratedLipRelease(const Person& person, SeededRandom& random) {
    const double strength = random.uniform(0.5, 1.0);
    const double rise = random.uniform(0.00025, 0.0008) / std::sqrt(strength);
    const double decay = random.uniform(0.002, 0.006);
    std::vector<Resonance> tract = labialOpening(person, random.uniform(0.008, 0.02), 1.0, random);
    for (std::size_t k = 0; k < tract.size(); ++k) {
        tract[k].gain = std::pow(random.uniform(0.5, 0.9), static_cast<double>(k));
    }
    std::vector<double> out =
        scaledTo(radiated(parallel(lipBurst(strength, rise, decay, random.uniform(0.1, 0.35), random), tract, 0.6)), 1.0);

    const double breathFrom = random.uniform(0.001, 0.004), breathLength = random.uniform(0.01, 0.06);
    const double breathRise = random.uniform(0.002, 0.006), breathFall = breathLength * random.uniform(0.15, 0.3);
    std::vector<double> breath = whiteNoise(synthesisSamples(breathLength + 3 * breathFall), random);
    for (std::size_t i = 0; i < breath.size(); ++i) {
        const double t = seconds(i);
        const double envelope = (1 - std::exp(-t / breathRise)) * (t < breathLength ? 1.0 : std::exp(-(t - breathLength) / breathFall));
        breath[i] *= envelope;
    }
    std::vector<Resonance> aspirated = tract;
    aspirated[0].bandwidth = Glide{random.uniform(300, 500), random.uniform(200, 350), breathLength};
    breath = radiated(cascade(std::move(breath), aspirated, -breathFrom));
    mixIn(out, scaledTo(std::move(breath), random.uniform(0.15, 0.4)), synthesisSamples(breathFrom));

    if (random.chance(0.5)) {
        const double voiceFrom = breathFrom + breathLength, voiceLength = random.uniform(0.01, 0.03);
        std::vector<double> voice(synthesisSamples(voiceFrom + voiceLength * 3), 0.0);
        addVoicing(voice, voiceFrom, voiceFrom + voiceLength * 2, person.f0,
                   [&](double t) { return std::min(1.0, t / 0.005) * std::exp(-t / voiceLength); }, random);
        voice = radiated(cascade(std::move(voice), tract));
        mixIn(out, scaledTo(std::move(voice), random.uniform(0.15, 0.4)));
    }
    return out;
}

// Voiced "b": the folds vibrate against the closed lips (a voice bar, heard only as a low murmur
// through the walls of the cheeks and throat), a weaker burst, and a few voiced periods with
// the formants rising out of the closure.
std::vector<double> voicedLipRelease(const Person& person, SeededRandom& random) {
    const double barLength = random.chance(0.7) ? random.uniform(0.01, 0.04) : 0.0;
    const double afterLength = random.uniform(0.008, 0.025);
    std::vector<double> out(synthesisSamples(barLength + afterLength * 3 + 0.01), 0.0);
    if (barLength > 0) {
        std::vector<double> bar(synthesisSamples(barLength), 0.0);
        addVoicing(bar, 0, barLength, person.f0 * random.uniform(0.95, 1.05),
                   [&](double t) { return std::min(1.0, 0.3 + t / 0.008); }, random);
        const Resonance murmur{Glide::fixed(random.uniform(150, 280) * std::sqrt(person.scale)), Glide::fixed(random.uniform(60, 120)), 1};
        bar = filtered(radiated(cascade(std::move(bar), std::span(&murmur, 1))), {Biquad::lowPass(random.uniform(350, 600), 0.7)});
        mixIn(out, scaledTo(std::move(bar), random.uniform(0.08, 0.3)));
    }
    const std::size_t release = synthesisSamples(barLength);
    const double strength = random.uniform(0.2, 0.6);
    std::vector<Resonance> tract = labialOpening(person, random.uniform(0.006, 0.02), 1.0, random);
    for (std::size_t k = 0; k < tract.size(); ++k) {
        tract[k].gain = std::pow(random.uniform(0.4, 0.8), static_cast<double>(k));
    }
    const std::vector<double> burst =
        lipBurst(strength, random.uniform(0.0002, 0.0006), random.uniform(0.001, 0.004), random.uniform(0.02, 0.1), random);
    mixIn(out, scaledTo(radiated(parallel(burst, tract, 0.5)), 1.0), release);

    std::vector<double> voice(out.size(), 0.0);
    addVoicing(voice, seconds(release), seconds(release) + afterLength * 2, person.f0,
               [&](double t) { return std::exp(-t / afterLength); }, random);
    voice = radiated(cascade(std::move(voice), tract, seconds(release)));
    mixIn(out, scaledTo(std::move(voice), random.uniform(0.2, 0.6)));
    return out;
}

// Wet lip smack: the lips come apart where they stick, in several micro-releases within a few
// milliseconds, with little pressure behind them, and saliva crackling as they part.
std::vector<double> wetLipSmack(const Person& person, SeededRandom& random) {
    const double span = random.uniform(0.002, 0.01);
    const std::size_t releases = 2 + random.index(5);
    const double sign = random.chance(0.6) ? 1.0 : -1.0;  // pushed apart or sucked apart
    std::vector<double> source(synthesisSamples(span + 0.02), 0.0);
    std::vector<double> noise = filtered(whiteNoise(source.size(), random), {Biquad::highPass(1000, 0.7)});
    // As in lipBurst, the hiss of each release is weighed against its flow's steepest rise.
    for (std::size_t r = 0; r < releases; ++r) {
        const double start = r == 0 ? 0.0 : random.uniform(0, span);
        const double level = sign * random.logUniform(0.3, 1.0);
        const double rise = random.uniform(0.00003, 0.00015), decay = random.uniform(0.0003, 0.0015);
        const double noiseShare = random.uniform(0.03, 0.15) / (rise * kRate);
        for (std::size_t i = synthesisSamples(start); i < source.size(); ++i) {
            const double flow = level * releaseFlow(seconds(i) - start, rise, decay);
            source[i] += flow * (1 + noiseShare * noise[i]);
        }
    }
    // The lips hardly open: the tract behind them stays near its closed shape for a while.
    std::vector<Resonance> tract = labialOpening(person, random.uniform(0.02, 0.04), 1.0, random);
    for (std::size_t k = 0; k < tract.size(); ++k) {
        tract[k].gain = 0.5 * std::pow(random.uniform(0.5, 0.9), static_cast<double>(k));
    }
    std::vector<double> out = scaledTo(radiated(parallel(source, tract, random.uniform(0.6, 1.0))), 1.0);
    // Once unstuck the lips open wide: the air moved by the opening is a slow, low push.
    std::vector<double> opening(synthesisSamples(span + 0.03), 0.0);
    const double openRise = random.uniform(0.001, 0.003), openDecay = random.uniform(0.003, 0.008);
    for (std::size_t i = synthesisSamples(span); i < opening.size(); ++i) {
        opening[i] = sign * releaseFlow(seconds(i) - span, openRise, openDecay);
    }
    mixIn(out, scaledTo(radiated(parallel(opening, tract, 0.3)), random.uniform(0.2, 0.6)));
    mixIn(out, wetTicks(1 + random.index(6), 0, span + random.uniform(0.002, 0.012), random.uniform(0.1, 0.5), random));
    return out;
}

// Cheek pop: a finger (or the tongue) pulled out of a puffed, sealed mouth. The mouth is a
// Helmholtz resonator whose neck is the opening: as the opening widens its note rises, then it
// rings out at 200-800 Hz; a weaker higher mode of the cavity and the slip of the finger off wet
// lips ride on it. A finger lets out compressed air; a tongue pulled off the cheek lets air in.
std::vector<double> cheekPop(const Person& person, SeededRandom& random) {
    const double note = std::clamp(random.logUniform(200, 800) * std::sqrt(person.scale), 200.0, 850.0);
    const double tau = random.uniform(0.002, 0.008);
    const double bandwidth = random.uniform(15, 60);
    const double sign = random.chance(0.65) ? 1.0 : -1.0;
    const std::size_t count = synthesisSamples(5 / (kPi * bandwidth) + 0.01);
    std::vector<double> flow(count);
    const double rise = random.uniform(0.0002, 0.001), decay = random.uniform(0.001, 0.003);
    for (std::size_t i = 0; i < count; ++i) {
        flow[i] = sign * releaseFlow(seconds(i), rise, decay);
    }
    const std::array<Resonance, 2> cavity = {{
        {Glide{note * random.uniform(0.4, 0.8), note, tau}, Glide{bandwidth * 2, bandwidth, tau}, 1},
        {Glide::fixed(note * random.uniform(2.2, 3.5)), Glide::fixed(random.uniform(150, 400)), random.uniform(0.1, 0.4)},
    }};
    std::vector<double> out = scaledTo(radiated(parallel(flow, cavity, random.uniform(0.02, 0.15))), 1.0);
    if (random.chance(0.7)) {
        mixIn(out, wetTicks(1 + random.index(3), 0, random.uniform(0.001, 0.004), random.uniform(0.05, 0.25), random));
    }
    return out;
}

// Puckered kiss pop: lips rounded and pushed forward, pressed, then pulled apart, most often
// with a little suction behind them (a kiss), sometimes with a little pressure. The whole mouth
// behind the protruded lips is the cavity, its neck the small lip opening, so it rings low
// (0.5-1.2 kHz) and rises as the lips part; soft lips part more slowly than a tongue tip, so the
// transient is duller than a click's; the neck stays narrow for some ms, so the ring lasts. The long
// rounded tract colours it with low formants.
std::vector<double> kissPop(const Person& person, SeededRandom& random) {
    const double note = random.logUniform(500, 1200) * std::sqrt(person.scale);
    const double rise = random.uniform(0.0002, 0.0008), decay = random.uniform(0.001, 0.004);
    const double sign = random.chance(0.7) ? -1.0 : 1.0;
    const std::size_t count = synthesisSamples(0.03);
    std::vector<double> flow(count);
    for (std::size_t i = 0; i < count; ++i) {
        flow[i] = sign * releaseFlow(seconds(i), rise, decay);
    }
    const std::array<Resonance, 1> space = {{
        {Glide{note * random.uniform(0.5, 0.8), note, random.uniform(0.001, 0.004)}, Glide{200, random.uniform(30, 100), 0.004}, 1},
    }};
    std::vector<double> out = scaledTo(radiated(parallel(flow, space, random.uniform(0.1, 0.3))), 1.0);

    Person rounded = person;
    rounded.vowel = kVowels[2];  // the lips are rounded whatever comes next
    for (double& formant : rounded.vowel) {
        formant *= person.scale;
    }
    std::vector<Resonance> tract = labialOpening(rounded, random.uniform(0.005, 0.015), random.uniform(0.82, 0.95), random);
    for (std::size_t k = 0; k < tract.size(); ++k) {
        tract[k].gain = std::pow(random.uniform(0.3, 0.6), static_cast<double>(k));
    }
    mixIn(out, scaledTo(radiated(parallel(flow, tract, 0.0)), random.uniform(0.4, 0.9)));
    // Air through the still narrow lips hisses while it flows: only until the pressures meet.
    const std::array<Resonance, 1> lips = {{{Glide::fixed(note * random.uniform(1.5, 3)), Glide::fixed(1200), 1}}};
    mixIn(out, scaledTo(parallel(frication(rise, decay, random), lips, 0.05), random.uniform(0.1, 0.3)));
    if (random.chance(0.5)) {
        mixIn(out, wetTicks(1 + random.index(3), 0.001, random.uniform(0.002, 0.008), random.uniform(0.1, 0.3), random));
    }
    return out;
}

// A click: the tongue seals a pocket of air between its back (against the soft palate) and a
// front closure, lowers its middle to rarefy it, and lets the front go. Air rushes in (the flow
// is negative) and the pocket rings at resonances that rise as its opening widens.
struct ClickTake {
    double cavity = 1;    // the pocket's size: resonances scale inversely
    double strength = 1;  // how far the pressure was lowered: a sharper, stronger release
    double wetness = 0;   // 0 dry … 1 wet
};

std::vector<double> inrush(double rise, double decay, double length) {
    std::vector<double> flow(synthesisSamples(length));
    for (std::size_t i = 0; i < flow.size(); ++i) {
        flow[i] = -releaseFlow(seconds(i), rise, decay);
    }
    return flow;
}


// Dental "tsk": the tongue tip peels off the back of the teeth slowly, so the release is an
// affricate: frication through the narrow gap, high (3-7 kHz), with only a soft transient.
// Sometimes the tip lets go in two places, a few ms apart.
std::vector<double> dentalClick(const ClickTake& take, SeededRandom& random) {
    const double rise = random.uniform(0.0005, 0.002), decay = random.uniform(0.003, 0.01);
    const std::array<Resonance, 2> gap = {{
        {Glide{random.uniform(3000, 4500) * take.cavity * 0.8, random.uniform(3000, 4500) * take.cavity, 0.003},
         Glide::fixed(random.uniform(600, 1200)), 1},
        {Glide::fixed(std::min(7500.0, random.uniform(5000, 7000) * take.cavity)), Glide::fixed(random.uniform(800, 1500)),
         random.uniform(0.4, 1.0)},
    }};
    std::vector<double> out = scaledTo(filtered(parallel(frication(rise, decay, random), gap, 0.15), {Biquad::highPass(2000, 0.7)}), 1.0);
    const std::vector<double> transient = inrush(random.uniform(0.0003, 0.001) / take.strength, random.uniform(0.0005, 0.002), 0.01);
    mixIn(out, scaledTo(radiated(parallel(transient, std::span(gap.data(), 1), 0.0)), random.uniform(0.2, 0.5)));
    if (random.chance(0.3)) {
        std::vector<double> second = parallel(frication(rise, decay * 0.6, random), gap, 0.15);
        mixIn(out, scaledTo(filtered(std::move(second), {Biquad::highPass(2000, 0.7)}), random.uniform(0.3, 0.8)),
              synthesisSamples(random.uniform(0.003, 0.008)));
    }
    return out;
}

// Alveolar click: the tip leaves the ridge abruptly. A sharp inrush rings the small front pocket
// at 2-4 kHz, the larger pocket behind weakly lower down, with a few ms of noise at the opening.
std::vector<double> alveolarClick(const ClickTake& take, SeededRandom& random) {
    const double note = random.uniform(2000, 4000) * take.cavity;
    const std::array<Resonance, 2> pocket = {{
        {Glide{note * 0.7, note, random.uniform(0.0005, 0.002)}, Glide::fixed(random.uniform(120, 300)), 1},
        {Glide::fixed(random.uniform(1000, 1600) * take.cavity), Glide::fixed(random.uniform(200, 400)), random.uniform(0.2, 0.5)},
    }};
    const std::vector<double> flow =
        inrush(random.uniform(0.00005, 0.0002) / take.strength, random.uniform(0.0005, 0.0015), 0.02);
    std::vector<double> out = scaledTo(radiated(parallel(flow, pocket, 0.05)), 1.0);
    mixIn(out, scaledTo(parallel(frication(0.0002, random.uniform(0.002, 0.006), random), pocket, 0.1),
                        random.uniform(0.15, 0.35)));
    return out;
}

// Palatal/postalveolar "clop": the tongue body comes down off the hard palate all at once. The
// larger pocket gives a lower, sharper ring (1-2.5 kHz) with hardly any noise. Often the tongue
// then slaps the floor of the mouth 10-30 ms later: a dull low thud.
std::vector<double> palatalClick(const ClickTake& take, SeededRandom& random) {
    const double note = std::clamp(random.uniform(1000, 2500) * take.cavity, 1000.0, 2500.0);
    const std::array<Resonance, 2> pocket = {{
        {Glide{note * 0.75, note, random.uniform(0.0005, 0.0015)}, Glide::fixed(random.uniform(80, 200)), 1},
        {Glide::fixed(note * random.uniform(1.8, 2.4)), Glide::fixed(random.uniform(300, 600)), random.uniform(0.1, 0.4)},
    }};
    const std::vector<double> flow =
        inrush(random.uniform(0.00003, 0.0001) / take.strength, random.uniform(0.0003, 0.001), 0.025);
    std::vector<double> out = scaledTo(radiated(parallel(flow, pocket, 0.03)), 1.0);
    if (random.chance(0.5)) {
        const std::array<Resonance, 1> floor = {{
            {Glide::fixed(random.uniform(100, 300)), Glide::fixed(random.uniform(60, 150)), 1},
        }};
        std::vector<double> impact(synthesisSamples(0.04), 0.0);
        for (std::size_t i = 0; i < impact.size(); ++i) {
            impact[i] = releaseFlow(seconds(i), 0.0003, 0.001);
        }
        std::vector<double> thud = parallel(impact, floor, 0.2);
        thud = filtered(radiated(std::move(thud)), {Biquad::lowPass(1500, 0.7)});
        mixIn(out, scaledTo(std::move(thud), random.uniform(0.2, 0.6)), synthesisSamples(random.uniform(0.01, 0.03)));
    }
    return out;
}

// Lateral "giddy-up": the tongue keeps its tip on the ridge and lets one side go, unevenly, in a
// few steps. The side channel is narrow and long, so the release is noisy and slower (20-40 ms),
// coloured at 1.5-4.5 kHz, with a weak low ring of the cheek cavity beside it.
std::vector<double> lateralClick(const ClickTake& take, SeededRandom& random) {
    const std::array<Resonance, 3> channel = {{
        {Glide{random.uniform(1200, 2000) * take.cavity, random.uniform(1500, 2500) * take.cavity, 0.005},
         Glide::fixed(random.uniform(400, 900)), 1},
        {Glide::fixed(random.uniform(3000, 4500) * take.cavity), Glide::fixed(random.uniform(500, 1000)), random.uniform(0.4, 1.0)},
        {Glide::fixed(random.uniform(600, 1000)), Glide::fixed(random.uniform(150, 300)), random.uniform(0.1, 0.3)},
    }};
    const double span = random.uniform(0.003, 0.012);
    const std::size_t steps = 2 + random.index(3);
    std::vector<double> flow(synthesisSamples(span + 0.01), 0.0);
    for (std::size_t s = 0; s < steps; ++s) {
        const double start = s == 0 ? 0.0 : random.uniform(0, span);
        const double level = random.uniform(0.3, 1.0);
        for (std::size_t i = synthesisSamples(start); i < flow.size(); ++i) {
            flow[i] -= level * releaseFlow(seconds(i) - start, random.uniform(0.0001, 0.0004) / take.strength, 0.0008);
        }
    }
    std::vector<double> out = scaledTo(radiated(parallel(flow, channel, 0.05)), 1.0);
    std::vector<double> hiss = parallel(frication(random.uniform(0.002, 0.005), random.uniform(0.006, 0.015), random), channel, 0.1);
    mixIn(out, scaledTo(filtered(std::move(hiss), {Biquad::highPass(800, 0.7)}), random.uniform(0.4, 0.9)));
    return out;
}

// How bright the take sounds (the microphone's side, the person's closeness): above about
// 2.5 kHz the sound is turned down or up by `amount`.
std::vector<double> brightened(std::vector<double> signal, double amount) {
    const std::vector<double> low = filtered(signal, {Biquad::lowPass(2500, 0.7)});
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] = low[i] + amount * (signal[i] - low[i]);
    }
    return signal;
}

// 48 kHz to 16 kHz, started at the first audible sample, cut after the last one above -70 dB,
// loudest sample at ±1.
std::vector<float> finished(const std::vector<double>& signal) {
    const std::vector<float> narrow(signal.begin(), signal.end());
    std::vector<float> out = toModelRate(narrow, kRate);
    float loudest = 0;
    for (float value : out) {
        loudest = std::max(loudest, std::abs(value));
    }
    if (loudest <= 0) {
        return {};
    }
    const auto audible = [&](float threshold) { return [=](float value) { return std::abs(value) > threshold * loudest; }; };
    const auto first = std::find_if(out.begin(), out.end(), audible(1e-3F));
    const auto last = std::find_if(out.rbegin(), out.rend(), audible(3e-4F)).base();
    out = std::vector<float>(first, std::max(first, last));
    normalisePeak(out);
    return out;
}

}  // namespace

std::vector<float> sourceFilterMouthSound(std::string_view label, SeededRandom& random) {
    if (label == "pop") {
        const Person person = Person::draw(random);
        std::vector<double> sound;
        switch (random.index(6)) {
            case 0: sound = voicelessLipRelease(person, random); break;
            case 1: sound = aspiratedLipRelease(person, random); break;
            case 2: sound = voicedLipRelease(person, random); break;
            case 3: sound = wetLipSmack(person, random); break;
            case 4: sound = cheekPop(person, random); break;
            default: sound = kissPop(person, random); break;
        }
        return finished(brightened(std::move(sound), random.logUniform(0.5, 2.0)));
    }
    if (label == "cluck") {
        const ClickTake take{random.uniform(0.8, 1.25), random.uniform(0.5, 1.5), random.unit()};
        std::vector<double> sound;
        switch (random.index(4)) {
            case 0: sound = dentalClick(take, random); break;
            case 1: sound = alveolarClick(take, random); break;
            case 2: sound = palatalClick(take, random); break;
            default: sound = lateralClick(take, random); break;
        }
        if (random.chance(take.wetness)) {
            mixIn(sound, wetTicks(1 + random.index(4), 0, random.uniform(0.002, 0.015), 0.3 * take.wetness, random));
        }
        return finished(brightened(std::move(sound), random.logUniform(0.6, 1.7)));
    }
    return {};
}

}  // namespace burlix::tools
