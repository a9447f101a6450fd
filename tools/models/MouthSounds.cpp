#include "tools/models/MouthSounds.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tools/models/Filters.h"
#include "tools/models/SoundSynthesis.h"

namespace burlix::tools {

namespace {

constexpr double kRate = Biquad::kSynthesisRate;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

using Signal = std::vector<double>;

std::size_t samplesFor(double seconds) { return synthesisSamples(seconds); }

// Adds a decaying sinusoid (a struck resonance) at `at` seconds: frequency gliding from `hz` by
// the factor `glide` over its decay, rising over `attack` seconds.
void addRing(Signal& out, double at, double hz, double decay, double gain, double glide, double attack,
             SeededRandom& random) {
    const std::size_t from = samplesFor(at);
    double phase = random.uniform(0, kTwoPi);
    for (std::size_t i = from; i < out.size(); ++i) {
        const double t = static_cast<double>(i - from) / kRate;
        const double shape = std::exp(-t / decay);
        if (shape < 1e-4) {
            break;
        }
        phase += kTwoPi * hz * std::pow(glide, std::min(1.0, t / (3 * decay))) / kRate;
        out[i] += gain * shape * std::min(1.0, t / attack) * std::sin(phase);
    }
}

// Adds noise shaped by the sections, decaying from `at` with `decay`.
void addBurst(Signal& out, double at, double decay, double gain, std::initializer_list<Biquad> colour,
              SeededRandom& random) {
    const std::size_t from = samplesFor(at);
    if (from >= out.size()) {
        return;
    }
    Signal burst = filtered(whiteNoise(out.size() - from, random), colour);
    for (std::size_t i = 0; i < burst.size(); ++i) {
        out[from + i] += gain * burst[i] * std::exp(-static_cast<double>(i) / kRate / decay);
    }
}

// A radiated pressure release: the derivative of a fast rise and a slower fall, a sharp spike and
// a broad negative lobe (what lips radiate when held air escapes).
void addRelease(Signal& out, double at, double rise, double fall, double gain) {
    const std::size_t from = samplesFor(at);
    double previous = 0;
    for (std::size_t i = from; i < out.size(); ++i) {
        const double t = static_cast<double>(i - from) / kRate;
        const double pressure = (1 - std::exp(-t / rise)) * std::exp(-t / fall);
        if (t > 10 * fall) {
            break;
        }
        out[i] += gain * (pressure - previous) * rise * kRate;
        previous = pressure;
    }
}

// --- pops ---

// Lips part and the air held behind them escapes: a pressure release through the closed tract's
// low resonances.
Signal lipRelease(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.04, 0.09)), 0.0);
    addRelease(out, 0, random.uniform(0.0002, 0.0008), random.uniform(0.002, 0.008), 1.0);
    out = filtered(std::move(out), {Biquad::peak(random.uniform(150, 400), 1.5, random.uniform(3, 12)),
                                    Biquad::peak(random.uniform(600, 1300), 1.0, random.uniform(0, 8)),
                                    Biquad::lowPass(random.uniform(2500, 7000), 0.707)});
    addBurst(out, 0, random.uniform(0.0008, 0.004), random.uniform(0.05, 0.3),
             {Biquad::bandPass(random.uniform(800, 3000), 0.8)}, random);
    return out;
}

// A finger pulled from the cheek or a cork-like pop: the mouth cavity rings as a Helmholtz
// resonator, its pitch rising as the opening widens.
Signal cheekPop(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.05, 0.12)), 0.0);
    const double hz = random.uniform(280, 1100);
    addRing(out, 0, hz, random.uniform(0.004, 0.02), 1.0, random.uniform(1.0, 1.6), random.uniform(0.0002, 0.001),
            random);
    addRing(out, 0, hz * random.uniform(1.9, 2.3), random.uniform(0.002, 0.008), random.uniform(0.05, 0.3), 1.2,
            0.0003, random);
    addRelease(out, 0, 0.0003, random.uniform(0.001, 0.004), random.uniform(0.1, 0.6));
    return out;
}

// Wet lips sticking and letting go in two to four quick snaps, with a soft thump under them.
Signal lipSmack(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.03, 0.07)), 0.0);
    const std::size_t snaps = 2 + random.index(3);
    double at = 0;
    for (std::size_t s = 0; s < snaps; ++s) {
        addBurst(out, at, random.uniform(0.0003, 0.0015), random.uniform(0.4, 1.0) / (1.0 + 0.5 * static_cast<double>(s)),
                 {Biquad::highPass(random.uniform(100, 900), 0.707), Biquad::lowPass(random.uniform(2000, 7500), 0.707)},
                 random);
        at += random.uniform(0.0008, 0.005);
    }
    addRing(out, 0, random.uniform(120, 350), random.uniform(0.004, 0.012), random.uniform(0.2, 0.8), 1.0, 0.0008, random);
    return out;
}

