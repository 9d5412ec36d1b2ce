#include "tools/cli/loudness/Loudness.h"

#include "tools/cli/WideVectors.h"
#include "tools/cli/loudness/Interpolator.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cli
{
struct LoudnessMeter::State
{
    State (ebur128_state* s, ebur128_state* peaks, int channels)
        : st (s),
          tp (peaks),
          tail ((size_t) (lead * channels))
    {}
    ~State()
    {
        for (auto* each : { &st, &tp })
            if (*each != nullptr)
                ebur128_destroy (each);
    }
    ebur128_state* st;   // loudness (and for a report, where the steps are not whole: range and short-term)
    ebur128_state* tp;   // true peak, fed only the stretches that could raise it (see feed()); none: not measured

    // The true peak is libebur128's own: its interpolator reads at most the last 25 frames, and its readings
    // never exceed this many times the largest sample among them (1.87 at 4x, 2.31 at 2x oversampling; a
    // little spare for rounding). From 192 kHz it does not oversample: the reading is the sample peak.
    float readingBound = 2.5f;
    static constexpr int lead = 32;   // frames fed ahead of a stretch after a gap (the interpolator keeps 25 at 2x)
    std::vector<float> tail;          // the last `lead` frames fed to `st`, interleaved, oldest first
    // libebur128's interpolator, phase by phase: phases[k][m] weighs the sample m frames back (see reading()).
    std::vector<std::vector<float>> phases;
    std::vector<float> history;        // one channel's lead and stretch, contiguous, for reading()
    const bool wide = wideVectors();   // readings eight at a time
    int tailFrames = 0;
    bool tpCurrent = true;     // `tp` has seen every frame so far (no gap since)
    double truePeak = 0.0;     // the highest reading so far, any channel
    float samplePeak = 0.0f;   // the largest magnitude of any sample so far, any channel
};

namespace
{
double toDb (double amplitude)
{
    return amplitude > 0.0 ? 20.0 * std::log10 (amplitude) : -std::numeric_limits<double>::infinity();
}

double finiteOrNaN (double v)
{
    return std::isfinite (v) ? v : std::numeric_limits<double>::quiet_NaN();
}
}   // namespace

std::unique_ptr<LoudnessMeter> LoudnessMeter::create (int channels, double sampleRate, Kind kind)
{
    // libebur128 takes whole rates from 16 Hz up, and weighs channels beyond two in the 5.1 order (L R C LFE Ls Rs).
    if (channels < 1 || channels > 64 || ! (sampleRate >= 16.0) || sampleRate > 2822400.0)
        return nullptr;
    const auto rate = (unsigned long) std::lround (sampleRate);
    const bool report = kind == Kind::report;
    // Where libebur128's 100 ms steps are whole tenths of a second of frames, each step's energy is read once
    // and the gated figures are worked out from those energies (see integratedFromSteps()). libebur128 itself
    // then only filters and keeps a ring of filtered frames: in its own gated modes it sums every sample's
    // square again for each 400 ms block (4 times) and each 3 s range block (3 times), most of its work. The
    // ring of momentary mode (400 ms) is enough: four whole steps, so a step's sum never straddles the ring's
    // wrap and runs over its frames in order, as it would in short-term mode's 3 s ring.
    // Elsewhere its gated modes give the figures; the integrated-only meter keeps the report's 3 s ring (short-
    // term mode sets it), since the blocks' sums run through the ring in an order that depends on where it wraps.
    // The sample peak is taken here, from the same samples the true peak screens (libebur128's is the same
    // maximum, in one more pass over every sample).
    const bool exactSteps = std::fpclassify ((double) rate - sampleRate) == FP_ZERO && rate % 10 == 0;
    const int gated = report ? EBUR128_MODE_I | EBUR128_MODE_LRA : EBUR128_MODE_I;
    const int mode = exactSteps ? EBUR128_MODE_M : gated | EBUR128_MODE_S;
    auto* state = ebur128_init ((unsigned int) channels, rate, mode);
    auto* peaks = report ? ebur128_init ((unsigned int) channels, rate, EBUR128_MODE_TRUE_PEAK) : nullptr;
    auto s = std::make_unique<State> (state, peaks, channels);
    s->readingBound = rate < 96000 ? 1.9f : rate < 192000 ? 2.35f : 1.01f;
    if (const int factor = rate < 96000 ? 4 : rate < 192000 ? 2 : 1; report && factor > 1)
    {
        // The same filter as libebur128's (Interpolator.h), split into its phases the way libebur128 splits it;
        // coefficients it drops as zero are dropped here too.
        constexpr int taps = interpolator::taps;
        s->phases.assign ((size_t) factor, std::vector<float> ((size_t) (taps / factor + 1), 0.0f));
        for (int j = 0; j < taps; ++j)
        {
            const double c = interpolator::tap (j, factor);
            if (std::abs (c) > 1e-6)
                s->phases[(size_t) (j % factor)][(size_t) (j / factor)] = (float) c;
        }
    }
    if (state == nullptr || (report && peaks == nullptr))
        return nullptr;
    auto meter = std::unique_ptr<LoudnessMeter> (new LoudnessMeter (std::move (s), channels, sampleRate));
    if (exactSteps)
        meter->stepEnergies.assign (stepsPerWindow, 0.0);
    return meter;
}

LoudnessMeter::LoudnessMeter (std::unique_ptr<State> s, int numChannels, double sampleRate)
    : state (std::move (s)),
      channels (numChannels),
      stepFrames (meterStepFrames (sampleRate)),
      stepSeconds (stepFrames / sampleRate)
{}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    interleaved.resize ((size_t) (numSamples * channels));
    sanitize (buffer, 0, numSamples, channels, interleaved.data());
    addInterleaved (interleaved.data(), numSamples);
}

