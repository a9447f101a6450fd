#include "tools/models/ModalDeskSounds.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

#include "tools/models/Filters.h"
#include "tools/models/SoundSynthesis.h"

namespace burlix::tools {

namespace {

constexpr double kRate = kModelRate;
constexpr double kPi = std::numbers::pi;
// Modes are kept below this: the model's band ends at 8 kHz.
constexpr double kTopHz = 7600;
constexpr double kSpeedOfSound = 343;
constexpr double kLongestSeconds = 3.0;
constexpr double kShortestSeconds = 0.2;

std::size_t samplesOf(double seconds) { return static_cast<std::size_t>(std::max(0.0, seconds) * kRate); }

// ---- Materials ------------------------------------------------------------------------------

enum class Stuff { wood, mdf, glass, ceramic, plastic, metal };

// The bending wave speed sqrt(E / (ρ(1 − ν²))) and the loss factor η of one piece of a
// material: a mode at f decays as exp(−π η f t).
struct Material {
    double waveSpeed;
    double loss;
};

Material drawMaterial(Stuff stuff, SeededRandom& random) {
    switch (stuff) {
        case Stuff::wood:
            return {random.uniform(2400, 4200), random.logUniform(0.006, 0.03)};
        case Stuff::mdf:  // and particle board, hardboard
            return {random.uniform(1700, 2400), random.logUniform(0.015, 0.05)};
        case Stuff::glass:
            return {random.uniform(5200, 5700), random.logUniform(0.0006, 0.004)};
        case Stuff::ceramic:
            return {random.uniform(4500, 6300), random.logUniform(0.001, 0.006)};
        case Stuff::plastic:  // ABS, PBT, polycarbonate, acrylic
            return {random.uniform(1300, 1900), random.logUniform(0.01, 0.05)};
        case Stuff::metal:  // steel, aluminium
            return {random.uniform(5000, 5500), random.logUniform(0.0005, 0.004)};
    }
    return {2000, 0.02};
}

// ---- Bodies and their modes -------------------------------------------------------------------

struct Mode {
    double hz = 0;
    double decay = 0;  // of the amplitude, per second
    double gain = 1;
    int m = 0, n = 0;  // a plate's mode numbers (0: not a plate mode)
};

struct Body {
    std::vector<Mode> modes;
};

// Amplitude decay rate of a mode: the material's own loss plus what the mounting, the hand
// holding it and the air take (the same at every frequency).
double decayRate(double hz, double loss, double mounting) { return kPi * loss * hz + mounting; }

// Pressure gain of a mode radiated by a body of characteristic size `size` (metres): a body
// small against the wavelength radiates as (ka)², and a plate below its coincidence frequency
// radiates only from its edges and corners.
double radiationGain(double hz, double size, double coincidenceHz = 0) {
    const double ka = 2 * kPi * hz * size / kSpeedOfSound;
    double efficiency = ka * ka / (1 + ka * ka);
    if (coincidenceHz > 0 && hz < coincidenceHz) {
        efficiency *= std::max(0.03, std::sqrt(hz / coincidenceHz));
    }
    return std::sqrt(efficiency);
}

// Keeps the lowest `keep` modes and a random choice of the rest up to `most`, raising the chosen
// ones so that the dense upper range keeps its energy.
void thinModes(std::vector<Mode>& modes, std::size_t most, std::size_t keep, SeededRandom& random) {
    std::sort(modes.begin(), modes.end(), [](const Mode& a, const Mode& b) { return a.hz < b.hz; });
    if (modes.size() <= most) {
        return;
    }
    std::vector<Mode> chosen(modes.begin(), modes.begin() + static_cast<std::ptrdiff_t>(keep));
    std::vector<Mode> rest(modes.begin() + static_cast<std::ptrdiff_t>(keep), modes.end());
    const double raise = std::sqrt(static_cast<double>(rest.size()) / static_cast<double>(most - keep));
    for (std::size_t i = 0; i < most - keep; ++i) {
        const std::size_t pick = i + random.index(rest.size() - i);
        std::swap(rest[i], rest[pick]);
        rest[i].gain *= raise;
        chosen.push_back(rest[i]);
    }
    modes = std::move(chosen);
}

// A rectangular plate a × b × h (metres), edges between simply supported and clamped
// (`stiffening` ≥ 1 raises every mode), its two directions differing in stiffness by
// `anisotropy` (wood's grain): f_mn ≈ 0.453·h·(c_x (m/a)² + c_y (n/b)²).
Body plate(double a, double b, double h, Material material, double anisotropy, double stiffening, double mounting,
           SeededRandom& random, std::size_t most = 56) {
    Body body;
    const double cx = material.waveSpeed * anisotropy, cy = material.waveSpeed / anisotropy;
    const double coincidence = 0.5513 * kSpeedOfSound * kSpeedOfSound / (h * material.waveSpeed);
    const double size = 0.5 * std::sqrt(a * b);
    const double k = 0.4534 * h * stiffening;
    for (int m = 1; k * cx * (m / a) * (m / a) < kTopHz && m < 400; ++m) {
        for (int n = 1; n < 400; ++n) {
            const double hz = k * (cx * (m / a) * (m / a) + cy * (n / b) * (n / b)) * (1 + 0.02 * random.normal());
            if (hz >= kTopHz) {
                break;
            }
            body.modes.push_back(
                {hz, decayRate(hz, material.loss, mounting), radiationGain(hz, size, coincidence), m, n});
        }
    }
    thinModes(body.modes, most, std::min<std::size_t>(16, most / 2), random);
    return body;
}

enum class Ends { free, clampedFree, pinned };

// A bar of length L whose cross-section has radius of gyration r:
// f_k = (β_k L)² / (2π L²) · c · r, β_k L from its end conditions.
Body bar(double length, double gyration, Material material, Ends ends, double mounting, double size,
         SeededRandom& random) {
    Body body;
    for (int k = 1; k <= 30; ++k) {
        double betaL = 0;
        switch (ends) {
            case Ends::free: {
                constexpr double kFirst[] = {4.7300, 7.8532, 10.9956, 14.1372};
                betaL = k <= 4 ? kFirst[k - 1] : (2 * k + 1) * kPi / 2;
                break;
            }
            case Ends::clampedFree: {
                constexpr double kFirst[] = {1.8751, 4.6941, 7.8548, 10.9955};
                betaL = k <= 4 ? kFirst[k - 1] : (2 * k - 1) * kPi / 2;
                break;
            }
            case Ends::pinned:
                betaL = k * kPi;
                break;
        }
        const double hz = betaL * betaL / (2 * kPi * length * length) * material.waveSpeed * gyration *
                          (1 + 0.01 * random.normal());
        if (hz >= kTopHz) {
            break;
        }
        body.modes.push_back({hz, decayRate(hz, material.loss, mounting), radiationGain(hz, size) * random.uniform(0.5, 1)});
    }
    return body;
}

// A cup or glass wall as a ring shell of radius R and wall h: the bending modes n = 2, 3, ...
// at f_n = c·h·n(n² − 1) / (2π√12 R² √(n² + 1)), each split into a close pair by the handle
// or an uneven wall (the beating of a struck cup), and the same family a little higher for the
// wall's first axial mode. `loading` (≤ 1) lowers them for the liquid inside.
Body ringShell(double radius, double h, Material material, double loading, double mounting, SeededRandom& random) {
    Body body;
    const double base = material.waveSpeed * h / (2 * kPi * std::sqrt(12.0) * radius * radius) * loading;
    const double split = random.logUniform(0.002, 0.03);
    const double axial = random.uniform(1.2, 1.7);
    for (int n = 2; n <= 12; ++n) {
        const double hz = base * n * (n * n - 1) / std::sqrt(n * n + 1.0);
        if (hz >= kTopHz) {
            break;
        }
        for (const double f : {hz * (1 - split / 2), hz * (1 + split / 2), hz * axial}) {
            if (f < kTopHz) {
                const double gain = radiationGain(f, radius * 1.2) * random.uniform(0.3, 1) * (f == hz * axial ? 0.5 : 1);
                body.modes.push_back({f, decayRate(f, material.loss, mounting), gain});
            }
        }
    }
    return body;
}

// A free circular plate of radius a and thickness h (a cup's base, a wheel):
// f = λ² / (2π a²) · c · h / √12.
Body circularPlate(double radius, double h, Material material, double mounting, SeededRandom& random) {
    constexpr double kLambda2[] = {5.253, 9.084, 12.23, 20.52, 21.6, 33.06, 35.25, 38.52, 40.04, 48.48};
    Body body;
    for (const double l2 : kLambda2) {
        const double hz = l2 / (2 * kPi * radius * radius) * material.waveSpeed * h / std::sqrt(12.0);
        if (hz < kTopHz) {
            body.modes.push_back(
                {hz, decayRate(hz, material.loss, mounting), radiationGain(hz, radius) * random.uniform(0.3, 1)});
        }
    }
    return body;
}

// Modes of the whole structure: a desk top bouncing on its legs, a door swinging in its frame,
// the air in a hollow door. Low and heavily damped.
void addThud(Body& body, double lowestHz, double highestHz, double decayLow, double decayHigh, double gain,
             std::size_t count, double size, SeededRandom& random) {
    for (std::size_t i = 0; i < count; ++i) {
        const double hz = random.logUniform(lowestHz, highestHz);
        body.modes.push_back({hz, random.uniform(decayLow, decayHigh), gain * radiationGain(hz, size) * random.uniform(0.6, 1.2)});
    }
}

// ---- Impacts --------------------------------------------------------------------------------

// One contact: its start, its length (set by how hard the two bodies are), the momentum it
// passes on and, on a plate, where it lands (as fractions of the sides).
struct Impact {
    double time = 0;
    double contact = 0.001;
    double strength = 1;
    double x = 0.5, y = 0.5;
};

// A Hertzian contact force, close to sin^1.5 over the contact time, sampled at the model rate
// with its area (the momentum passed on) equal to `strength`. A contact shorter than a sample
// is one impulse: its spectrum is flat across the band.
std::vector<double> forcePulse(const Impact& impact) {
    const std::size_t length = static_cast<std::size_t>(impact.contact * kRate);
    if (length < 2) {
        return {impact.strength};
    }
    std::vector<double> pulse(length);
    double area = 0;
    for (std::size_t i = 0; i < length; ++i) {
        pulse[i] = std::pow(std::sin(kPi * (i + 0.5) / static_cast<double>(length)), 1.5);
        area += pulse[i];
    }
    for (double& value : pulse) {
        value *= impact.strength / area;
    }
    return pulse;
}

// Runs one mode (an impulse-invariant damped sine) over `drive` from `from` until it has died
// away or the buffer ends, adding its output times `gain` into `out`.
void ringMode(const Mode& mode, const std::vector<double>& drive, std::size_t from, std::size_t lastDrive,
              std::vector<double>& out, double gain) {
    const double r = std::exp(-mode.decay / kRate);
    const double theta = 2 * kPi * mode.hz / kRate;
    const double a1 = 2 * r * std::cos(theta), a2 = r * r, b = std::sin(theta) * gain;
    // 80 dB down after this long.
    const std::size_t tail = samplesOf(80.0 / (8.686 * std::max(mode.decay, 1.0)));
    const std::size_t to = std::min(out.size(), lastDrive + tail);
    double y1 = 0, y2 = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double y = a1 * y1 - a2 * y2 + b * drive[i];
        y2 = y1;
        y1 = y;
        out[i] += y;
    }
}

// Adds the body's vibration under the impacts into `out`, scaled so that this body's own peak is
// `level`. On a plate each mode is excited by its shape at the point struck; other bodies'
// modes vary a little from blow to blow.
void strike(std::vector<double>& out, const Body& body, std::span<const Impact> impacts, double level,
            SeededRandom& random) {
    if (body.modes.empty() || impacts.empty() || level <= 0) {
        return;
    }
    std::vector<std::vector<double>> pulses;
    std::vector<std::size_t> starts;
    std::size_t first = out.size(), last = 0;
    for (const Impact& impact : impacts) {
        pulses.push_back(forcePulse(impact));
        starts.push_back(samplesOf(impact.time));
        first = std::min(first, starts.back());
        last = std::max(last, starts.back() + pulses.back().size());
    }
    if (first >= out.size()) {
        return;
    }
    last = std::min(last, out.size());
    std::vector<double> response(out.size(), 0.0), drive(out.size(), 0.0);
    for (const Mode& mode : body.modes) {
        std::fill(drive.begin() + static_cast<std::ptrdiff_t>(first), drive.begin() + static_cast<std::ptrdiff_t>(last), 0.0);
        for (std::size_t k = 0; k < impacts.size(); ++k) {
            const double shape = mode.m > 0 ? std::sin(kPi * mode.m * impacts[k].x) * std::sin(kPi * mode.n * impacts[k].y)
                                            : 1 + 0.25 * random.normal();
            for (std::size_t i = 0; i < pulses[k].size() && starts[k] + i < out.size(); ++i) {
                drive[starts[k] + i] += shape * pulses[k][i];
            }
        }
        ringMode(mode, drive, first, last, response, mode.gain);
    }
    double peak = 0;
    for (const double value : response) {
        peak = std::max(peak, std::abs(value));
    }
    if (peak > 0) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] += response[i] * level / peak;
        }
    }
}