// A forceful pop with a puff: wind on a close microphone (a very low thump), the burst, and
// breath that trails after it.
Signal puff(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.12, 0.3)), 0.0);
    addRelease(out, 0, random.uniform(0.0003, 0.001), random.uniform(0.003, 0.01), 0.7);
    addRing(out, 0, random.uniform(35, 140), random.uniform(0.008, 0.03), random.uniform(0.3, 1.5), 0.8, 0.002, random);
    // The breath after it: from a brief puff to a long, breathy release.
    addBurst(out, 0.0005, random.logUniform(0.01, 0.12), random.uniform(0.05, 0.6),
             {Biquad::bandPass(random.uniform(600, 3000), 0.6), Biquad::highPass(random.uniform(150, 500), 0.707)},
             random);
    return out;
}

// The plain one: a low decaying thump and a broadband burst.
Signal thumpAndBurst(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.04, 0.08)), 0.0);
    addRing(out, 0, random.uniform(100, 450), random.uniform(0.003, 0.014), random.uniform(0.2, 1.0), 1.0,
            random.uniform(0.0002, 0.001), random);
    addBurst(out, 0, random.uniform(0.0006, 0.005), random.uniform(0.15, 0.4),
             {Biquad::lowPass(random.uniform(1500, 7000), 0.707)}, random);
    return out;
}

// --- clucks (tongue clicks) ---

// The tongue body leaves the hard palate: a small front cavity rings high and briefly.
Signal palatal(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.03, 0.07)), 0.0);
    const double hz = random.uniform(1600, 3800);
    addRing(out, 0, hz, random.uniform(0.0015, 0.006), 1.0, random.uniform(0.9, 1.1), 0.0002, random);
    addRing(out, 0, hz * random.uniform(0.45, 0.7), random.uniform(0.002, 0.007), random.uniform(0.1, 0.6), 1.0, 0.0003,
            random);
    addBurst(out, 0, random.uniform(0.0003, 0.0015), random.uniform(0.1, 0.5), {Biquad::highPass(1500, 0.707)}, random);
    return out;
}

// "Tsk": the tongue tip leaves the ridge behind the teeth; mostly a short, bright burst.
Signal alveolar(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.02, 0.05)), 0.0);
    addBurst(out, 0, random.uniform(0.001, 0.005), 1.0,
             {Biquad::highPass(random.uniform(2000, 4000), 0.707), Biquad::peak(random.uniform(3000, 6000), 2, 6)}, random);
    addRing(out, 0, random.uniform(2500, 5000), random.uniform(0.001, 0.003), random.uniform(0.2, 0.7), 1.0, 0.0002,
            random);
    return out;
}

// The hollow "clop": a large cavity behind the tongue rings in the middle; the tongue then slaps
// the floor of the mouth a little later.
Signal clop(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.04, 0.09)), 0.0);
    addRing(out, 0, random.uniform(800, 2000), random.uniform(0.003, 0.012), 1.0, random.uniform(0.85, 1.05), 0.0002,
            random);
    addRing(out, 0, random.uniform(1800, 3200), random.uniform(0.0015, 0.005), random.uniform(0.1, 0.5), 1.0, 0.0002,
            random);
    addBurst(out, 0, random.uniform(0.0003, 0.001), random.uniform(0.1, 0.4), {Biquad::highPass(1200, 0.707)}, random);
    if (random.chance(0.7)) {
        addRing(out, random.uniform(0.006, 0.02), random.uniform(150, 450), random.uniform(0.004, 0.012),
                random.uniform(0.1, 0.45), 1.0, 0.001, random);
    }
    return out;
}

// The horse-rider's click: air drawn in at the side of the tongue, noisy and fluttering.
Signal lateral(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.04, 0.09)), 0.0);
    const std::size_t releases = 1 + random.index(3);
    double at = 0;
    for (std::size_t r = 0; r < releases; ++r) {
        addBurst(out, at, random.uniform(0.002, 0.008), random.uniform(0.5, 1.0),
                 {Biquad::bandPass(random.uniform(1300, 3500), random.uniform(1, 3)), Biquad::highPass(700, 0.707)}, random);
        at += random.uniform(0.002, 0.008);
    }
    addRing(out, 0, random.uniform(1200, 2600), random.uniform(0.002, 0.006), random.uniform(0.2, 0.6), 1.0, 0.0003,
            random);
    return out;
}

