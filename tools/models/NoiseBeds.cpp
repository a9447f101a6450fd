#include "tools/models/NoiseBeds.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "tools/models/Filters.h"
#include "tools/models/ModalDeskSounds.h"
#include "tools/models/MouthSounds.h"
#include "tools/models/RecordedSounds.h"
#include "tools/models/SoundSynthesis.h"

namespace burlix::tools {

namespace {

constexpr double kRate = kModelRate;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

using Signal = std::vector<double>;

Biquad lowPass(double hz, double q = 0.707) { return Biquad::lowPass(hz, q, kRate); }
Biquad highPass(double hz, double q = 0.707) { return Biquad::highPass(hz, q, kRate); }
Biquad bandPass(double hz, double q) { return Biquad::bandPass(hz, q, kRate); }

double rms(const Signal& signal) {
    double sum = 0;
    for (double value : signal) sum += value * value;
    return signal.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(signal.size()));
}

void scaleToRms(Signal& signal, double wanted) {
    const double level = rms(signal);
    if (level > 0) {
        for (double& value : signal) value *= wanted / level;
    }
}

void addScaled(Signal& to, const Signal& from, double gain, std::size_t offset = 0) {
    for (std::size_t i = 0; i < from.size() && offset + i < to.size(); ++i) to[offset + i] += gain * from[i];
}

// Pink noise (−3 dB per octave) from white through a sum of first-order sections.
Signal pink(std::size_t count, SeededRandom& random) {
    Signal out(count);
    double b0 = 0, b1 = 0, b2 = 0;
    for (double& value : out) {
        const double white = random.normal();
        b0 = 0.99765 * b0 + white * 0.0990460;
        b1 = 0.96300 * b1 + white * 0.2965164;
        b2 = 0.57000 * b2 + white * 1.0526913;
        value = b0 + b1 + b2 + white * 0.1848;
    }
    return out;
}

// Brown noise (−6 dB per octave): white integrated with a slight leak, its lowest rumble cut.
Signal brown(std::size_t count, SeededRandom& random) {
    Signal out(count);
    double level = 0;
    for (double& value : out) {
        level = 0.995 * level + random.normal();
        value = level;
    }
    return filtered(std::move(out), {highPass(random.uniform(15, 40))});
}

// White noise, its top a little dulled as most converters dull it.
Signal white(std::size_t count, SeededRandom& random) {
    return filtered(whiteNoise(count, random), {lowPass(random.uniform(3000, 7000))});
}

// A tone whose frequency drifts slowly by up to `drift` (a share of it), with a random phase.
Signal driftingTone(std::size_t count, double hz, double drift, SeededRandom& random) {
    Signal out(count);
    const double rate = random.uniform(0.05, 0.5), start = random.uniform(0, kTwoPi);
    double phase = random.uniform(0, kTwoPi);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        phase += kTwoPi * hz * (1 + drift * std::sin(kTwoPi * rate * t + start)) / kRate;
        out[i] = std::sin(phase);
    }
    return out;
}

// A slow swell of the level by up to `depth` (a share of it).
void swell(Signal& signal, double depth, double hz, SeededRandom& random) {
    const double start = random.uniform(0, kTwoPi);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] *= 1 + depth * std::sin(kTwoPi * hz * static_cast<double>(i) / kRate + start);
    }
}

// A fan or an air conditioner: its blade rate or the mains with many harmonics, falling off
// with order, wobbling a little, over the rush of the air it moves.
Signal hum(std::size_t count, SeededRandom& random) {
    Signal out(count, 0.0);
    const double fundamental = random.chance(0.4) ? (random.chance(0.5) ? 50.0 : 60.0) * (random.chance(0.5) ? 1 : 2)
                                                  : random.uniform(25, 160);
    const double falloff = random.uniform(0.5, 1.6);
    const int harmonics = static_cast<int>(std::min(24.0, 3500.0 / fundamental));
    for (int h = 1; h <= harmonics; ++h) {
        if (random.chance(0.25)) continue;  // some harmonics are missing in every machine
        addScaled(out, driftingTone(count, fundamental * h, 0.002, random), random.uniform(0.3, 1.0) / std::pow(h, falloff));
    }
    swell(out, random.uniform(0, 0.15), random.uniform(0.3, 3), random);
    Signal air = filtered(pink(count, random), {lowPass(random.uniform(300, 2500)), highPass(random.uniform(30, 120))});
    scaleToRms(air, rms(out) * random.logUniform(0.2, 3.0));
    addScaled(out, air, 1.0);
    return out;
}

