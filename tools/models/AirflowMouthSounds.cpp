#include "tools/models/AirflowMouthSounds.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "tools/models/Filters.h"
#include "tools/models/SoundSynthesis.h"

namespace burlix::tools {
namespace {

// The synthesis rate: the smallest cluck pockets ring near 7 kHz, which keeps the explicit
// steps of the simulation (stable up to about 15 kHz here) on the safe side.
constexpr double kRate = 48000.0;
constexpr double kStep = 1.0 / kRate;
constexpr double kAirDensity = 1.2;      // kg/m³
constexpr double kSoundSpeed = 343.0;    // m/s
constexpr double kAirStiffness = kAirDensity * kSoundSpeed * kSoundSpeed;  // ρc², Pa
constexpr double kViscosity = 1.5e-5;    // kinematic, m²/s
constexpr double kPi = std::numbers::pi;

constexpr double cm3(double value) { return value * 1e-6; }
constexpr double cm2(double value) { return value * 1e-4; }
constexpr double mm(double value) { return value * 1e-3; }

std::size_t samplesOf(double seconds) { return static_cast<std::size_t>(std::max(0.0, seconds) * kRate); }

// A resonator whose centre may change every sample (trapezoidal state-variable filter, which
// stays stable under modulation); the band output has unity gain at the centre.
struct MovingResonator {
    double ic1 = 0, ic2 = 0;
    double centre = -1, quality = -1, k = 1, a1 = 0, a2 = 0, a3 = 0;
    double bandPass(double x, double hz, double q) {
        // The coefficients are redesigned only when the centre has moved by more than 0.5 %.
        if (std::abs(hz - centre) > 0.005 * centre || q != quality) {
            centre = hz;
            quality = q;
            const double g = std::tan(kPi * std::clamp(hz, 20.0, 0.45 * kRate) / kRate);
            k = 1.0 / q;
            a1 = 1.0 / (1.0 + g * (g + k));
            a2 = g * a1;
            a3 = g * a2;
        }
        const double v3 = x - ic2;
        const double v1 = a1 * ic1 + a2 * v3;
        const double v2 = ic2 + a2 * ic1 + a3 * v3;
        ic1 = 2 * v1 - ic1;
        ic2 = 2 * v2 - ic2;
        return k * v1;
    }
};

// Who makes the sound: everything scales with the size of the mouth (lengths by `size`, areas by
// its square, volumes by its cube).
struct Person {
    double size;        // ×0.8–1.3
    double pressure;    // how hard they press, ×
    double speed;       // how fast their articulators move, ×
    double wetness;     // 0 (dry) … 1 (wet lips and tongue)
    double brightness;  // dB of a broad lift (or cut) of the highs: their lips, teeth and mouth's colour
};

Person drawPerson(SeededRandom& random) {
    return Person{random.uniform(0.8, 1.3), random.logUniform(0.6, 1.6), random.logUniform(0.6, 1.7),
                  random.unit(), random.uniform(-8.0, 6.0)};
}

// An aperture that opens in stages: each adds its area over its own time, so one stage is a plain
// opening and several are lips or a tongue that stick and let go in parts. A seal held against
// pressure and adhesion that breaks snaps open at speed and then slows (easing out); a seal that
// is eased apart starts and ends slowly (smooth step).
struct Stage {
    double start;     // s
    double duration;  // s
    double area;      // m², added when the stage is done
    bool snaps = true;
};

std::vector<double> apertureArea(const std::vector<Stage>& stages, std::size_t count) {
    std::vector<double> area(count, 0.0);
    for (const Stage& stage : stages) {
        const std::size_t first = samplesOf(stage.start);
        const double length = std::max(stage.duration, kStep) * kRate;
        for (std::size_t i = first; i < count; ++i) {
            const double x = std::min(1.0, static_cast<double>(i - first) / length);
            area[i] += stage.area * (stage.snaps ? x * (2 - x) : x * x * (3 - 2 * x));
        }
    }
    return area;
}

// Wet lips part through liquid bridges that snap one after another: each snap is a small step of
// area, a sudden jump of flow, a tiny click in the sound.
void addBridgeSnaps(std::vector<double>& area, double from, double to, int count, double stepArea,
                    SeededRandom& random) {
    for (int n = 0; n < count; ++n) {
        const std::size_t at = samplesOf(random.uniform(from, to));
        const double step = stepArea * random.uniform(0.3, 1.0);
        for (std::size_t i = at; i < area.size(); ++i) {
            area[i] += step;
        }
    }
}

// The cavity behind the closure, its walls, the aperture's neck and the air that may feed it.
struct Airway {
    double volume = cm3(50);       // m³
    double pressure = 800;         // Pa over the outside at the release (negative: rarefied)
    double neckLength = mm(8);     // m, the aperture's effective length (end corrections included)
    double width = mm(25);         // m, across the aperture: its height is area / width
    double neckQ = 4;              // quality of the cavity–neck resonance from the neck's losses
    double wallRatio = 0.5;        // wall compliance over the air's compliance
    double wallHz = 50;            // wall mass–spring resonance
    double wallQ = 1.5;
    double wallRadiation = 0.1;    // how much of the wall's motion reaches the microphone
    double turbulence = 0.02;      // fluctuation of the flow when fully turbulent
    double criticalReynolds = 1500;
    // Lungs pushing through the glottis: pressure that falls off with `lungDecay` (s) after
    // `lungRelease` (s), through a glottal opening of `glottisArea` (m²; 0: glottis shut).
    double lungPressure = 0;
    double lungRelease = 0;
    double lungDecay = 0.1;
    double glottisArea = 0;
    // The cheeks or tongue that raised the pressure keep squeezing (negative: keep pulling back)
    // after the release: a flow of `squeeze` (m³/s) into the cavity that dies away over
    // `squeezeDecay` (s), so the air goes on leaving as a puff after the burst.
    double squeeze = 0;
    double squeezeDecay = 0.03;
    // Voicing: glottal pulses of peak flow `voicing` (m³/s) at `pitch` Hz between the two times.
    double voicing = 0;
    double pitch = 120;
    double voicingFrom = 0, voicingTo = 0;
};

// A glottal flow pulse (Rosenberg's shape) at phase 0…1: opens over 60 %, closes over 25 %.
double glottalPulse(double phase) {
    if (phase < 0.6) {
        return 0.5 * (1 - std::cos(kPi * phase / 0.6));
    }
    if (phase < 0.85) {
        return std::cos(0.5 * kPi * (phase - 0.6) / 0.25);
    }
    return 0.0;
}

// Runs the airway through the aperture's areas and returns the radiated sound (arbitrary scale).
std::vector<double> simulate(const Airway& airway, const std::vector<double>& area, SeededRandom& random) {
    const double airCompliance = airway.volume / kAirStiffness;
    const double wallCompliance = airway.wallRatio * airCompliance;
    const double wallOmega = 2 * kPi * airway.wallHz;
    const double wallMass = 1.0 / (wallOmega * wallOmega * wallCompliance);
    const double wallResistance = std::sqrt(wallMass / wallCompliance) / airway.wallQ;

    double pressure = airway.pressure;
    double wallVolume = wallCompliance * pressure;  // the walls bulge under the held pressure
    double wallFlow = 0;
    double flow = 0;
    double previousOut = 0, previousWall = 0;
    double phase = 0;
    MovingResonator noiseBand;
    std::vector<double> radiated(area.size());
    for (std::size_t i = 0; i < area.size(); ++i) {
        const double t = static_cast<double>(i) * kStep;
        // Air from the lungs through the glottis (quasi-steady Bernoulli, limited so that one
        // step never carries the cavity past the lung pressure).
        double supply = 0;
        double lung = airway.lungPressure;
        if (lung != 0 && t > airway.lungRelease) {
            lung *= std::exp(-(t - airway.lungRelease) / airway.lungDecay);
        }
        if (airway.glottisArea > 0) {
            const double drop = lung - pressure;
            supply = std::copysign(airway.glottisArea * std::sqrt(2 * std::abs(drop) / kAirDensity), drop);
            const double limit = 0.5 * std::abs(drop) * airCompliance / kStep;
            supply = std::clamp(supply, -limit, limit);
        }
        supply += airway.squeeze * std::exp(-t / airway.squeezeDecay);
        if (airway.voicing > 0 && t >= airway.voicingFrom && t < airway.voicingTo && lung > pressure) {
            // The folds vibrate while air crosses them; their flow shrinks with the pressure drop.
            const double drive = std::sqrt((lung - pressure) / std::max(lung, 1.0));
            const double fade = std::min({1.0, (t - airway.voicingFrom) / 0.01, (airway.voicingTo - t) / 0.015});
            supply += airway.voicing * fade * drive * glottalPulse(phase);
            phase += airway.pitch * (1 + 0.01 * random.normal()) * kStep;
            phase -= std::floor(phase);
        }

        // Flow through the aperture: inertia of the air in the neck, its friction and the exit's
        // Bernoulli loss, solved implicitly (the loss is stiff while the aperture is tiny).
        const double a = area[i];
        if (a <= 1e-10) {
            flow = 0;
        } else {
            const double inertance = kAirDensity * airway.neckLength / a;
            const double friction = std::sqrt(inertance / airCompliance) / airway.neckQ;
            const double damping = 1 + kStep * friction / inertance;
            const double loss = kStep / (2 * a * airway.neckLength) / damping;  // ρ/(2a²)·dt/inertance
            const double drive = (flow + kStep * pressure / inertance) / damping;
            const double root = 1 + std::sqrt(1 + 4 * loss * std::abs(drive));
            flow = 2 * drive / root;
        }

        // The walls: a mass on a spring pushed by the cavity's pressure.
        wallFlow += kStep * (pressure - wallVolume / wallCompliance - wallResistance * wallFlow) / wallMass;
        wallVolume += kStep * wallFlow;
        pressure += kStep * (supply - flow - wallFlow) / airCompliance;

        // Turbulence: once the jet's Reynolds number passes the critical one the flow fluctuates,
        // in a band around the jet's Strouhal frequency (0.2 × speed / twice the slit's height,
        // a slit's hydraulic diameter, which the Reynolds number is taken on too).
        double out = flow;
        if (a > 1e-10 && airway.turbulence > 0) {
            const double speed = std::abs(flow) / a;
            const double height = std::max(a / airway.width, 1e-5);
            const double reynolds = speed * 2 * height / kViscosity;
            const double noise = noiseBand.bandPass(random.normal(), 0.2 * speed / (2 * height), 0.5);
            if (reynolds > airway.criticalReynolds) {
                const double ratio = airway.criticalReynolds / reynolds;
                out += flow * airway.turbulence * (1 - ratio * ratio) * noise;
            }
        }
        radiated[i] = (out - previousOut) * kRate + airway.wallRadiation * (wallFlow - previousWall) * kRate;
        previousOut = out;
        previousWall = wallFlow;
    }
    return radiated;
}

// The resonances of a tube of `length` closed at the glottis: near a closed–closed tube's
// (n·c/2L) while the lips are shut, moving to an open one's ((2n−1)·c/4L) as they open.
double tubeMode(int n, double length, double openness) {
    const double closed = n * kSoundSpeed / (2 * length);
    const double open = (2 * n - 1) * kSoundSpeed / (4 * length);
    return closed + (open - closed) * openness;
}

// Adds the vocal tract's upper resonances behind the lips (the lowest is the cavity's own, which
// the simulation makes), excited by the radiated sound, moving with the aperture.
void addTractResonances(std::vector<double>& sound, const std::vector<double>& area, double tractLength,
                        double openArea, double gain, double q) {
    MovingResonator second, third;
    for (std::size_t i = 0; i < sound.size(); ++i) {
        const double openness = area[i] / (area[i] + openArea);
        const double x = sound[i];
        sound[i] = x + gain * (second.bandPass(x, tubeMode(2, tractLength, openness), q) +
                               0.6 * third.bandPass(x, tubeMode(3, tractLength, openness), q * 1.2));
    }
}

// A fixed resonance added to the sound (the cavity in front of a tongue closure).
void addResonance(std::vector<double>& sound, double hz, double q, double gain) {
    MovingResonator resonator;
    for (double& value : sound) {
        value += gain * resonator.bandPass(value, hz, q);
    }
}

// The tongue tip, let go, falls and hits the floor of the mouth: a short force pulse that rings
// the soft floor and the cavity low, well below the click.
void addTipSlap(std::vector<double>& sound, double at, double level, double size, SeededRandom& random) {
    const std::size_t start = samplesOf(at);
    const double pulse = random.uniform(0.0006, 0.0015);
    const double hz = random.uniform(150, 380) / size;
    const double q = random.uniform(2.0, 5.0);
    double peak = 0;
    for (double value : sound) {
        peak = std::max(peak, std::abs(value));
    }
    MovingResonator body, contact;
    std::vector<double> slap(samplesOf(0.06));
    for (std::size_t i = 0; i < slap.size(); ++i) {
        const double t = static_cast<double>(i) * kStep;
        const double force = t < pulse ? std::sin(kPi * t / pulse) : 0.0;
        slap[i] = body.bandPass(force, hz, q) + 0.3 * contact.bandPass(force, hz * 3.1, 2.0);
    }
    double slapPeak = 0;
    for (double value : slap) {
        slapPeak = std::max(slapPeak, std::abs(value));
    }
    if (slapPeak <= 0) {
        return;
    }
    if (sound.size() < start + slap.size()) {
        sound.resize(start + slap.size(), 0.0);
    }
    for (std::size_t i = 0; i < slap.size(); ++i) {
        sound[start + i] += level * peak * slap[i] / slapPeak;
    }
}

// Brings the simulated sound to the model's rate, in the person's colour, trimmed to its onset
// and to where it has died away, loudest sample at ±1.
std::vector<float> finished(std::vector<double> sound, const Person& person) {
    sound = filtered(std::move(sound),
                     {Biquad::highPass(30, 0.7, kRate), Biquad::peak(4000, 0.4, person.brightness, kRate)});
    const std::vector<float> synthesised(sound.begin(), sound.end());
    std::vector<float> out = toModelRate(synthesised, kRate);
    float peak = 0;
    for (float value : out) {
        peak = std::max(peak, std::abs(value));
    }
    if (!(peak > 0)) {
        return {};
    }
    const auto loud = [&](float value) { return std::abs(value) >= 0.02F * peak; };
    const auto audible = [&](float value) { return std::abs(value) >= 0.002F * peak; };
    const auto first = std::find_if(out.begin(), out.end(), loud);
    const auto last = std::find_if(out.rbegin(), out.rend(), audible).base();
    std::vector<float> trimmed(first, last);
    const std::size_t fade = std::min<std::size_t>(48, trimmed.size());
    for (std::size_t i = 0; i < fade; ++i) {
        trimmed[trimmed.size() - 1 - i] *= static_cast<float>(i) / static_cast<float>(fade);
    }
    normalisePeak(trimmed);
    return trimmed;
}

// ---- Lip pops ----------------------------------------------------------------------------------
// The mouth behind the lips: 40–70 cm³ for an adult, lips 2–3 cm wide and about a centimetre thick.

Airway lipAirway(const Person& person, SeededRandom& random) {
    Airway airway;
    airway.volume = cm3(random.uniform(35, 70)) * std::pow(person.size, 3);
    airway.neckLength = mm(random.uniform(6, 12)) * person.size;
    airway.width = mm(random.uniform(18, 30)) * person.size;
    airway.neckQ = random.uniform(3, 10);
    airway.wallRatio = random.uniform(0.3, 1.2);
    airway.wallHz = random.uniform(35, 80);
    airway.turbulence = random.uniform(0.005, 0.03);
    airway.criticalReynolds = random.uniform(1200, 2200);
    return airway;
}

std::vector<double> finishLips(std::vector<double> sound, const std::vector<double>& area, const Person& person,
                               SeededRandom& random) {
    addTractResonances(sound, area, 0.16 * person.size, cm2(0.3) * person.size * person.size,
                       random.uniform(0.1, 0.5), random.uniform(3, 7));
    return sound;
}

// Lips pressed hard, high pressure, let go quickly: a sharp burst, then the lips keep parting and
// the air that pushed them goes on out a moment longer.
std::vector<float> firmPop(const Person& person, SeededRandom& random) {
    Airway airway = lipAirway(person, random);
    airway.pressure = random.uniform(600, 1500) * person.pressure;
    const double s2 = person.size * person.size;
    airway.squeeze = cm3(random.uniform(100, 500)) * s2;
    airway.squeezeDecay = random.uniform(0.015, 0.05);
    if (random.chance(0.5)) {  // the pressure comes from the lungs, which push on for a moment
        airway.lungPressure = airway.pressure;
        airway.glottisArea = cm2(random.uniform(0.05, 0.2));
        airway.lungRelease = random.uniform(0.0, 0.02);
        airway.lungDecay = random.uniform(0.01, 0.04);
    }
    const std::vector<Stage> stages{
        {0.0, random.uniform(0.0005, 0.002) / person.speed, cm2(random.uniform(0.05, 0.2)) * s2},
        {0.0005, random.uniform(0.01, 0.03) / person.speed, cm2(random.uniform(0.6, 3.0)) * s2, false}};
    const std::vector<double> area = apertureArea(stages, samplesOf(0.12));
    return finished(finishLips(simulate(airway, area, random), area, person, random), person);
}

// Little pressure and lips drifting apart: a dull, low puff rather than a crack.
std::vector<float> softPop(const Person& person, SeededRandom& random) {
    Airway airway = lipAirway(person, random);
    airway.pressure = random.uniform(120, 450) * person.pressure;
    airway.wallRatio = random.uniform(0.8, 2.0);
    const double s2 = person.size * person.size;
    const std::vector<Stage> stages{
        {0.0, random.uniform(0.005, 0.02) / person.speed, cm2(random.uniform(0.1, 0.3)) * s2, false},
        {0.003, random.uniform(0.03, 0.06) / person.speed, cm2(random.uniform(1.0, 2.5)) * s2, false}};
    const std::vector<double> area = apertureArea(stages, samplesOf(0.16));
    return finished(finishLips(simulate(airway, area, random), area, person, random), person);
}

// Wet lips stick: the seal lets go in two to four parts a few milliseconds apart, and liquid
// bridges between them snap as they part.
std::vector<float> stickyPop(const Person& person, SeededRandom& random) {
    Airway airway = lipAirway(person, random);
    airway.pressure = random.uniform(300, 1100) * person.pressure;
    const double s2 = person.size * person.size;
    airway.squeeze = cm3(random.uniform(50, 300)) * s2;
    airway.squeezeDecay = random.uniform(0.01, 0.04);
    const int parts = 2 + static_cast<int>(random.index(2)) + (person.wetness > 0.6 ? 1 : 0);
    std::vector<Stage> stages;
    double start = 0;
    for (int n = 0; n < parts; ++n) {
        stages.push_back({start, random.uniform(0.0005, 0.003) / person.speed, cm2(random.uniform(0.03, 0.3)) * s2});
        start += random.uniform(0.001, 0.007) / person.speed;
    }
    stages.push_back({start, random.uniform(0.01, 0.03) / person.speed, cm2(random.uniform(0.8, 2.5)) * s2, false});
    std::vector<double> area = apertureArea(stages, samplesOf(0.14));
    addBridgeSnaps(area, 0.0, start + 0.008, 2 + static_cast<int>(6 * person.wetness), cm2(0.02) * s2, random);
    return finished(finishLips(simulate(airway, area, random), area, person, random), person);
}

// Puffed cheeks let go through rounded lips (or past a finger): a large cavity behind a small
// round opening, a low Helmholtz resonance (150–700 Hz) that rings a few cycles.
std::vector<float> cheekPop(const Person& person, SeededRandom& random) {
    Airway airway = lipAirway(person, random);
    airway.volume = cm3(random.uniform(70, 140)) * std::pow(person.size, 3);
    airway.neckLength = mm(random.uniform(10, 20)) * person.size;
    airway.pressure = random.uniform(300, 1000) * person.pressure;
    airway.wallRatio = random.uniform(1.5, 5);
    airway.wallHz = random.uniform(25, 50);
    airway.wallRadiation = random.uniform(0.1, 0.6);
    airway.neckQ = random.uniform(2, 6);
    airway.width = mm(random.uniform(6, 12)) * person.size;  // a round opening
    // The opening whose resonance with this cavity falls at the drawn frequency.
    const double hz = random.uniform(150, 700);
    const double k = 2 * kPi * hz / kSoundSpeed;
    const double open = std::clamp(k * k * airway.volume * airway.neckLength, cm2(0.05), cm2(2.0));
    const std::vector<Stage> stages{{0.0, random.uniform(0.0008, 0.004) / person.speed, open}};
    std::vector<double> area = apertureArea(stages, samplesOf(0.1));
    if (random.chance(0.5)) {  // the lips close again behind the pop
        const std::size_t from = samplesOf(random.uniform(0.02, 0.05));
        const double closing = random.uniform(0.005, 0.015) * kRate;
        for (std::size_t i = from; i < area.size(); ++i) {
            area[i] *= std::max(0.0, 1 - static_cast<double>(i - from) / closing);
        }
    }
    return finished(simulate(airway, area, random), person);
}

// Cheeks and tongue pulled back against sealed lips, then the lips part: air rushes into the
// mouth, the pulse the other way round.
std::vector<float> inwardPop(const Person& person, SeededRandom& random) {
    Airway airway = lipAirway(person, random);
    airway.volume = cm3(random.uniform(25, 55)) * std::pow(person.size, 3);
    airway.pressure = -random.uniform(300, 1500) * person.pressure;
    airway.wallRatio = random.uniform(0.2, 0.8);
    const double s2 = person.size * person.size;
    airway.squeeze = -cm3(random.uniform(50, 300)) * s2;
    airway.squeezeDecay = random.uniform(0.01, 0.04);
    const std::vector<Stage> stages{
        {0.0, random.uniform(0.0005, 0.003) / person.speed, cm2(random.uniform(0.05, 0.3)) * s2},
        {0.001, random.uniform(0.01, 0.04) / person.speed, cm2(random.uniform(0.5, 2.0)) * s2, false}};
    const std::vector<double> area = apertureArea(stages, samplesOf(0.1));
    return finished(finishLips(simulate(airway, area, random), area, person, random), person);
}

// The folds vibrate while the lips are shut (a low murmur through the cheeks as the mouth fills)
// or start after the release (a short vowel-like tail), at 80–300 Hz.
std::vector<float> voicedPop(const Person& person, SeededRandom& random) {
    Airway airway = lipAirway(person, random);
    airway.pitch = random.logUniform(80, 300);
    airway.voicing = cm3(random.uniform(50, 200)) * person.size * person.size;
    airway.glottisArea = cm2(random.uniform(0.02, 0.06));
    airway.lungPressure = random.uniform(400, 900) * person.pressure;
    airway.wallRadiation = random.uniform(0.3, 1.0);
    airway.wallRatio = random.uniform(0.8, 2.0);
    const double s2 = person.size * person.size;
    const bool before = random.chance(0.5);
    const double release = before ? random.uniform(0.02, 0.06) : 0.0;
    airway.pressure = before ? 0.0 : random.uniform(0.6, 1.0) * airway.lungPressure;
    airway.voicingFrom = before ? 0.0 : random.uniform(0.004, 0.02);
    airway.voicingTo = release + random.uniform(0.015, 0.05);
    airway.lungRelease = airway.voicingTo;
    airway.lungDecay = 0.02;
    const std::vector<Stage> stages{
        {release, random.uniform(0.0008, 0.003) / person.speed, cm2(random.uniform(0.05, 0.2)) * s2},
        {release + 0.001, random.uniform(0.015, 0.04) / person.speed, cm2(random.uniform(1.0, 3.0)) * s2, false}};
    const std::vector<double> area = apertureArea(stages, samplesOf(release + 0.14));
    return finished(finishLips(simulate(airway, area, random), area, person, random), person);
}

// Breath pushed from the lungs through lips that part only a little: the pop, then a turbulent
// rush of air that fades as the breath runs out.
std::vector<float> breathyPop(const Person& person, SeededRandom& random) {
    Airway airway = lipAirway(person, random);
    airway.pressure = random.uniform(300, 900) * person.pressure;
    airway.lungPressure = airway.pressure * random.uniform(0.8, 1.2);
    airway.glottisArea = cm2(random.uniform(0.1, 0.4));
    airway.lungRelease = random.uniform(0.0, 0.03);
    airway.lungDecay = random.uniform(0.03, 0.09);
    airway.turbulence = random.uniform(0.03, 0.1);
    airway.criticalReynolds = random.uniform(800, 1500);
    const double s2 = person.size * person.size;
    const std::vector<Stage> stages{
        {0.0, random.uniform(0.001, 0.004) / person.speed, cm2(random.uniform(0.05, 0.2)) * s2},
        {0.002, random.uniform(0.01, 0.03) / person.speed, cm2(random.uniform(0.2, 0.8)) * s2, false}};
    const std::vector<double> area = apertureArea(stages, samplesOf(0.3));
    return finished(finishLips(simulate(airway, area, random), area, person, random), person);
}

// ---- Clucks ------------------------------------------------------------------------------------
// A pocket of air between the tongue's front closure and its back one (against the soft palate),
// rarefied as the tongue body drops; the front closure lets go and air rushes in. The pocket and
// its release opening ring together; the cavity between the release and the lips colours it.

struct Click {
    double volume;      // pocket, cm³
    double pressure;    // Pa below the outside
    double area;        // released opening, cm²
    double neckLength;  // mm
    double width;       // mm across the opening
    double opening;     // s
    double neckQ;
    double turbulence;
    double frontHz, frontQ, frontGain;
    double slapChance;
    bool snaps;  // the closure breaks at once (else the tongue eases off)
};

std::vector<float> click(Click c, const Person& person, SeededRandom& random) {
    Airway airway;
    airway.volume = cm3(c.volume) * std::pow(person.size, 3);
    airway.pressure = -c.pressure * person.pressure;
    airway.neckLength = mm(c.neckLength) * person.size;
    airway.width = mm(c.width) * person.size;
    airway.neckQ = c.neckQ;
    airway.wallRatio = random.uniform(0.1, 0.4);  // the tongue body is firm while it holds the pocket
    airway.wallHz = random.uniform(60, 120);
    airway.wallRadiation = 0.05;
    airway.turbulence = c.turbulence;
    airway.criticalReynolds = random.uniform(1000, 1800);
    const double s2 = person.size * person.size;
    std::vector<Stage> stages{{0.0, c.opening / person.speed, cm2(c.area) * s2, c.snaps}};
    // Meanwhile the tongue keeps moving away: the opening goes on widening, more slowly.
    stages.push_back({c.opening / person.speed, random.uniform(0.01, 0.03), cm2(c.area) * s2 * random.uniform(0.5, 2), false});
    std::vector<double> area = apertureArea(stages, samplesOf(0.05));
    if (person.wetness > 0.5) {
        addBridgeSnaps(area, 0.0, c.opening / person.speed + 0.002, 1 + static_cast<int>(3 * person.wetness),
                       cm2(0.01) * s2, random);
    }
    std::vector<double> sound = simulate(airway, area, random);
    addResonance(sound, c.frontHz / person.size, c.frontQ, c.frontGain);
    if (random.chance(c.slapChance)) {
        addTipSlap(sound, random.uniform(0.01, 0.03), random.uniform(0.08, 0.3), person.size, random);
    }
    return finished(std::move(sound), person);
}

// Tip against the upper teeth, peeling off slowly: a small pocket, a high, hissy release.
std::vector<float> dentalCluck(const Person& person, SeededRandom& random) {
    return click({random.uniform(0.5, 1.5), random.uniform(1000, 3500), random.uniform(0.2, 0.5),
                  random.uniform(2, 4), random.uniform(10, 16), random.uniform(0.003, 0.008),
                  random.uniform(3, 8), random.uniform(0.1, 0.3), random.uniform(5000, 7500),
                  random.uniform(4, 8), random.uniform(0.5, 1.5), 0.05, false},
                 person, random);
}

// Tip on the ridge behind the teeth, let go abruptly: a small pocket, a sharp high click.
std::vector<float> alveolarCluck(const Person& person, SeededRandom& random) {
    return click({random.uniform(1, 2.5), random.uniform(1500, 5000), random.uniform(0.2, 0.5),
                  random.uniform(3, 6), random.uniform(8, 14), random.uniform(0.0003, 0.001),
                  random.uniform(6, 15), random.uniform(0.02, 0.06), random.uniform(3000, 4500),
                  random.uniform(8, 18), random.uniform(0.5, 1.5), 0.25, true},
                 person, random);
}

// Tip or blade further back, a larger pocket released at once: the lower, hollow "clop".
std::vector<float> postalveolarCluck(const Person& person, SeededRandom& random) {
    const bool palatal = random.chance(0.4);
    return click({palatal ? random.uniform(2.5, 4.5) : random.uniform(3, 6), random.uniform(2000, 6000),
                  random.uniform(0.4, 1.0), random.uniform(5, 10), random.uniform(12, 20),
                  random.uniform(0.0002, 0.0007), random.uniform(6, 15), random.uniform(0.01, 0.03),
                  palatal ? random.uniform(2200, 3200) : random.uniform(1600, 2600), random.uniform(8, 20),
                  random.uniform(0.6, 1.5), palatal ? 0.1 : 0.35, true},
                 person, random);
}

// The tongue's side lets go along the back teeth (a horse-riding click): a long thin slit opening
// slowly, so the air rushes in fast and noisy.
std::vector<float> lateralCluck(const Person& person, SeededRandom& random) {
    return click({random.uniform(1.5, 4), random.uniform(1000, 4000), random.uniform(0.15, 0.45),
                  random.uniform(3, 6), random.uniform(20, 32), random.uniform(0.002, 0.006),
                  random.uniform(3, 7), random.uniform(0.08, 0.2), random.uniform(2500, 4000),
                  random.uniform(3, 6), random.uniform(0.4, 1.0), 0.05, false},
                 person, random);
}

}  // namespace

std::vector<float> airflowMouthSound(std::string_view label, SeededRandom& random) {
    if (label == "pop") {
        const Person person = drawPerson(random);
        switch (random.index(7)) {
            case 0: return firmPop(person, random);
            case 1: return softPop(person, random);
            case 2: return stickyPop(person, random);
            case 3: return cheekPop(person, random);
            case 4: return inwardPop(person, random);
            case 5: return voicedPop(person, random);
            default: return breathyPop(person, random);
        }
    }
    if (label == "cluck") {
        const Person person = drawPerson(random);
        switch (random.index(4)) {
            case 0: return dentalCluck(person, random);
            case 1: return alveolarCluck(person, random);
            case 2: return postalveolarCluck(person, random);
            default: return lateralCluck(person, random);
        }
    }
    return {};
}

}  // namespace burlix::tools