// What the striking body itself radiates: its sudden stop is a short pressure pulse shaped like
// the change of the contact force (the crack of a knuckle on wood, the tick of a nail).
void addContactCrack(std::vector<double>& out, std::span<const Impact> impacts, double level) {
    std::vector<double> crack(out.size(), 0.0);
    double peak = 0;
    for (const Impact& impact : impacts) {
        const std::vector<double> pulse = forcePulse(impact);
        const std::size_t start = samplesOf(impact.time);
        for (std::size_t i = 0; i <= pulse.size() && start + i < out.size(); ++i) {
            const double now = i < pulse.size() ? pulse[i] : 0.0;
            const double before = i > 0 ? pulse[i - 1] : 0.0;
            crack[start + i] += now - before;
            peak = std::max(peak, std::abs(crack[start + i]));
        }
    }
    if (peak > 0) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] += crack[i] * level / peak;
        }
    }
}

// A burst of noise (air squeezed out under a palm, the scrape of a foot) in a band, added at
// `time` with peak `level`.
void addNoiseBurst(std::vector<double>& out, double time, double seconds, double lowHz, double highHz, double level,
                   SeededRandom& random) {
    const std::size_t start = samplesOf(time), length = std::max<std::size_t>(2, samplesOf(seconds));
    std::vector<double> noise = whiteNoise(length, random);
    Biquad::highPass(lowHz, 0.7, kRate).run(noise);
    Biquad::lowPass(std::min(highHz, 7500.0), 0.7, kRate).run(noise);
    double peak = 0;
    for (std::size_t i = 0; i < length; ++i) {
        noise[i] *= std::exp(-5.0 * static_cast<double>(i) / static_cast<double>(length));
        peak = std::max(peak, std::abs(noise[i]));
    }
    for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
        out[start + i] += noise[i] * level / std::max(peak, 1e-12);
    }
}

