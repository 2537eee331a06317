// The shape curves. The plain ones follow their formulas point by point. The pattern curves
// (5 .. 54) are built from a few envelope segments on the step's share x = k / 359: exponential
// and logarithmic falls and rises, attack-release, ADSR, holds with a release, ducks, swells
// and triangles, repeated 2, 3 or 4 times for the "2x", "3x" and "4x" patterns, scaled to the
// pattern maximum. Five of them are held to measured reference points (phases 0, 90, 180, 270
// and 359): the difference between the curve and its reference at those phases is spread
// between them with a smooth step, so the curve keeps its kind and meets every reference point.
#include "SubRate/Components/RhythmicStepGenerator/ShapeTables.h"

#include <algorithm>
#include <cmath>

namespace Calliven
{
const char* const ShapeNames[ShapeTables::kNumShapes] = {
    "All On",          "Triangle",        "Sine",           "Saw Down",        "Saw Up",
    "Exp Down",        "Exp Up",          "Log Down",       "Log Up",          "25% Pulse Long",
    "25% Pulse Short", "50% Pulse Long",  "50% Pulse Mid",  "50% Pulse Short", "75% Pulse Log",
    "ADSR Fast",       "ADSR Mid",        "ADSR Slow",      "A-R Punchy",      "A-R Fast",
    "A-R Mid",         "A-R Slow",        "Ducked Long",    "Ducked Short",    "Sforzando",
    "Swell Sine",      "2x 50% Exp",      "2x A-R Chug",    "2x A-R Full",     "2x A-R Tight",
    "2x Exp Even",     "2x Exp Punchy",   "2x Exp-Soft",    "2x Exp Up",       "2x Log",
    "2x Log-Exp Full", "2x Log-Exp Fast", "2x Soft",        "2x Tri",          "3x Accent A",
    "3x Accent B",     "3x Accent C",     "3x Chug Sharp",  "3x Chug Smooth",  "3x Even Sharp",
    "3x Even Smooth",  "3x Even Tight",   "3x Tri",         "4x Chug A",       "4x Chug B",
    "4x Pttrn Full",   "4x Pttrn Punchy", "4x Even",        "4x Log-Exp",      "4x Tri",
    "All Off"};

namespace
{
constexpr double kPi = 3.14159265358979323846;

// --- envelope segments on t in 0..1, each 0..1 ---------------------------------------------------
/** 1 at t = 0 falling exponentially (rate r) to exactly 0 at t = 1. */
double ExpFall(double t, double r)
{
    return (std::exp(-r * t) - std::exp(-r)) / (1.0 - std::exp(-r));
}
/** 0 at t = 0 rising slowly, then fast, to 1. */
double ExpRise(double t, double r) { return ExpFall(1.0 - t, r); }
/** 1 at t = 0 falling slowly, then fast, to 0. */
double LogFall(double t, double r) { return 1.0 - ExpFall(1.0 - t, r); }
/** 0 at t = 0 rising fast, then slowly, to 1. */
double LogRise(double t, double r) { return 1.0 - ExpFall(t, r); }

/** Held at 1 for the share hold, then an exponential release. */
double HoldRelease(double t, double hold, double r)
{
    return t < hold ? 1.0 : ExpFall((t - hold) / (1.0 - hold), r);
}
/** Held at 1 for the share hold, then a logarithmic release. */
double HoldLogRelease(double t, double hold, double r)
{
    return t < hold ? 1.0 : LogFall((t - hold) / (1.0 - hold), r);
}
/** A fast-then-slow attack over the share attack, then an exponential release. */
double AttackRelease(double t, double attack, double r)
{
    return t < attack ? LogRise(t / attack, 3.0) : ExpFall((t - attack) / (1.0 - attack), r);
}
/** Attack, decay to the sustain level, sustain until release, release. */
double Adsr(double t, double attack, double decay, double sustain, double release, double r)
{
    if (t < attack)
        return t / attack;
    if (t < attack + decay)
        return sustain + (1.0 - sustain) * ExpFall((t - attack) / decay, 4.0);
    if (t < release)
        return sustain;
    return sustain * ExpFall((t - release) / (1.0 - release), r);
}
/** Silent, rising steeply around centre to 1, then let go from fallFrom on. */
double Ducked(double t, double centre, double steepness, double fallFrom)
{
    const double rise = 1.0 / (1.0 + std::exp(-steepness * (t - centre)));
    return t < fallFrom ? rise : rise * LogFall((t - fallFrom) / (1.0 - fallFrom), 3.0);
}
/** A sharp accent, a drop to a low level that holds, then a release. */
double Sforzando(double t)
{
    if (t < 0.02)
        return t / 0.02;
    if (t < 0.85)
        return 0.3 + 0.7 * ExpFall(std::min(1.0, (t - 0.02) / 0.2), 5.0);
    return 0.3 * ExpFall((t - 0.85) / 0.15, 3.0);
}
double Swell(double t, double power) { return std::pow(std::sin(kPi * t), power); }
double Tri(double t) { return 1.0 - std::fabs(2.0 * t - 1.0); }
double Soft(double t) { return 0.5 - 0.5 * std::cos(2.0 * kPi * t); }
/** A log rise over the share rise, then an exponential fall. */
double LogExp(double t, double rise, double r)
{
    return t < rise ? LogRise(t / rise, 4.0) : ExpFall((t - rise) / (1.0 - rise), r);
}

/** Repeats a segment n times over the step; each repetition at its own level (1 without). */
template <typename Segment> double Repeat(double x, int n, Segment segment, const double* levels = nullptr)
{
    const int i = std::min(n - 1, static_cast<int>(x * n));
    const double t = x * n - i;
    return (levels != nullptr ? levels[i] : 1.0) * segment(t);
}

/** The pattern curve of list index shape at share x, before scaling (0..1). */
double PatternCurve(int shape, double x)
{
    static const double accentA[3] = {1.0, 0.55, 0.55};
    static const double accentB[3] = {0.55, 1.0, 0.55};
    static const double accentC[3] = {0.55, 0.55, 1.0};
    static const double patternFull[4] = {1.0, 0.6, 0.8, 0.6};
    static const double patternPunchy[4] = {1.0, 0.5, 0.75, 0.5};
    switch (shape)
    {
    case 5: return ExpFall(x, 6.3);
    case 6: return ExpRise(x, 5.0);
    case 7: return LogFall(x, 5.0);
    case 8: return LogRise(x, 5.0);
    case 9: return HoldRelease(x, 0.2, 6.0);
    case 10: return HoldRelease(x, 0.2, 14.0);
    case 11: return HoldRelease(x, 0.45, 6.0);
    case 12: return HoldRelease(x, 0.45, 12.0);
    case 13: return HoldRelease(x, 0.45, 25.0);
    case 14: return HoldLogRelease(x, 0.7, 4.0);
    case 15: return Adsr(x, 0.04, 0.12, 0.5, 0.55, 6.0);
    case 16: return Adsr(x, 0.1, 0.2, 0.55, 0.65, 5.0);
    case 17: return Adsr(x, 0.25, 0.25, 0.6, 0.75, 4.0);
    case 18: return AttackRelease(x, 0.02, 8.0);
    case 19: return AttackRelease(x, 0.05, 5.0);
    case 20: return AttackRelease(x, 0.2, 4.0);
    case 21: return AttackRelease(x, 0.45, 3.0);
    case 22: return Ducked(x, 0.44, 18.0, 0.9);
    case 23: return Ducked(x, 0.2, 30.0, 0.92);
    case 24: return Sforzando(x);
    case 25: return 0.957 * Swell(x, 0.65);
    case 26: return Repeat(x, 2, [](double t) { return t < 0.5 ? ExpFall(2.0 * t, 5.0) : 0.0; });
    case 27: return Repeat(x, 2, [](double t) { return AttackRelease(t, 0.03, 12.0); });
    case 28: return Repeat(x, 2, [](double t) { return AttackRelease(t, 0.15, 3.0); });
    case 29: return Repeat(x, 2, [](double t) { return AttackRelease(t, 0.05, 20.0); });
    case 30: return Repeat(x, 2, [](double t) { return ExpFall(t, 5.0); });
    case 31: return Repeat(x, 2, [](double t) { return ExpFall(t, 10.0); });
    case 32: return Repeat(x, 2, [](double t) { return ExpFall(t, 2.5); });
    case 33: return Repeat(x, 2, [](double t) { return ExpRise(t, 5.0); });
    case 34: return Repeat(x, 2, [](double t) { return LogFall(t, 4.0); });
    case 35: return Repeat(x, 2, [](double t) { return LogExp(t, 0.5, 4.0); });
    case 36: return Repeat(x, 2, [](double t) { return LogExp(t, 0.2, 8.0); });
    case 37: return Repeat(x, 2, Soft);
    case 38: return Repeat(x, 2, Tri);
    case 39: return Repeat(x, 3, [](double t) { return AttackRelease(t, 0.04, 8.0); }, accentA);
    case 40: return Repeat(x, 3, [](double t) { return AttackRelease(t, 0.04, 8.0); }, accentB);
    case 41: return Repeat(x, 3, [](double t) { return AttackRelease(t, 0.04, 8.0); }, accentC);
    case 42: return Repeat(x, 3, [](double t) { return HoldRelease(t, 0.3, 25.0); });
    case 43: return Repeat(x, 3, [](double t) { return t < 0.6 ? Swell(t / 0.6, 0.5) : 0.0; });
    case 44: return Repeat(x, 3, [](double t) { return ExpFall(t, 8.0); });
    case 45: return Repeat(x, 3, Soft);
    case 46: return Repeat(x, 3, [](double t) { return ExpFall(t, 16.0); });
    case 47: return Repeat(x, 3, Tri);
    case 48: return Repeat(x, 4, [](double t) { return HoldRelease(t, 0.35, 20.0); });
    case 49: return Repeat(x, 4, [](double t) { return HoldRelease(t, 0.15, 12.0); });
    case 50: return Repeat(x, 4, [](double t) { return AttackRelease(t, 0.1, 4.0); }, patternFull);
    case 51: return Repeat(x, 4, [](double t) { return AttackRelease(t, 0.03, 10.0); }, patternPunchy);
    case 52: return Repeat(x, 4, [](double t) { return ExpFall(t, 6.0); });
    case 53: return Repeat(x, 4, [](double t) { return LogExp(t, 0.4, 5.0); });
    case 54: return Repeat(x, 4, Tri);
    default: return 0.0;
    }
}

/** Reference points of the measured curves at phases 0, 90, 180, 270 and 359. */
struct ReferencePoints
{
    int mShape;
    double mValues[5];
};
constexpr double kTop = static_cast<double>(ShapeTables::kPatternMaximum);
constexpr int kReferencePhases[5] = {0, 90, 180, 270, 359};
constexpr ReferencePoints kReferences[] = {
    {ShapeTables::ExpDown, {kTop, 0.2057, 0.0410, 0.0020, 0.0}},
    {ShapeTables::TwentyFivePercentPulseLong, {kTop, 0.9557, 0.2268, 0.0192, 0.0}},
    {ShapeTables::AdsrFast, {0.0588, 0.4999, 0.4983, 0.0429, 0.0}},
    {ShapeTables::DuckedLong, {0.0, 0.0213, 0.7839, kTop, 0.0394}},
    {ShapeTables::SwellSine, {0.0112, 0.7708, 0.9570, 0.7708, 0.0112}},
};

/** Where the curve moves only one way over points from..to, the held curve must too: a
    correction that dips below 0 and comes back (or overshoots and returns) would otherwise
    leave a small bump against the curve's kind. Keeps the running minimum of a falling span
    and the running maximum of a rising one; a flat or mixed span is left as it is. */
void KeepDirection(const double* original, double* held, int from, int to)
{
    bool falls = true;
    bool rises = true;
    for (int k = from + 1; k <= to; ++k)
    {
        falls = falls && original[k] <= original[k - 1];
        rises = rises && original[k] >= original[k - 1];
    }
    if (falls == rises)
        return;
    for (int k = from + 1; k <= to; ++k)
        held[k] = falls ? std::min(held[k], held[k - 1]) : std::max(held[k], held[k - 1]);
}

/** Fills points (360) with the pattern curve, held to its reference points if it has any. */
void BuildPattern(int shape, float* points)
{
    double original[ShapeTables::kNumPoints];
    double curve[ShapeTables::kNumPoints];
    for (int k = 0; k < ShapeTables::kNumPoints; ++k)
        original[k] = curve[k] = kTop * PatternCurve(shape, k / 359.0);

    for (const ReferencePoints& reference : kReferences)
    {
        if (reference.mShape != shape)
            continue;
        double difference[5];
        for (int j = 0; j < 5; ++j)
            difference[j] = reference.mValues[j] - curve[kReferencePhases[j]];
        for (int j = 0; j < 4; ++j)
        {
            const int from = kReferencePhases[j];
            const int to = kReferencePhases[j + 1];
            // Each reference point belongs to one span: the last span ends on point 359.
            const int last = j == 3 ? to : to - 1;
            for (int k = from; k <= last; ++k)
            {
                const double u = static_cast<double>(k - from) / (to - from);
                const double smooth = u * u * (3.0 - 2.0 * u);
                curve[k] += difference[j] + (difference[j + 1] - difference[j]) * smooth;
            }
        }
    }
    for (int k = 0; k < ShapeTables::kNumPoints; ++k)
        curve[k] = std::clamp(curve[k], 0.0, kTop);
    for (const ReferencePoints& reference : kReferences)
        if (reference.mShape == shape)
            for (int j = 0; j < 4; ++j)
                KeepDirection(original, curve, kReferencePhases[j], kReferencePhases[j + 1]);
    for (int k = 0; k < ShapeTables::kNumPoints; ++k)
        points[k] = static_cast<float>(curve[k]);
}
} // namespace

ShapeTables::ShapeTables()
{
    for (int shape = 0; shape < kNumShapes; ++shape)
    {
        float* points = &mPoints[static_cast<std::size_t>(shape) * kNumPoints];
        for (int k = 0; k < kNumPoints; ++k)
        {
            const float fk = static_cast<float>(k);
            switch (shape)
            {
            case AllOn: points[k] = 1.0f; break;
            case Triangle: points[k] = k <= 179 ? fk / 180.0f : (360.0f - fk) / 180.0f; break;
            case Sine:
                points[k] = static_cast<float>(std::sin(static_cast<double>(fk) * 6.2831854820251465 / 360.0));
                break;
            case SawDown: points[k] = (359.0f - fk) / 359.0f; break;
            case SawUp: points[k] = fk / 359.0f; break;
            case AllOff: points[k] = 0.0f; break;
            default: break;
            }
        }
        if (shape > SawUp && shape < AllOff)
            BuildPattern(shape, points);
    }
}
} // namespace Calliven