void LoudnessMeter::sanitize (const juce::AudioBuffer<float>& buffer, int start, int numSamples, int channels,
                              float* frames)
{
    for (int c = 0; c < channels; ++c)
    {
        const float* src = buffer.getReadPointer (std::min (c, buffer.getNumChannels() - 1), start);
        for (int i = 0; i < numSamples; ++i)
        {
            // A non-finite sample would poison every figure; the meter hears it as silence.
            const float v = src[i];
            frames[(size_t) (i * channels + c)] = std::isfinite (v) ? v : 0.0f;
        }
    }
}

void LoudnessMeter::addInterleaved (const float* frames, int numFrames)
{
    addSteps (frames, numFrames, true);
}

void LoudnessMeter::addLoudness (const float* frames, int numFrames)
{
    addSteps (frames, numFrames, false);
}

void LoudnessMeter::addSteps (const float* frames, int numFrames, bool peaksToo)
{
    // Split the block where a 100 ms step ends, so that the short-term readings fall on the same frames
    // whatever the block size.
    for (int start = 0; start < numFrames;)
    {
        const int count = std::min (numFrames - start, stepFrames - framesSinceReading);
        const float* piece = frames + (size_t) (start * channels);
        ebur128_add_frames_float (state->st, piece, (size_t) count);
        if (peaksToo && state->tp != nullptr)
            feedTruePeak (piece, count);
        start += count;
        framesSinceReading += count;
        if (framesSinceReading == stepFrames)
        {
            framesSinceReading = 0;
            if (! stepEnergies.empty() || state->tp != nullptr)
            {
                const double reading = readShortTerm();
                if (state->tp != nullptr)
                    shortTerm.push_back ((float) reading);
            }
        }
    }
}

void LoudnessMeter::addPeaks (const float* frames, int numFrames)
{
    // As addInterleaved(), the peaks only: cut where the steps end, so the stretches are the same.
    if (state->tp == nullptr)
        return;
    for (int start = 0; start < numFrames;)
    {
        const int count = std::min (numFrames - start, stepFrames - peakFramesSinceReading);
        feedTruePeak (frames + (size_t) (start * channels), count);
        start += count;
        peakFramesSinceReading += count;
        if (peakFramesSinceReading == stepFrames)
            peakFramesSinceReading = 0;
    }
}