// Strikes at a rhythm: `count` blows at about `perSecond`, each a little early or late and of its
// own strength; the contact shortens as a blow gets harder (Hertz: t ∝ v^−1/5).
std::vector<Impact> blows(std::size_t count, double perSecond, double contact, SeededRandom& random) {
    std::vector<Impact> impacts;
    double time = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Impact impact;
        impact.time = time;
        impact.strength = random.uniform(0.5, 1.0) * (i == 0 ? random.uniform(1.0, 1.3) : 1.0);
        impact.contact = contact * std::pow(impact.strength, -0.2) * random.uniform(0.85, 1.15);
        impact.x = random.uniform(0.1, 0.9);
        impact.y = random.uniform(0.1, 0.9);
        impacts.push_back(impact);
        time += random.uniform(0.85, 1.15) / perSecond;
    }
    return impacts;
}

// Knocks come single or in groups of two to four at three to eight a second.
std::size_t knockCount(SeededRandom& random) { return random.chance(0.35) ? 1 : 2 + random.index(3); }

// A buffer long enough for the last blow and the ring after it.
std::vector<double> canvas(double lastTime, double ring) {
    return std::vector<double>(samplesOf(std::min(kLongestSeconds, lastTime + ring)) + 1, 0.0);
}

// ---- Desk tops, tables and doors ------------------------------------------------------------