// A computer's fan: the blade-pass tone and a few harmonics, sometimes a bearing's or a coil's
// whine high up, over band-limited hiss.
Signal computerFan(std::size_t count, SeededRandom& random) {
    Signal out = filtered(pink(count, random), {bandPass(random.uniform(600, 3500), random.uniform(0.4, 1.2)),
                                                highPass(random.uniform(80, 250))});
    scaleToRms(out, 1.0);
    const double blade = random.uniform(90, 600);
    for (int h = 1; h <= 4; ++h) {
        addScaled(out, driftingTone(count, blade * h, 0.01, random), random.uniform(0.05, 0.6) / h);
    }
    if (random.chance(0.4)) {
        addScaled(out, driftingTone(count, random.uniform(1800, 6500), 0.003, random), random.uniform(0.02, 0.15));
    }
    return out;
}

// Traffic outside a window: a low rumble, with cars passing as swells of engine tone and tyre
// noise.
Signal traffic(std::size_t count, SeededRandom& random) {
    Signal out = filtered(brown(count, random), {lowPass(random.uniform(80, 300)), lowPass(random.uniform(150, 600))});
    scaleToRms(out, 1.0);
    const std::size_t cars = random.index(4);
    for (std::size_t c = 0; c < cars; ++c) {
        const double centre = random.uniform(-0.5, 1.5) * static_cast<double>(count) / kRate;
        const double width = random.uniform(0.8, 3.0);
        Signal car = filtered(pink(count, random), {lowPass(random.uniform(500, 1800))});
        scaleToRms(car, 1.0);
        addScaled(car, driftingTone(count, random.uniform(30, 120), 0.05, random), random.uniform(0.2, 1.0));
        for (std::size_t i = 0; i < count; ++i) {
            const double d = (static_cast<double>(i) / kRate - centre) / width;
            car[i] *= std::exp(-d * d);
        }
        addScaled(out, car, random.uniform(0.3, 2.0));
    }
    return out;
}

// Rain on a window or a roof: many small drops, each a short ring, over hiss.
Signal rain(std::size_t count, SeededRandom& random) {
    Signal out = filtered(pink(count, random), {highPass(random.uniform(300, 1500)), lowPass(random.uniform(3000, 7500))});
    scaleToRms(out, 1.0);
    Signal drops(count, 0.0);
    const double perSecond = random.logUniform(200, 3000);
    const auto total = static_cast<std::size_t>(perSecond * static_cast<double>(count) / kRate);
    const double ring = random.uniform(1500, 5000);
    for (std::size_t d = 0; d < total; ++d) {
        const std::size_t at = random.index(count);
        const double hz = ring * random.uniform(0.6, 1.5), decay = random.uniform(0.001, 0.006);
        const double amplitude = std::exp(random.normal() * 0.8);
        const auto length = static_cast<std::size_t>(decay * 5 * kRate);
        for (std::size_t i = 0; i < length && at + i < count; ++i) {
            const double t = static_cast<double>(i) / kRate;
            drops[at + i] += amplitude * std::exp(-t / decay) * std::sin(kTwoPi * hz * t);
        }
    }
    scaleToRms(drops, random.uniform(0.3, 2.0));
    addScaled(out, drops, 1.0);
    return out;
}

// One far talker: syllables of voiced pulses through the formants of a vowel, some voiceless
// frication, pauses between phrases.
Signal talker(std::size_t count, SeededRandom& random) {
    Signal out(count, 0.0);
    const double pitch = random.uniform(85, 250);
    const double syllableRate = random.uniform(3, 6);
    std::size_t at = random.index(static_cast<std::size_t>(kRate * 0.4) + 1);
    double phase = 0;
    while (at < count) {
        const auto length = static_cast<std::size_t>(kRate / syllableRate * random.uniform(0.6, 1.4));
        Signal syllable(length, 0.0);
        if (random.chance(0.75)) {
            const double hz = pitch * random.uniform(0.85, 1.2);
            for (std::size_t i = 0; i < length; ++i) {
                phase += hz / kRate;
                if (phase >= 1) {
                    phase -= 1;
                    syllable[i] = 1.0;
                }
            }
            Signal vowel(length, 0.0);
            const double formants[] = {random.uniform(300, 850), random.uniform(850, 2300), random.uniform(2300, 3200)};
            for (std::size_t f = 0; f < 3; ++f) {
                addScaled(vowel, filtered(syllable, {bandPass(formants[f], random.uniform(4, 9))}), 1.0 / (1.0 + f));
            }
            syllable = std::move(vowel);
        } else {
            syllable = filtered(whiteNoise(length, random), {highPass(random.uniform(1800, 4000))});
            for (double& value : syllable) value *= 0.1;
        }
        for (std::size_t i = 0; i < length; ++i) {
            syllable[i] *= std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(length));
        }
        addScaled(out, syllable, random.uniform(0.4, 1.0), at);
        at += length + (random.chance(0.15) ? static_cast<std::size_t>(random.uniform(0.2, 0.6) * kRate) : 0);
    }
    return out;
}