double LoudnessMeter::readShortTerm()
{
    double reading = 0.0;
    if (stepEnergies.empty())
    {
        ebur128_loudness_shortterm (state->st, &reading);
        return reading;
    }
    // libebur128 sums the squares of the whole last 3 s for every short-term reading: read every 100 ms, that
    // is 60 additions per stereo frame, more than all its other work. The same energy is the mean of the
    // last 30 steps' energies, each summed once. It differs from libebur128's reading only in the rounding of
    // the sums (about 1e-13 LU), far under what the float reading keeps.
    double step = 0.0;
    ebur128_loudness_window (state->st, 100, &step);   // the step just ended: its energy as a loudness
    const double ln10 = std::log (10.0);
    stepEnergies[nextStep] = std::isfinite (step) ? std::exp ((step + 0.691) * ln10 / 10.0) : 0.0;
    everyStep.push_back (stepEnergies[nextStep]);
    nextStep = (nextStep + 1) % stepEnergies.size();
    double sum = 0.0;
    for (const double e : stepEnergies)
        sum += e;
    const double energy = sum / (double) stepEnergies.size();
    return energy > 0.0 ? 10.0 * std::log (energy) / ln10 - 0.691 : -HUGE_VAL;   // as libebur128 converts
}

void LoudnessMeter::feedTruePeak (const float* frames, int count)
{
    // In short stretches, so that the quiet ones between loud syllables are left out too.
    constexpr int stretch = 256;
    for (int start = 0; start < count; start += stretch)
        feedTruePeakStretch (frames + (size_t) (start * channels), std::min (stretch, count - start));
}

void LoudnessMeter::feedTruePeakStretch (const float* frames, int count)
{
    // The true peak's interpolation costs as much as all the rest: a stretch whose samples (with the frames
    // before it that the interpolator still reads) cannot reach the highest reading so far is left out. After
    // such a gap, the frames before the stretch go in first, so its readings are the same as without gaps.
    auto& s = *state;
    const auto samples = (size_t) (count * channels);
    float loudest = 0.0f;
    for (size_t i = 0; i < samples; ++i)
        loudest = std::max (loudest, std::abs (frames[i]));
    s.samplePeak = std::max (s.samplePeak, loudest);
    for (int i = 0; i < s.tailFrames * channels; ++i)
        loudest = std::max (loudest, std::abs (s.tail[(size_t) i]));

    // The bound on the samples is loose: where it cannot rule the stretch out, its readings are worked out
    // here (in single precision and vectors, a few times cheaper than libebur128's) and only a stretch whose
    // readings come within rounding of the highest so far goes in.
    if ((double) (loudest * s.readingBound) > s.truePeak && (s.phases.empty() || reading (frames, count) > s.truePeak))
    {
        if (! s.tpCurrent && s.tailFrames > 0)
            ebur128_add_frames_float (s.tp, s.tail.data(), (size_t) s.tailFrames);
        ebur128_add_frames_float (s.tp, frames, (size_t) count);
        // The lead-in's readings are not counted: only this stretch's, read right after it.
        for (int c = 0; c < channels; ++c)
        {
            double v = 0.0;
            if (ebur128_prev_true_peak (s.tp, (unsigned int) c, &v) == EBUR128_SUCCESS)
                s.truePeak = std::max (s.truePeak, v);
        }
        s.tpCurrent = true;
    }
    else
        s.tpCurrent = false;

    // Keep the last `lead` frames for the next lead-in: the newest of the old ones, then this stretch's.
    const int keep = std::min (State::lead, count);
    const int fromOld = std::min (State::lead - keep, s.tailFrames);
    float* tail = s.tail.data();
    std::memmove (tail, tail + (s.tailFrames - fromOld) * channels, (size_t) (fromOld * channels) * sizeof (float));
    std::memcpy (tail + fromOld * channels, frames + (count - keep) * channels,
                 (size_t) (keep * channels) * sizeof (float));
    s.tailFrames = fromOld + keep;
}