Body deskTop(bool table, SeededRandom& random) {
    const double draw = random.unit();
    const Stuff stuff = draw < 0.35 ? Stuff::wood : draw < 0.75 ? Stuff::mdf : draw < 0.85 ? Stuff::glass : Stuff::metal;
    const double a = table ? random.uniform(0.8, 2.4) : random.uniform(1.0, 1.8);
    const double b = table ? random.uniform(0.6, 1.1) : random.uniform(0.55, 0.9);
    double h = 0;
    switch (stuff) {
        case Stuff::wood: h = random.uniform(0.018, table ? 0.05 : 0.04); break;
        case Stuff::mdf: h = random.uniform(0.015, 0.03); break;
        case Stuff::glass: h = random.uniform(0.006, 0.012); break;
        default: h = random.uniform(0.0012, 0.002); break;  // a steel sheet on a frame
    }
    // Legs, joints, a frame and whatever stands on the desk take energy at every frequency: a
    // desk's thud is gone in a tenth to a half of a second.
    const double mounting = random.uniform(12, stuff == Stuff::metal ? 80 : 50);
    const double anisotropy = stuff == Stuff::wood ? random.uniform(1.1, 1.8) : random.uniform(1.0, 1.05);
    Body body = plate(a, b, h, drawMaterial(stuff, random), anisotropy, random.uniform(1.0, 1.6), mounting, random);
    addThud(body, 35, 120, 20, 70, random.uniform(0.3, 1.5), 1 + random.index(2), 0.5 * std::sqrt(a * b), random);
    return body;
}

Body door(SeededRandom& random) {
    const double a = random.uniform(1.95, 2.1), b = random.uniform(0.7, 0.92);
    Body body;
    if (random.chance(0.6)) {
        // Hollow core: two thin hardboard skins; the air between them and the light door as a
        // whole give the boom.
        body = plate(a, b, random.uniform(0.003, 0.005), drawMaterial(Stuff::mdf, random), 1.0, random.uniform(1.0, 1.4),
                     random.uniform(8, 30), random);
        addThud(body, 60, 170, 25, 70, random.uniform(1.5, 3.5), 2 + random.index(2), 0.6, random);
    } else {
        body = plate(a, b, random.uniform(0.035, 0.045), drawMaterial(Stuff::wood, random), random.uniform(1.2, 1.8),
                     random.uniform(1.0, 1.4), random.uniform(5, 25), random);
        addThud(body, 30, 100, 15, 45, random.uniform(1.0, 2.5), 1 + random.index(2), 0.6, random);
    }
    return body;
}

Body pen(SeededRandom& random) {
    const bool metal = random.chance(0.3);
    const double outer = random.uniform(0.0035, 0.005), inner = outer * random.uniform(0.6, 0.85);
    return bar(random.uniform(0.12, 0.15), std::sqrt(outer * outer + inner * inner) / 2,
               drawMaterial(metal ? Stuff::metal : Stuff::plastic, random), Ends::free, random.uniform(5, 40), 0.04,
               random);
}

Body cup(bool held, SeededRandom& random) {
    const bool glass = random.chance(0.35);
    const Material material = drawMaterial(glass ? Stuff::glass : Stuff::ceramic, random);
    const double radius = random.uniform(0.03, 0.045);
    const double wall = glass ? random.uniform(0.0012, 0.0035) : random.uniform(0.003, 0.006);
    // Liquid lowers the modes and damps them; a hand damps them more.
    const bool full = random.chance(0.4);
    const double loading = full ? random.uniform(0.7, 0.95) : 1.0;
    const double mounting = (held ? random.uniform(10, 40) : random.uniform(0.5, 6)) + (full ? random.uniform(2, 15) : 0);
    Body body = ringShell(radius, wall, material, loading, mounting, random);
    const Body base = circularPlate(radius * random.uniform(0.8, 1.0), wall * random.uniform(1.2, 2.0), material, mounting, random);
    body.modes.insert(body.modes.end(), base.modes.begin(), base.modes.end());
    return body;
}