// "Tut": the tongue tip leaves the teeth slowly; a softer, longer, hissing release.
Signal dental(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.04, 0.08)), 0.0);
    addBurst(out, 0, random.uniform(0.004, 0.015), 1.0,
             {Biquad::highPass(random.uniform(2500, 4500), 0.707), Biquad::lowPass(7500, 0.707)}, random);
    addRing(out, 0, random.uniform(1500, 3000), random.uniform(0.001, 0.004), random.uniform(0.2, 0.6), 1.0, 0.0002,
            random);
    return out;
}

// The plain one: one to three resonances over a bright snap.
Signal resonantClick(SeededRandom& random) {
    Signal out(samplesFor(0.07), 0.0);
    const std::size_t resonances = 1 + random.index(3);
    for (std::size_t r = 0; r < resonances; ++r) {
        addRing(out, 0, random.uniform(700, 3400), random.uniform(0.002, 0.010), random.uniform(0.4, 1.0), 1.0, 0.0002,
                random);
    }
    addBurst(out, 0, random.uniform(0.0003, 0.0012), random.uniform(0.1, 0.5),
             {Biquad::highPass(random.uniform(1500, 3000), 0.707)}, random);
    return out;
}

// --- desk sounds ---

// A plastic switch: a short bright tick with the case ringing under it.
void addSwitchTick(Signal& out, double at, double gain, SeededRandom& random) {
    addBurst(out, at, random.uniform(0.0003, 0.0015), gain,
             {Biquad::bandPass(random.uniform(2000, 6500), random.uniform(1, 4))}, random);
    addRing(out, at, random.uniform(400, 1800), random.uniform(0.001, 0.005), gain * random.uniform(0.1, 0.6), 1.0,
            0.0002, random);
    addRing(out, at, random.uniform(2500, 7000), random.uniform(0.0008, 0.003), gain * random.uniform(0.2, 0.8), 1.0,
            0.0001, random);
}

Signal mouse(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.3, 0.9)), 0.0);
    if (random.chance(0.3)) {  // the wheel: a run of small detent ticks
        const std::size_t ticks = 3 + random.index(12);
        double at = 0.01, gap = random.uniform(0.015, 0.06);
        for (std::size_t t = 0; t < ticks && at < 0.85; ++t) {
            addSwitchTick(out, at, random.uniform(0.3, 1.0), random);
            at += gap * random.uniform(0.7, 1.3);
        }
        return out;
    }
    const std::size_t clicks = random.chance(0.3) ? 2 : 1;  // a double click
    double at = 0.0;
    for (std::size_t c = 0; c < clicks; ++c) {
        addSwitchTick(out, at, 1.0, random);
        addSwitchTick(out, at + random.uniform(0.05, 0.14), random.uniform(0.3, 0.8), random);  // the release
        at += random.uniform(0.18, 0.3);
    }
    return out;
}

Signal keyboard(SeededRandom& random) {
    Signal out(samplesFor(random.uniform(0.8, 2.5)), 0.0);
    const double seconds = static_cast<double>(out.size()) / kRate;
    const double rate = random.uniform(3, 10);
    const double body = random.uniform(200, 900), bodyQ = random.uniform(1, 4);
    double at = 0;
    while (at < seconds - 0.1) {
        const bool space = random.chance(0.15);
        const double gain = random.uniform(0.4, 1.0) * (space ? 1.3 : 1.0);
        // Bottoming out: the keycap hits the board (a dull thock) and the switch ticks.
        addBurst(out, at, random.uniform(0.001, 0.004), gain,
                 {Biquad::bandPass(space ? body * 0.6 : body * random.uniform(0.8, 1.6), bodyQ),
                  Biquad::highPass(120, 0.707)},
                 random);
        addSwitchTick(out, at, gain * random.uniform(0.2, 0.9), random);
        addBurst(out, at + random.uniform(0.04, 0.13), random.uniform(0.0008, 0.003), gain * random.uniform(0.2, 0.5),
                 {Biquad::bandPass(random.uniform(1000, 4000), 2)}, random);
        at += random.uniform(0.4, 1.6) / rate;
    }
    return out;
}

Signal knock(SeededRandom& random) {
    const std::size_t knocks = 1 + random.index(4);
    Signal out(samplesFor(0.1 + 0.3 * static_cast<double>(knocks)), 0.0);
    const double wood = random.uniform(90, 700), q = random.uniform(1.5, 6);
    const double gap = random.uniform(0.12, 0.3);
    for (std::size_t k = 0; k < knocks; ++k) {
        const double at = static_cast<double>(k) * gap * random.uniform(0.85, 1.15);
        addBurst(out, at, random.uniform(0.006, 0.03), random.uniform(0.6, 1.0),
                 {Biquad::bandPass(wood * random.uniform(0.95, 1.05), q), Biquad::lowPass(random.uniform(800, 4000), 0.707)},
                 random);
        addRing(out, at, wood * random.uniform(1.8, 2.6), random.uniform(0.003, 0.012), random.uniform(0.05, 0.3), 1.0,
                0.0005, random);
        addBurst(out, at, 0.0005, random.uniform(0.05, 0.3), {Biquad::highPass(2000, 0.707)}, random);
    }
    return out;
}