namespace
{
/** The largest magnitude of `n` readings of one phase: reading i sums phase[m] * x[i - m] over m = 0..back.
    Each reading's products are added in the order of m at any vector width. */
template <typename Points>
[[gnu::always_inline]] inline float highestReading (const float* x, const float* phase, int back, int n)
{
    constexpr int together = (int) (sizeof (Points) / sizeof (float));
    Points highest = {};
    int i = 0;
    for (; i + together <= n; i += together)
    {
        Points sum = {};
        for (int m = 0; m <= back; ++m)
        {
            Points v;
            std::memcpy (&v, x + i - m, sizeof (v));
            sum += phase[m] * v;
        }
        sum = sum < 0.0f ? -sum : sum;
        highest = sum > highest ? sum : highest;
    }
    float most = 0.0f;
    for (int f = 0; f < together; ++f)
        most = std::max (most, highest[f]);
    for (; i < n; ++i)
    {
        float sum = 0.0f;
        for (int m = 0; m <= back; ++m)
            sum += phase[m] * x[i - m];
        most = std::max (most, std::abs (sum));
    }
    return most;
}

#ifdef TARMENO_WIDE_VECTORS
TARMENO_WIDE_VECTORS float highestReadingWide (const float* x, const float* phase, int back, int n)
{
    return highestReading<float __attribute__ ((vector_size (32)))> (x, phase, back, n);
}
#endif
}   // namespace

double LoudnessMeter::reading (const float* frames, int count) const
{
    auto& s = *state;
    const int back = (int) s.phases[0].size() - 1;   // frames before the stretch that a reading weighs
    s.history.resize ((size_t) (back + count));
    float highest = 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        // This channel's last `back` frames (zero before the stream began), then the stretch.
        float* x = s.history.data();
        for (int i = 0; i < back; ++i)
        {
            const int t = s.tailFrames - back + i;
            x[i] = t >= 0 ? s.tail[(size_t) (t * channels + c)] : 0.0f;
        }
        for (int i = 0; i < count; ++i)
            x[back + i] = frames[(size_t) (i * channels + c)];
        for (const auto& phase : s.phases)
        {
#ifdef TARMENO_WIDE_VECTORS
            if (s.wide)
            {
                highest = std::max (highest, highestReadingWide (x + back, phase.data(), back, count));
                continue;
            }
#endif
            highest = std::max (highest, highestReading<float __attribute__ ((vector_size (16)))> (
                                             x + back, phase.data(), back, count));
        }
    }
    // libebur128 sums in double and rounds to float; these float sums of at most 25 products differ from its
    // readings by a few parts in 10^7: a thousand times that is allowed.
    return (double) highest * 1.0001 + 1e-9;
}

namespace
{
// libebur128's gates and its conversion, to the last bit: blocks under -70 LUFS are never kept.
const double absoluteGateEnergy = std::pow (10.0, (-70.0 + 0.691) / 10.0);
const double relativeGateFactor = std::pow (10.0, -10.0 / 10.0);   // integrated: 10 LU under the mean
const double rangeGateFactor = std::pow (10.0, -20.0 / 10.0);      // range: 20 LU under the mean

double energyToLoudness (double energy)
{
    return 10 * (std::log (energy) / std::log (10.0)) - 0.691;
}
}   // namespace

double LoudnessMeter::integratedFromSteps (const std::vector<double>& steps)
{
    // 400 ms blocks every 100 ms, each the mean of four steps; over the absolute gate, then over the mean of
    // those less 10 LU (the relative gate), in libebur128's order of operations.
    const auto block = [&] (size_t k)
    {
        return (steps[k - 3] + steps[k - 2] + steps[k - 1] + steps[k]) / 4.0;
    };
    double mean = 0.0;
    size_t counted = 0;
    for (size_t k = 3; k < steps.size(); ++k)
        if (const double z = block (k); z >= absoluteGateEnergy)
        {
            mean += z;
            ++counted;
        }
    if (counted == 0)
        return -HUGE_VAL;
    const double relativeGate = mean / (double) counted * relativeGateFactor;
    double gated = 0.0;
    counted = 0;
    for (size_t k = 3; k < steps.size(); ++k)
        if (const double z = block (k); z >= absoluteGateEnergy && z >= relativeGate)
        {
            gated += z;
            ++counted;
        }
    return counted == 0 ? -HUGE_VAL : energyToLoudness (gated / (double) counted);
}