// People talking further off: several voices at once, dulled by the distance, never one that
// stands out as speech to be heard.
Signal babble(std::size_t count, SeededRandom& random) {
    Signal out(count, 0.0);
    const std::size_t voices = 3 + random.index(6);
    for (std::size_t v = 0; v < voices; ++v) {
        Signal voice = talker(count, random);
        scaleToRms(voice, random.uniform(0.5, 1.0));
        addScaled(out, voice, 1.0);
    }
    return filtered(std::move(out), {lowPass(random.uniform(1500, 4000))});
}

// Music through a wall or from across the room: a recording when there are any, else chords of
// soft tones, dulled, over a faint room.
Signal distantMusic(std::size_t count, SeededRandom& random) {
    Signal out(count, 0.0);
    const RecordingLibrary& library = RecordingLibrary::shared();
    if (library.count("music") > 0) {
        if (auto piece = library.draw("music", static_cast<double>(count) / kRate + 1, random)) {
            for (std::size_t i = 0; i < count && !piece->empty(); ++i) out[i] = (*piece)[i % piece->size()];
        }
    }
    if (rms(out) == 0) {
        const double root = random.uniform(110, 330);
        for (const double ratio : {1.0, 1.26, 1.5, 2.0}) {
            addScaled(out, driftingTone(count, root * ratio, 0.001, random), random.uniform(0.3, 1.0));
        }
        swell(out, 0.5, random.uniform(1, 3), random);
    }
    out = filtered(std::move(out), {lowPass(random.uniform(500, 3000)), highPass(random.uniform(40, 150))});
    scaleToRms(out, 1.0);
    Signal floor = pink(count, random);
    scaleToRms(floor, random.uniform(0.05, 0.3));
    addScaled(out, floor, 1.0);
    return out;
}

// Someone typing in the next room: bursts of keys in the rhythm of words, through a wall or
// across the room, over a faint room.
Signal keyboards(std::size_t count, SeededRandom& random) {
    Signal out(count, 0.0);
    std::size_t at = random.index(static_cast<std::size_t>(0.3 * kRate) + 1);
    while (at < count) {
        const std::vector<float> typing = random.chance(0.5) ? modalDeskSound("keyboard", random) : deskSound("keyboard", random);
        const double gain = random.uniform(0.3, 1.0);
        for (std::size_t i = 0; i < typing.size() && at + i < count; ++i) out[at + i] += gain * typing[i];
        at += typing.size() + static_cast<std::size_t>(random.uniform(0.05, 0.8) * kRate);
    }
    out = filtered(std::move(out), {lowPass(random.uniform(1200, 6000))});
    scaleToRms(out, 1.0);
    Signal floor = pink(count, random);
    scaleToRms(floor, random.logUniform(0.05, 0.4));
    addScaled(out, floor, 1.0);
    return out;
}

}  // namespace

bool isBedFamily(std::string_view family) {
    return std::find(std::begin(kBedFamilies), std::end(kBedFamilies), family) != std::end(kBedFamilies);
}

std::vector<float> familyBed(std::string_view family, std::size_t samples, SoundSynthesizer& synthesizer,
                             SeededRandom& random) {
    if (family == kRoomBed || !isBedFamily(family)) {
        return synthesizer.bed(kRoomBed, samples, random);
    }
    using Maker = Signal (*)(std::size_t, SeededRandom&);
    static constexpr std::pair<std::string_view, Maker> kMakers[] = {
        {"pink", pink},
        {"brown", brown},
        {"white", white},
        {"hum", hum},
        {"computer-fan", computerFan},
        {"traffic", traffic},
        {"rain", rain},
        {"babble", babble},
        {"distant-music", distantMusic},
        {"keyboards", keyboards},
    };
    Signal made;
    for (const auto& [name, maker] : kMakers) {
        if (name == family) made = maker(samples, random);
    }
    scaleToRms(made, 1.0);
    return std::vector<float>(made.begin(), made.end());
}

}  // namespace burlix::tools