Signal cough(SeededRandom& random) {
    const std::size_t coughs = random.chance(0.4) ? 2 : 1;
    Signal out(samplesFor(0.5 * static_cast<double>(coughs) + 0.2), 0.0);
    double at = 0;
    for (std::size_t c = 0; c < coughs; ++c) {
        const double length = random.uniform(0.15, 0.4);
        // The explosive opening of the glottis, then a noisy, partly voiced outflow.
        addBurst(out, at, random.uniform(0.01, 0.04), 1.0,
                 {Biquad::bandPass(random.uniform(400, 900), 1.2), Biquad::highPass(150, 0.707)}, random);
        Signal flow = filtered(whiteNoise(samplesFor(length), random),
                               {Biquad::bandPass(random.uniform(500, 900), 1.5), Biquad::lowPass(3500, 0.707)});
        const double voice = random.uniform(90, 250), voicing = random.uniform(0.0, 0.7);
        const double formant = random.uniform(1100, 2000);
        Signal buzz(flow.size(), 0.0);
        double phase = 0;
        for (std::size_t i = 0; i < buzz.size(); ++i) {
            phase += kTwoPi * voice / kRate;
            buzz[i] = std::pow(0.5 + 0.5 * std::sin(phase), 6) - 0.1;
        }
        buzz = filtered(std::move(buzz), {Biquad::bandPass(formant, 2.0), Biquad::highPass(100, 0.707)});
        for (std::size_t i = 0; i < flow.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double shape = std::exp(-t / (length / 2.5)) * std::min(1.0, t / 0.005);
            const std::size_t to = samplesFor(at) + i;
            if (to < out.size()) {
                out[to] += shape * (0.5 * flow[i] + voicing * 3.0 * buzz[i]);
            }
        }
        at += length + random.uniform(0.05, 0.15);
    }
    return out;
}

Signal breath(SeededRandom& random) {
    const std::size_t count = samplesFor(random.uniform(0.4, 1.3));
    Signal out = filtered(whiteNoise(count, random), {Biquad::lowPass(random.uniform(500, 2800), 0.707),
                                                 Biquad::highPass(random.uniform(80, 300), 0.707),
                                                 Biquad::peak(random.uniform(800, 2000), 1.0, random.uniform(-3, 8))});
    const double attack = random.uniform(0.05, 0.3), release = random.uniform(0.1, 0.4);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate, left = static_cast<double>(count - i) / kRate;
        out[i] *= std::min({1.0, t / attack, left / release});
    }
    return out;
}

// The signal at 16 kHz, its loudest sample at ±1. `stretch` plays it slower (> 1) or faster, its
// resonances lower or higher with it, as a larger or smaller mouth would make them.
std::vector<float> finished(const Signal& signal, double stretch = 1.0) {
    std::vector<float> samples(signal.begin(), signal.end());
    samples = toModelRate(samples, kRate / stretch);
    normalisePeak(samples);
    return samples;
}

}  // namespace

std::vector<float> variedMouthSound(std::string_view label, SeededRandom& random) {
    using Maker = Signal (*)(SeededRandom&);
    static constexpr Maker kPops[] = {lipRelease, cheekPop, lipSmack, puff, thumpAndBurst};
    static constexpr Maker kClucks[] = {palatal, alveolar, clop, lateral, dental, resonantClick};
    if (label == "pop") {
        const Maker maker = kPops[random.index(std::size(kPops))];
        return finished(maker(random), random.logUniform(0.7, 1.45));
    }
    if (label == "cluck") {
        const Maker maker = kClucks[random.index(std::size(kClucks))];
        return finished(maker(random), random.logUniform(0.75, 1.35));
    }
    return {};
}

std::vector<float> deskSound(std::string_view name, SeededRandom& random) {
    using Maker = Signal (*)(SeededRandom&);
    static constexpr std::pair<std::string_view, Maker> kMakers[] = {
        {"mouse", mouse}, {"keyboard", keyboard}, {"knock", knock}, {"cough", cough}, {"breath", breath}};
    for (const auto& [known, maker] : kMakers) {
        if (known == name) {
            return finished(maker(random));
        }
    }
    return {};
}

}  // namespace burlix::tools