std::vector<double> knock(SeededRandom& random) {
    const double perSecond = random.uniform(3, 8);
    const double draw = random.unit();
    std::vector<double> out;
    if (draw < 0.4) {
        // Knuckles on a desk top, a table or a door: a soft, long contact that excites the
        // low plate modes and the thud of the whole structure.
        const double which = random.unit();
        const bool isDoor = which < 0.3;
        const Body body = isDoor ? door(random) : deskTop(which > 0.65, random);
        const auto impacts = blows(knockCount(random), perSecond, random.logUniform(0.0006, 0.0025), random);
        out = canvas(impacts.back().time, 0.6);
        strike(out, body, impacts, 1.0, random);
        addContactCrack(out, impacts, random.uniform(0.05, 0.35));
        if (isDoor && random.chance(0.3)) {
            // The latch rattles in its keeper a few milliseconds after each blow.
            std::vector<Impact> rattles;
            for (const Impact& impact : impacts) {
                rattles.push_back({impact.time + random.uniform(0.004, 0.02), random.uniform(0.00003, 0.0001),
                                   impact.strength * random.uniform(0.3, 1.0)});
            }
            const Body latch = bar(random.uniform(0.02, 0.04), random.uniform(0.001, 0.002), drawMaterial(Stuff::metal, random),
                                   Ends::clampedFree, random.uniform(20, 80), 0.02, random);
            strike(out, latch, rattles, random.uniform(0.05, 0.25), random);
        }
    } else if (draw < 0.55) {
        // A fist thump: a long, soft contact; mostly the lowest modes, sometimes things on the
        // desk jump and land again.
        const Body body = deskTop(random.chance(0.4), random);
        const auto impacts = blows(random.chance(0.6) ? 1 : 2 + random.index(2), perSecond * 0.7,
                                   random.logUniform(0.004, 0.015), random);
        out = canvas(impacts.back().time, 0.6);
        strike(out, body, impacts, 1.0, random);
        if (random.chance(0.4)) {
            std::vector<Impact> landings;
            for (const Impact& impact : impacts) {
                landings.push_back({impact.time + random.uniform(0.02, 0.08), random.uniform(0.00005, 0.0003),
                                    impact.strength, random.uniform(0.1, 0.9), random.uniform(0.1, 0.9)});
            }
            strike(out, random.chance(0.5) ? pen(random) : cup(false, random), landings, random.uniform(0.1, 0.4), random);
        }
    } else if (draw < 0.65) {
        // A palm slap: a flat, moderately soft contact and the air squeezed out from under the
        // hand.
        const Body body = deskTop(random.chance(0.4), random);
        const auto impacts = blows(knockCount(random), perSecond, random.logUniform(0.0015, 0.005), random);
        out = canvas(impacts.back().time, 0.5);
        strike(out, body, impacts, 1.0, random);
        const double low = random.uniform(400, 1200), high = random.uniform(2500, 7000), level = random.uniform(0.2, 0.9);
        for (const Impact& impact : impacts) {
            addNoiseBurst(out, impact.time, random.uniform(0.002, 0.008), low, high, level * impact.strength, random);
        }
    } else if (draw < 0.8) {
        // A pen or a fingernail: a hard, short contact that reaches the desk's upper modes; a
        // pen rings on its own, a fingertip follows the nail down.
        const Body desk = deskTop(random.chance(0.3), random);
        const bool withPen = random.chance(0.55);
        const auto impacts = blows(knockCount(random), perSecond * random.uniform(1.0, 1.5),
                                   withPen ? random.logUniform(0.00004, 0.0002) : random.logUniform(0.00008, 0.0003), random);
        out = canvas(impacts.back().time, 0.4);
        strike(out, desk, impacts, 1.0, random);
        if (withPen) {
            strike(out, pen(random), impacts, random.uniform(0.3, 1.0), random);
        } else {
            std::vector<Impact> pads;
            for (const Impact& impact : impacts) {
                pads.push_back({impact.time + random.uniform(0.0005, 0.003), random.uniform(0.002, 0.005),
                                impact.strength * random.uniform(0.5, 1.5), impact.x, impact.y});
            }
            strike(out, desk, pads, random.uniform(0.2, 0.6), random);
        }
        addContactCrack(out, impacts, random.uniform(0.05, 0.3));
    } else {
        // A cup or glass: set down on the desk (its base ring lands, rocks and lands again), or
        // tapped on the rim with a spoon, a nail or a pen.
        const bool setDown = random.chance(0.5);
        const Body vessel = cup(!setDown && random.chance(0.5), random);
        if (setDown) {
            std::vector<Impact> impacts{{0.0, random.logUniform(0.0002, 0.0012), 1.0, random.uniform(0.2, 0.8),
                                         random.uniform(0.2, 0.8)}};
            double time = 0;
            for (std::size_t rock = random.index(4); rock > 0; --rock) {
                time += random.uniform(0.004, 0.02);
                impacts.push_back({time, impacts[0].contact * random.uniform(0.6, 1.0), random.uniform(0.1, 0.5),
                                   impacts[0].x, impacts[0].y});
            }
            out = canvas(time, 1.5);
            strike(out, vessel, impacts, 1.0, random);
            strike(out, deskTop(false, random), impacts, random.uniform(0.2, 0.8), random);
        } else {
            const auto impacts = blows(knockCount(random), perSecond, random.logUniform(0.00003, 0.00015), random);
            out = canvas(impacts.back().time, 2.0);
            strike(out, vessel, impacts, 1.0, random);
            addContactCrack(out, impacts, random.uniform(0.02, 0.2));
        }
    }
    return out;
}

// ---- A mouse ---------------------------------------------------------------------------------

// The shell: a small, curved (so stiffer than flat) plastic plate, held by a hand.
Body mouseShell(SeededRandom& random) {
    return plate(random.uniform(0.09, 0.125), random.uniform(0.055, 0.07), random.uniform(0.0015, 0.0025),
                 drawMaterial(Stuff::plastic, random), 1.0, random.uniform(1.5, 3.0), random.uniform(30, 150), random, 24);
}

// A micro-switch: its snapping metal leaf (a short clamped strip) and its small plastic housing,
// which ring at 2 to 8 kHz.
Body microSwitch(SeededRandom& random) {
    const double thickness = random.uniform(0.0001, 0.0002);
    Body body = bar(random.uniform(0.004, 0.008), thickness / std::sqrt(12.0), drawMaterial(Stuff::metal, random),
                    Ends::clampedFree, random.uniform(40, 200), 0.01, random);
    Body housing = plate(random.uniform(0.009, 0.014), random.uniform(0.005, 0.007), random.uniform(0.0005, 0.0009),
                         drawMaterial(Stuff::plastic, random), 1.0, random.uniform(0.35, 0.7), random.uniform(40, 200),
                         random, 10);
    for (Mode& mode : housing.modes) {
        mode.m = 0;  // too small for the struck point to matter
    }
    body.modes.insert(body.modes.end(), housing.modes.begin(), housing.modes.end());
    for (Mode& mode : body.modes) {
        mode.gain = std::max(mode.gain, 0.3 * random.uniform(0.5, 1));  // the switch sits right under the finger
    }
    return body;
}