double LoudnessMeter::rangeFromSteps (const std::vector<double>& steps)
{
    // EBU Tech 3342 as libebur128 reads it: 3 s blocks every second from the first full one (each the mean of
    // 30 steps), over the absolute gate and then over their mean less 20 LU; the spread between the 10th and
    // the 95th percentile, picked by rounding.
    std::vector<double> blocks;
    for (size_t k = stepsPerWindow - 1; k < steps.size(); k += 10)
    {
        double sum = 0.0;
        for (size_t j = k + 1 - stepsPerWindow; j <= k; ++j)
            sum += steps[j];
        if (const double z = sum / stepsPerWindow; z >= absoluteGateEnergy)
            blocks.push_back (z);
    }
    if (blocks.empty())
        return 0.0;
    std::sort (blocks.begin(), blocks.end());
    double power = 0.0;
    for (const double z : blocks)
        power += z;
    const double gate = rangeGateFactor * (power / (double) blocks.size());
    const auto first = std::lower_bound (blocks.begin(), blocks.end(), gate);
    const auto n = (size_t) (blocks.end() - first);
    if (n == 0)
        return 0.0;
    const double high = first[(ptrdiff_t) ((double) (n - 1) * 0.95 + 0.5)];
    const double low = first[(ptrdiff_t) ((double) (n - 1) * 0.1 + 0.5)];
    return energyToLoudness (high) - energyToLoudness (low);
}

double LoudnessMeter::gatedSpread (const std::vector<float>& readings, double integratedLufs, int& passed)
{
    const double gate = std::isfinite (integratedLufs) ? std::max (-70.0, integratedLufs - 20.0) : -70.0;
    double sum = 0.0, sumSquares = 0.0;
    passed = 0;
    for (size_t i = firstFullWindow; i < readings.size(); ++i)
    {
        const double v = readings[i];
        if (std::isfinite (v) && v > gate)
        {
            sum += v;
            sumSquares += v * v;
            ++passed;
        }
    }
    if (passed == 0)
        return std::numeric_limits<double>::quiet_NaN();
    const double mean = sum / passed;
    return std::sqrt (std::max (0.0, sumSquares / passed - mean * mean));
}

LoudnessFigures LoudnessMeter::figures() const
{
    LoudnessFigures f;
    double v = 0.0;
    const bool fromSteps = ! stepEnergies.empty();
    if (fromSteps)
        f.integratedLufs = finiteOrNaN (integratedFromSteps (everyStep));
    else if (ebur128_loudness_global (state->st, &v) == EBUR128_SUCCESS)
        f.integratedLufs = finiteOrNaN (v);
    if (state->tp == nullptr)
        return f;   // the integrated loudness only
    if (fromSteps)
        f.rangeLu = finiteOrNaN (rangeFromSteps (everyStep));
    else if (ebur128_loudness_range (state->st, &v) == EBUR128_SUCCESS)
        f.rangeLu = finiteOrNaN (v);

    // As libebur128 gives it: the higher of the interpolated and the sample peak.
    double truePeak = state->truePeak;
    const double samplePeak = state->samplePeak;
    truePeak = std::max (truePeak, samplePeak);
    f.truePeakDbtp = finiteOrNaN (toDb (truePeak));
    f.samplePeakDbfs = finiteOrNaN (toDb (samplePeak));

    f.shortTerm = shortTerm;
    f.shortTermStep = stepSeconds;
    f.spreadLu = gatedSpread (shortTerm, f.integratedLufs, f.speechWindows);
    return f;
}
}   // namespace cli