std::vector<double> mouse(SeededRandom& random) {
    const Body shell = mouseShell(random);
    const double draw = random.unit();
    std::vector<double> out;
    if (draw < 0.5) {
        // Button clicks: the switch snaps on press and again on release 40 to 200 ms later;
        // the button lever (a plate pinned at both ends) and the shell ring with it.
        const Body snap = microSwitch(random);
        const Body lever = bar(random.uniform(0.035, 0.06), random.uniform(0.0015, 0.0025) / std::sqrt(12.0),
                               drawMaterial(Stuff::plastic, random), Ends::pinned, random.uniform(60, 300), 0.02, random);
        // Silent switches put a rubber damper in the way: a longer contact.
        const double contact = random.chance(0.15) ? random.logUniform(0.0003, 0.001) : random.logUniform(0.000015, 0.00008);
        std::vector<Impact> impacts;
        const std::size_t clicks = random.chance(0.25) ? 2 : 1;
        double time = 0;
        for (std::size_t c = 0; c < clicks; ++c) {
            const double press = random.uniform(0.7, 1.0);
            impacts.push_back({time, contact * random.uniform(0.8, 1.2), press});
            impacts.push_back({time + random.uniform(0.04, 0.2), contact * random.uniform(0.7, 1.2),
                               press * random.uniform(0.3, 0.85)});
            time = impacts.back().time + random.uniform(0.02, 0.12);
        }
        out = canvas(impacts.back().time, 0.25);
        strike(out, snap, impacts, 1.0, random);
        strike(out, lever, impacts, random.uniform(0.15, 0.6), random);
        strike(out, shell, impacts, random.uniform(0.2, 0.7), random);
        addContactCrack(out, impacts, random.uniform(0.05, 0.3));
    } else if (draw < 0.75) {
        // The wheel: a spring leaf rides over the detents, 3 to 15 ticks at 5 to 30 a second,
        // the rate drifting as the finger speeds up or slows down.
        Body detent = bar(random.uniform(0.005, 0.01), random.uniform(0.00015, 0.0003) / std::sqrt(12.0),
                          drawMaterial(Stuff::metal, random), Ends::clampedFree, random.uniform(40, 200), 0.01, random);
        for (Mode& mode : detent.modes) {
            mode.gain = std::max(mode.gain, 0.3);
        }
        const std::size_t ticks = 3 + random.index(13);
        const double startRate = random.uniform(5, 30), endRate = random.uniform(5, 30);
        const double contact = random.logUniform(0.00004, 0.00025);
        std::vector<Impact> impacts;
        double time = 0;
        for (std::size_t t = 0; t < ticks && time < kLongestSeconds - 0.3; ++t) {
            impacts.push_back({time, contact * random.uniform(0.8, 1.2), random.uniform(0.5, 1.0)});
            const double rate = startRate + (endRate - startRate) * static_cast<double>(t) / static_cast<double>(ticks);
            time += random.uniform(0.85, 1.15) / rate;
        }
        out = canvas(impacts.back().time, 0.2);
        strike(out, detent, impacts, 1.0, random);
        strike(out, shell, impacts, random.uniform(0.2, 0.8), random);
    } else {
        // Put down on a pad or on the bare desk (the feet land, bounce and land again), and
        // sometimes slid: the feet stick and slip over the surface's roughness.
        const bool pad = random.chance(0.5);
        const double contact = pad ? random.logUniform(0.001, 0.004) : random.logUniform(0.0002, 0.0008);
        std::vector<Impact> impacts{{0.0, contact, 1.0, random.uniform(0.2, 0.8), random.uniform(0.2, 0.8)}};
        double time = 0;
        for (std::size_t bounce = random.index(3); bounce > 0; --bounce) {
            time += random.uniform(0.008, 0.035);
            impacts.push_back({time, contact, random.uniform(0.1, 0.4), impacts[0].x, impacts[0].y});
        }
        const bool slide = random.chance(0.5);
        const double slideStart = time + random.uniform(0.03, 0.15), slideSeconds = random.uniform(0.2, 0.9);
        out = canvas(slide ? slideStart + slideSeconds : time, 0.3);
        const Body desk = deskTop(false, random);
        strike(out, shell, impacts, 1.0, random);
        strike(out, desk, impacts, pad ? random.uniform(0.1, 0.4) : random.uniform(0.4, 1.0), random);
        if (slide) {
            std::vector<Impact> slips;
            const double rate = random.uniform(400, 3000);
            for (double t = slideStart; t < slideStart + slideSeconds;) {
                const double speed = std::pow(std::sin(kPi * (t - slideStart) / slideSeconds), 2);
                t += -std::log(1 - random.unit()) / (rate * std::max(speed, 0.05));
                slips.push_back({t, random.logUniform(0.00003, 0.0002), speed * -std::log(1 - random.unit()),
                                 random.unit(), random.unit()});
            }
            const double level = random.uniform(0.1, 0.5);
            strike(out, shell, slips, level, random);
            strike(out, desk, slips, level * random.uniform(0.2, 0.6), random);
        }
    }
    return out;
}

// ---- A keyboard ------------------------------------------------------------------------------

enum class KeyboardKind { clicky, linear, membrane, laptop };

struct Keyboard {
    KeyboardKind kind = KeyboardKind::linear;
    Body frame;       // the plate and case under the keys (a laptop's deck)
    Body keycap;      // a key cap's own shell
    Body clickJacket; // the snapping part of a clicky switch
    Body spring;      // a switch spring's ping (empty: this keyboard does not ping)
    Body spaceBar;    // the long key cap
    Body stabiliser;  // the space bar's wire
    double travel = 0.004;
    double bottomContact = 0.0001;  // the key landing on its stop
};

Keyboard drawKeyboard(SeededRandom& random) {
    Keyboard keyboard;
    const double draw = random.unit();
    keyboard.kind = draw < 0.3 ? KeyboardKind::clicky : draw < 0.55 ? KeyboardKind::linear : draw < 0.8 ? KeyboardKind::membrane : KeyboardKind::laptop;
    const bool laptop = keyboard.kind == KeyboardKind::laptop;
    const bool mechanical = keyboard.kind == KeyboardKind::clicky || keyboard.kind == KeyboardKind::linear;
    // A steel or aluminium plate in a plastic case, a plastic membrane board, a laptop's deck.
    const Stuff frameStuff = mechanical ? (random.chance(0.7) ? Stuff::metal : Stuff::plastic) : laptop && random.chance(0.6) ? Stuff::metal : Stuff::plastic;
    keyboard.frame = plate(laptop ? random.uniform(0.28, 0.36) : random.uniform(0.3, 0.45), laptop ? random.uniform(0.1, 0.12) : random.uniform(0.1, 0.15),
                           frameStuff == Stuff::metal ? random.uniform(0.001, 0.0016) : random.uniform(0.0015, 0.003),
                           drawMaterial(frameStuff, random), 1.0, random.uniform(1.0, 1.8), random.uniform(20, 120), random, 40);
    // The case's air and the whole board rocking on its feet: the low "thock".
    addThud(keyboard.frame, 150, 600, 40, 150, random.uniform(0.2, 1.0), 1 + random.index(2), 0.15, random);
    const double capSide = random.uniform(0.014, 0.018);
    keyboard.keycap = plate(capSide, capSide * random.uniform(0.9, 1.1), laptop ? random.uniform(0.0007, 0.001) : random.uniform(0.001, 0.0018),
                            drawMaterial(Stuff::plastic, random), 1.0, random.uniform(0.4, 0.8), random.uniform(60, 250), random, 10);
    for (Mode& mode : keyboard.keycap.modes) {
        mode.m = 0;
        mode.gain = std::max(mode.gain, 0.3);
    }
    keyboard.travel = laptop ? random.uniform(0.001, 0.0015) : random.uniform(0.0035, 0.004);
    switch (keyboard.kind) {
        case KeyboardKind::clicky:
        case KeyboardKind::linear:
            // Plastic on plastic, or softened by an O-ring.
            keyboard.bottomContact = random.chance(0.2) ? random.logUniform(0.0003, 0.001) : random.logUniform(0.00005, 0.0002);
            break;
        case KeyboardKind::membrane:
            keyboard.bottomContact = random.logUniform(0.0006, 0.002);  // a rubber dome under the stem
            break;
        case KeyboardKind::laptop:
            keyboard.bottomContact = random.logUniform(0.0002, 0.0006);
            break;
    }
    if (keyboard.kind == KeyboardKind::clicky) {
        keyboard.clickJacket = plate(random.uniform(0.004, 0.007), random.uniform(0.003, 0.005), random.uniform(0.0003, 0.0006),
                                     drawMaterial(Stuff::plastic, random), 1.0, random.uniform(0.5, 1.0), random.uniform(60, 250), random, 8);
        for (Mode& mode : keyboard.clickJacket.modes) {
            mode.m = 0;
            mode.gain = std::max(mode.gain, 0.3);
        }
    }
    if (mechanical && random.chance(0.5)) {
        // A coil spring's bending modes, lightly damped: a faint metallic ping.
        const double fundamental = random.uniform(400, 1200);
        for (int k = 1; fundamental * k < kTopHz; ++k) {
            const double hz = fundamental * k * (1 + 0.01 * random.normal());
            keyboard.spring.modes.push_back({hz, decayRate(hz, random.logUniform(0.001, 0.004), 10), random.uniform(0.1, 1)});
        }
    }
    keyboard.spaceBar = bar(random.uniform(0.1, 0.14), random.uniform(0.0015, 0.0025) / std::sqrt(12.0),
                            drawMaterial(Stuff::plastic, random), Ends::free, random.uniform(30, 120), 0.05, random);
    keyboard.stabiliser = bar(random.uniform(0.08, 0.12), random.uniform(0.0012, 0.0016) / 4, drawMaterial(Stuff::metal, random),
                              Ends::free, random.uniform(20, 80), 0.02, random);
    return keyboard;
}

// The sounds of one key press and release starting at `time`, added to the impact lists of the
// bodies that hear them.
struct KeyImpacts {
    std::vector<Impact> frame, keycap, click, spring, spaceBar, stabiliser, fingertip;
};

void pressKey(const Keyboard& keyboard, double time, double hold, bool space, double strength, KeyImpacts& into,
              SeededRandom& random) {
    const double x = random.uniform(0.05, 0.95), y = space ? random.uniform(0.05, 0.2) : random.uniform(0.2, 0.95);
    // The fingertip lands on the cap (silent for a typist who rests on the keys), the key travels
    // down and lands on its stop.
    if (random.chance(0.6)) {
        into.fingertip.push_back({time, random.logUniform(0.003, 0.008), strength * random.uniform(0.3, 1.0), x, y});
    }
    const double speed = random.uniform(0.1, 0.4) * std::sqrt(strength);  // m/s
    const double bottom = time + keyboard.travel / speed;
    const double contact = keyboard.bottomContact * std::pow(strength, -0.2);
    into.frame.push_back({bottom, contact, strength, x, y});
    (space ? into.spaceBar : into.keycap).push_back({bottom, contact, strength, x, y});
    if (keyboard.kind == KeyboardKind::clicky) {
        into.click.push_back({time + 0.5 * (bottom - time) * random.uniform(0.8, 1.2), random.logUniform(0.00002, 0.00006),
                              random.uniform(0.6, 1.0), x, y});
    }
    // The cap rocks on its stem and knocks once or twice more.
    for (std::size_t k = random.index(3); k > 0; --k) {
        (space ? into.spaceBar : into.keycap)
            .push_back({bottom + random.uniform(0.0015, 0.008), contact, strength * random.uniform(0.05, 0.3), x, y});
    }
    // Released, the spring drives the key back up against its top stop.
    const double release = bottom + hold;
    const double top = release + keyboard.travel / random.uniform(0.2, 0.5);
    const double topStrength = strength * (keyboard.kind == KeyboardKind::membrane ? random.uniform(0.1, 0.3) : random.uniform(0.2, 0.7));
    into.frame.push_back({top, contact * random.uniform(0.8, 1.5), topStrength, x, y});
    (space ? into.spaceBar : into.keycap).push_back({top, contact, topStrength, x, y});
    if (keyboard.kind == KeyboardKind::clicky) {
        into.click.push_back({release + 0.5 * (top - release), random.logUniform(0.00002, 0.00006), random.uniform(0.2, 0.6), x, y});
    }
    if (!keyboard.spring.modes.empty()) {
        into.spring.push_back({bottom, 0.00005, strength});
        into.spring.push_back({top, 0.00005, topStrength});
    }
    if (space) {
        // The stabiliser wire clicks in its housings at both ends of the travel.
        for (const double at : {bottom, top}) {
            for (std::size_t k = 2 + random.index(4); k > 0; --k) {
                into.stabiliser.push_back({at + random.uniform(-0.002, 0.012), random.logUniform(0.00003, 0.0001),
                                           strength * random.uniform(0.2, 1.0)});
            }
        }
    }
}

std::vector<double> keyboard(SeededRandom& random) {
    const Keyboard board = drawKeyboard(random);
    KeyImpacts impacts;
    double time = 0, last = 0;
    const double clipStrength = random.uniform(0.4, 1.0);
    if (random.chance(0.35)) {
        // One key, now and then the space bar.
        const bool space = random.chance(0.25);
        pressKey(board, 0, random.uniform(0.04, 0.25), space, clipStrength * (space ? 1.3 : 1.0), impacts, random);
    } else {
        // Typing: words of a few letters at 3 to 10 keys a second, a space after each word with a
        // pause around it, some keys pressed before the last is released.
        const double perSecond = random.uniform(3, 10);
        const double target = random.uniform(0.6, 2.7);
        while (time < target) {
            const std::size_t letters = 1 + random.index(8);
            for (std::size_t l = 0; l < letters && time < target; ++l) {
                pressKey(board, time, random.uniform(0.05, 0.14), false, clipStrength * random.uniform(0.6, 1.0), impacts, random);
                last = time;
                time += std::exp(0.3 * random.normal()) / perSecond;
            }
            time += random.uniform(0.1, 0.6) / perSecond;
            if (time < target) {
                pressKey(board, time, random.uniform(0.05, 0.12), true, clipStrength * random.uniform(0.8, 1.3), impacts, random);
                last = time;
                time += random.uniform(1.2, 2.5) / perSecond;
            }
        }
    }
    std::vector<double> out = canvas(last + 0.2, 0.2);
    auto byTime = [](std::vector<Impact>& list) {
        std::sort(list.begin(), list.end(), [](const Impact& a, const Impact& b) { return a.time < b.time; });
    };
    for (auto* list : {&impacts.frame, &impacts.keycap, &impacts.click, &impacts.spring, &impacts.spaceBar,
                       &impacts.stabiliser, &impacts.fingertip}) {
        byTime(*list);
    }
    const bool laptop = board.kind == KeyboardKind::laptop;
    strike(out, board.frame, impacts.frame, 1.0, random);
    strike(out, board.keycap, impacts.keycap, random.uniform(0.3, laptop ? 0.6 : 1.0), random);
    strike(out, board.frame, impacts.fingertip, random.uniform(0.05, 0.3), random);
    strike(out, board.clickJacket, impacts.click, random.uniform(0.6, 1.5), random);
    strike(out, board.spring, impacts.spring, random.uniform(0.02, 0.12), random);
    strike(out, board.spaceBar, impacts.spaceBar, random.uniform(0.5, 1.2), random);
    strike(out, board.stabiliser, impacts.stabiliser, random.uniform(0.1, 0.5), random);
    return out;
}

// The desk's reflection and anything else close to the microphone: a few copies a fraction of a
// millisecond to a few milliseconds late.
void addNearReflections(std::vector<double>& samples, SeededRandom& random) {
    const std::vector<double> direct = samples;
    for (std::size_t k = 1 + random.index(3); k > 0; --k) {
        const std::size_t delay = 1 + samplesOf(random.uniform(0.0003, 0.006));
        const double gain = random.uniform(0.1, 0.5) * (random.chance(0.8) ? 1 : -1);
        for (std::size_t i = delay; i < samples.size(); ++i) {
            samples[i] += gain * direct[i - delay];
        }
    }
}

}  // namespace

std::vector<float> modalDeskSound(std::string_view name, SeededRandom& random) {
    std::vector<double> made;
    if (name == "knock") {
        made = knock(random);
    } else if (name == "mouse") {
        made = mouse(random);
    } else if (name == "keyboard") {
        made = keyboard(random);
    } else {
        return {};
    }
    if (random.chance(0.5)) {
        addNearReflections(made, random);
    }
    // Onset at sample 0; the end where the ring has fallen 60 dB, within the clip lengths.
    double peak = 0;
    for (const double value : made) {
        peak = std::max(peak, std::abs(value));
    }
    const auto first = std::find_if(made.begin(), made.end(), [&](double v) { return std::abs(v) > peak * 1e-4; });
    made.erase(made.begin(), first);
    std::size_t end = made.size();
    while (end > 0 && std::abs(made[end - 1]) < peak * 1e-3) {
        --end;
    }
    end = std::clamp(end, samplesOf(kShortestSeconds), samplesOf(kLongestSeconds));
    made.resize(end, 0.0);
    // A glass can still be ringing at the longest length: fade it rather than cut it.
    const std::size_t fade = std::min<std::size_t>(made.size(), samplesOf(0.01));
    for (std::size_t i = 0; i < fade; ++i) {
        made[made.size() - 1 - i] *= 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / static_cast<double>(fade));
    }
    std::vector<float> out(made.begin(), made.end());
    normalisePeak(out);
    return out;
}

}  // namespace burlix::tools
