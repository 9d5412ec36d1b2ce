#include "tools/cli/delivery/TruePeakLimiter.h"

#include "tools/cli/WideVectors.h"
#include "tools/cli/loudness/Interpolator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cli
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double nepersPerDb = 0.11512925464970228;   // ln (10) / 20

/** The modified Bessel function of order 0, for the Kaiser window. */
double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

/** The largest magnitude among `n` finite samples (exact: the order of comparisons does not matter). */
float largestMagnitude (const float* x, int n)
{
    using Lanes = float __attribute__ ((vector_size (16)));
    Lanes most = {};
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        Lanes v;
        std::memcpy (&v, x + i, sizeof (v));
        v = v < 0.0f ? -v : v;
        most = v > most ? v : most;
    }
    float m = std::max ({ most[0], most[1], most[2], most[3] });
    for (; i < n; ++i)
        m = std::max (m, std::abs (x[i]));
    return m;
}

int nextPowerOfTwo (int n)
{
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}

constexpr int pieceFrames = 1024;   // input taken in per step, so the rings stay small whatever push() gets
}   // namespace

//==============================================================================
/** One pass of limiting. Each frame carries the gain (dB) that earlier stages gave it, and leaves with this
    stage's gain added. */
class TruePeakLimiter::Stage final
{
public:
    /** afterAnother: the input is an earlier stage's output, with its gains (same threshold). */
    Stage (int channels, double sampleRate, double thresholdDb, double stepDb, bool afterAnother);

    int latency() const { return totalDelay; }
    int push (const float* const* input, const float* gainIn, int numFrames, float* const* output, float* gainOut);
    int finish (float* const* output, float* gainOut);

private:
    static constexpr int oversampling = 4;
    static constexpr int lanes = 2 * oversampling;   // the accurate interpolator's phases, then the short one's
    static constexpr int tapsPerPhase = 32;
    static constexpr int halfTaps = tapsPerPhase / 2;
    static constexpr int detectChunk = 64;   // frames whose peaks are ruled out together when quiet

    /** A sliding minimum over the values pushed with increasing positions (a monotonic queue in a ring). */
    struct MinQueue
    {
        explicit MinQueue (int capacity);
        void push (std::int64_t position, double value);
        void dropBefore (std::int64_t position);
        bool empty() const { return count == 0; }
        double front() const { return values[(size_t) head]; }

        std::vector<std::int64_t> positions;
        std::vector<double> values;
        int head = 0, count = 0;
    };

    void take (const float* const* input, const float* gainIn, int offset, int n);
    void detect (std::int64_t end);
    void peaksAt (std::int64_t start, int count, float* peaks) const;
    double gainFor (std::int64_t frame);
    int emit (std::int64_t upTo, float* const* output, float* gainOut, int offset);

    const int channels;
    const bool afterAnother;
    const bool wide = wideVectors();   // peaks read eight points at a time
    const double thresholdDb, stepDb;
    const float thresholdLinear;
    float quietLinear = 0.0f;   // a chunk whose samples all lie under this cannot interpolate above the threshold
    const double releaseCoefficient;
    const int rampFrames, totalDelay;

    std::vector<float> coefficients;                 // [tap][phase], phase 0 left at 0 (the samples themselves)
    int shortFirst = tapsPerPhase, shortLast = -1;   // the taps where the short interpolator is not zero
    std::vector<std::vector<float>> history;         // input ring per channel, stored twice over
    std::vector<float> carried;                      // ring of the gain each frame came with, dB
    std::vector<double> required;                    // ring of the gain each frame's peak needs, dB (0: none)
    // Rings of the latest frame at or before each frame that came with a gain (not 0 dB), and that needs one:
    // whether a stretch holds any is then one look, not a scan.
    std::vector<std::int64_t> lastCarrying, lastNeeding;
    std::int64_t carrying = -1, needing = -1;
    int ringMask = 0;

    MinQueue around, ahead;        // minimum of the need around a frame; ramp minimum ahead of it
    std::int64_t received = 0;     // input frames taken in
    std::int64_t detected = 0;     // frames whose need is known
    std::int64_t emitted = 0;      // output frames given out (including those held back at the start)
    std::int64_t streamEnd = -1;   // frames in the whole stream, once finish() was called
    double gainDb = 0.0;           // the gain of the last frame given out
    double lastGainDb = 0.0;       // the last reduction applied, dB, and its factor
    float lastLinear = 1.0f;
};

TruePeakLimiter::Stage::MinQueue::MinQueue (int capacity)
    : positions ((size_t) nextPowerOfTwo (capacity + 1)),
      values (positions.size())
{}

void TruePeakLimiter::Stage::MinQueue::push (std::int64_t position, double value)
{
    // Older entries that are not smaller can never be the minimum again: the new one outlives them.
    const int mask = (int) positions.size() - 1;
    while (count > 0 && values[(size_t) ((head + count - 1) & mask)] >= value)
        --count;
    const auto slot = (size_t) ((head + count) & mask);
    positions[slot] = position;
    values[slot] = value;
    ++count;
}

void TruePeakLimiter::Stage::MinQueue::dropBefore (std::int64_t position)
{
    const int mask = (int) positions.size() - 1;
    while (count > 0 && positions[(size_t) head] < position)
    {
        head = (head + 1) & mask;
        --count;
    }
}

//==============================================================================
TruePeakLimiter::Stage::Stage (int numChannels, double sampleRate, double threshold, double step, bool chained)
    : channels (numChannels),
      afterAnother (chained),
      thresholdDb (threshold),
      stepDb (step),
      thresholdLinear ((float) std::pow (10.0, threshold / 20.0)),
      releaseCoefficient (1.0 - std::exp (-1.0 / (releaseSeconds * std::max (1.0, sampleRate)))),
      rampFrames ((int) std::ceil (-deepestDb / step)),
      totalDelay (halfTaps + halfTaps + rampFrames),
      around (2 * halfTaps + 2),
      ahead (rampFrames + 2)
{
    // Two interpolators read the same points, k/4 of the way from frame d-1 to frame d (lanes k and 4 + k;
    // tap j reads frame d - halfTaps + j), and the higher reading counts:
    // - an accurate one (Kaiser-windowed sinc, 32 taps per phase: within 0.005 dB up to 0.41 of the rate);
    // - a short Hann-windowed sinc of 49 taps over the 4x rate, the kind of interpolator loudness meters use
    //   for true peak: on material rich in high frequencies its images read up to a few tenths of a dB above
    //   the accurate value, and the written file is judged by such a meter (loudness/Interpolator.h).
    coefficients.assign ((size_t) (tapsPerPhase * lanes), 0.0f);
    constexpr double beta = 7.0;
    double sumAbs = 1.0;
    for (int k = 1; k < oversampling; ++k)
    {
        double accurate = 0.0, shortSum = 0.0;
        for (int j = 0; j < tapsPerPhase; ++j)
        {
            const double u = halfTaps - 1 - j + (double) k / oversampling;   // from the tap to the point, frames
            const double r = u / halfTaps;
            const double window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (beta);
            const auto c = (float) (std::sin (pi * u) / (pi * u) * window);
            coefficients[(size_t) (j * lanes + k)] = c;
            accurate += std::abs ((double) c);

            // The same distance on the short filter's 4x grid.
            const int m = (int) std::lround (u * oversampling) + interpolator::centre;
            if (m >= 0 && m < interpolator::taps)
            {
                const auto h = (float) interpolator::tap (m, oversampling);
                coefficients[(size_t) (j * lanes + oversampling + k)] = h;
                shortSum += std::abs ((double) h);
            }
        }
        sumAbs = std::max ({ sumAbs, accurate, shortSum });
    }
    for (int j = 0; j < tapsPerPhase; ++j)
        for (int k = oversampling; k < lanes; ++k)
            if (std::fpclassify (coefficients[(size_t) (j * lanes + k)]) != FP_ZERO)
            {
                shortFirst = std::min (shortFirst, j);
                shortLast = std::max (shortLast, j);
            }
    // A chunk whose samples all lie under this cannot interpolate above the threshold (1 % spare for rounding).
    quietLinear = (float) (thresholdLinear / (sumAbs * 1.01));

    const int ringSize = nextPowerOfTwo (totalDelay + pieceFrames + tapsPerPhase + 2 * detectChunk);
    ringMask = ringSize - 1;
    history.assign ((size_t) channels, std::vector<float> ((size_t) (2 * ringSize), 0.0f));
    carried.assign ((size_t) ringSize, 0.0f);
    required.assign ((size_t) ringSize, 0.0);
    lastCarrying.assign ((size_t) ringSize, -1);
    lastNeeding.assign ((size_t) ringSize, -1);
}

namespace
{
/** The readings of `count` points (see Stage::peaksAt) from one channel's samples `x` (x[halfTaps] is the
    first point's frame), `Points` of them side by side in one vector; the larger of each point's reading and
    `peaks[i]` goes to `peaks[i]`. Each lane does the same single-precision multiplies and adds in the same
    order whatever the vector's width, so the readings do not depend on it. */
template <typename Points, int tapsPerPhase, int lanes, int oversampling>
[[gnu::always_inline]] inline void readPeaks (const float* x, int count, const float* coefficients, int shortFirst,
                                              int shortLast, float* peaks)
{
    constexpr int together = (int) (sizeof (Points) / sizeof (float));
    constexpr int halfTaps = tapsPerPhase / 2;
    for (int i = 0; i < count; i += together)
    {
        Points accurate[3] = {}, brief[3] = {};
        for (int j = 0; j < tapsPerPhase; ++j)
        {
            Points v;
            std::memcpy (&v, x + i + j, sizeof (v));
            const float* c = coefficients + j * lanes;
            for (int k = 0; k < 3; ++k)
                accurate[k] += c[1 + k] * v;
            // The short interpolator's taps are zero outside [shortFirst, shortLast]: its sums skip them
            // (adding a zero product leaves a sum as it was, so the readings are the same).
            if (j >= shortFirst && j <= shortLast)
                for (int k = 0; k < 3; ++k)
                    brief[k] += c[oversampling + 1 + k] * v;
        }
        Points centre;
        std::memcpy (&centre, x + i + halfTaps, sizeof (centre));
        // Magnitudes and maxima written out (a helper function would not take the caller's vector width).
        Points peak = centre < 0.0f ? -centre : centre;
        for (int k = 0; k < 3; ++k)
        {
            const Points a = accurate[k] < 0.0f ? -accurate[k] : accurate[k];
            const Points b = brief[k] < 0.0f ? -brief[k] : brief[k];
            const Points higher = a > b ? a : b;
            peak = higher > peak ? higher : peak;
        }
        for (int f = 0; f < together && i + f < count; ++f)
            peaks[i + f] = std::max (peaks[i + f], peak[f]);
    }
}

#ifdef TARMENO_WIDE_VECTORS
// Eight points per vector where the processor has AVX2.
template <int tapsPerPhase, int lanes, int oversampling>
TARMENO_WIDE_VECTORS void readPeaksWide (const float* x, int count, const float* coefficients, int shortFirst,
                                         int shortLast, float* peaks)
{
    using Points = float __attribute__ ((vector_size (32)));
    readPeaks<Points, tapsPerPhase, lanes, oversampling> (x, count, coefficients, shortFirst, shortLast, peaks);
}
#endif
}   // namespace

void TruePeakLimiter::Stage::peaksAt (std::int64_t start, int count, float* peaks) const
{
    // `peaks` starts at 0. Each reading is a sum over the taps in order, in single precision, exactly as
    // written for one point and one phase at a time; several points side by side share each load of samples,
    // and the six phases' sums (three per interpolator; phase 0 is the sample itself) run independently, so
    // the additions overlap instead of waiting for each other.
    using Points = float __attribute__ ((vector_size (16)));
    for (const auto& ring : history)
    {
        // The ring is stored twice over, so any window of it is contiguous (also the up to seven points past
        // `count` that the last group computes and drops).
        const float* x = ring.data() + ((start - halfTaps) & ringMask);
#ifdef TARMENO_WIDE_VECTORS
        if (wide)
        {
            readPeaksWide<tapsPerPhase, lanes, oversampling> (x, count, coefficients.data(), shortFirst, shortLast,
                                                              peaks);
            continue;
        }
#endif
        readPeaks<Points, tapsPerPhase, lanes, oversampling> (x, count, coefficients.data(), shortFirst, shortLast,
                                                              peaks);
    }
}

void TruePeakLimiter::Stage::detect (std::int64_t end)
{
    while (detected < end)
    {
        const auto chunkEnd = std::min (end, detected + detectChunk);
        const auto span = (int) (chunkEnd - detected) + tapsPerPhase;   // the frames the chunk's points read
        // Where the earlier stage left every frame these points read at 0 dB, they are its own input bit for
        // bit, and it found no peak over the (same) threshold there: its gain at a frame is never above that
        // frame's need. The readings would be the same, so the need is 0.
        const auto from = detected - halfTaps;
        bool loud = ! afterAnother || lastCarrying[(size_t) ((from + span - 1) & ringMask)] >= from;
        if (loud)
        {
            float loudest = 0.0f;
            for (const auto& ring : history)
                loudest = std::max (loudest, largestMagnitude (ring.data() + (from & ringMask), span));
            loud = loudest > quietLinear;
        }
        const auto count = (int) (chunkEnd - detected);
        if (loud)
        {
            float peaks[detectChunk] = {};
            peaksAt (detected, count, peaks);
            for (int i = 0; i < count; ++i)
            {
                double need = 0.0;
                if (peaks[i] > thresholdLinear)
                    need = std::clamp (thresholdDb - 20.0 * std::log10 ((double) peaks[i]), deepestDb, 0.0);
                const auto slot = (size_t) ((detected + i) & ringMask);
                required[slot] = need;
                if (need < 0.0)
                    needing = detected + i;
                lastNeeding[slot] = needing;
            }
        }
        else
        {
            // No frame here needs a gain: the same entries as above, filled straight (at most two runs, where
            // the chunk wraps around the ring).
            for (int done = 0; done < count;)
            {
                const auto slot = (size_t) ((detected + done) & ringMask);
                const int n = std::min (count - done, ringMask + 1 - (int) slot);
                std::fill_n (required.data() + slot, n, 0.0);
                std::fill_n (lastNeeding.data() + slot, n, needing);
                done += n;
            }
        }
        detected = chunkEnd;
    }
}

double TruePeakLimiter::Stage::gainFor (std::int64_t frame)
{
    // Flat across the interpolator's span around each peak, so the peak between samples sees one gain.
    const auto p = frame + rampFrames;
    if (const double need = required[(size_t) ((p + halfTaps) & ringMask)]; need < 0.0)
        around.push (p + halfTaps, need);
    around.dropBefore (p - halfTaps);
    const double flat = around.empty() ? 0.0 : std::min (0.0, around.front());

    // The ramp: no frame's gain above a later frame's need plus stepDb per frame between them.
    if (flat < 0.0)
        ahead.push (p, flat + stepDb * (double) p);
    ahead.dropBefore (frame);
    const double ramp = ahead.empty() ? 0.0 : std::min (0.0, ahead.front() - stepDb * (double) frame);

    // The release: back towards 0 dB, exponentially, never faster than stepDb; settled at 0 exactly.
    double released = gainDb + std::min (stepDb, -gainDb * releaseCoefficient);
    if (released > -0.001)
        released = 0.0;
    gainDb = std::min (ramp, released);
    return gainDb;
}

int TruePeakLimiter::Stage::emit (std::int64_t upTo, float* const* output, float* gainOut, int offset)
{
    int written = 0;
    for (; emitted < upTo; ++emitted)
    {
        if (std::fpclassify (gainDb) == FP_ZERO && around.empty() && ahead.empty())
        {
            // At rest, and no need in sight: gainFor() would give 0 dB and stay at rest for every frame up to
            // the next one whose need it takes in (emitted - halfTaps). Those frames pass as a run.
            auto end = emitted;
            if (lastNeeding[(size_t) ((upTo - 1 - halfTaps) & ringMask)] < emitted - halfTaps)
                end = upTo;   // none up to upTo
            while (end < upTo && ! (required[(size_t) ((end - halfTaps) & ringMask)] < 0.0))
                ++end;
            const auto from = std::max (emitted - totalDelay, (std::int64_t) 0);
            if (const auto count = (int) std::max ((std::int64_t) 0, end - totalDelay - from); count > 0)
            {
                // The ring is stored twice over: `count` frames from any slot are contiguous.
                const auto slot = (size_t) (from & ringMask);
                for (int c = 0; c < channels; ++c)
                    std::copy_n (history[(size_t) c].data() + slot, count, output[c] + offset + written);
                for (int i = 0; i < count; ++i)
                    gainOut[offset + written + i] = carried[(slot + (size_t) i) & (size_t) ringMask] + 0.0f;
                written += count;
            }
            emitted = end;
            if (emitted == upTo)
                break;
        }
        const auto n = emitted - totalDelay;   // the input frame that leaves now
        const double g = gainFor (n);
        if (n < 0)
            continue;   // the delay's own silence, held back
        const auto slot = (size_t) (n & ringMask);
        if (g < 0.0)
        {
            if (std::fpclassify (g - lastGainDb) != FP_ZERO)   // held flat over peaks: one power per step
            {
                lastGainDb = g;
                lastLinear = (float) std::exp (g * nepersPerDb);   // 10^(g/20), by the cheaper call
            }
            const float linear = lastLinear;
            for (int c = 0; c < channels; ++c)
                output[c][offset + written] = history[(size_t) c][slot] * linear;
        }
        else
        {
            for (int c = 0; c < channels; ++c)
                output[c][offset + written] = history[(size_t) c][slot];
        }
        gainOut[offset + written] = carried[slot] + (float) g;
        ++written;
    }
    return written;
}

void TruePeakLimiter::Stage::take (const float* const* input, const float* gainIn, int offset, int n)
{
    const int ringSize = ringMask + 1;
    // In at most two stretches that do not wrap around the ring, so the loops run straight through memory.
    for (int done = 0; done < n;)
    {
        const auto slot = (int) ((received + done) & ringMask);
        const int count = std::min (n - done, ringSize - slot);
        for (int c = 0; c < channels; ++c)
        {
            float* ring = history[(size_t) c].data() + slot;
            if (input == nullptr)
                std::fill (ring, ring + count, 0.0f);
            else
                for (int i = 0; i < count; ++i)
                {
                    const float v = input[c][offset + done + i];
                    ring[i] = std::isfinite (v) ? v : 0.0f;
                }
            std::copy (ring, ring + count, ring + ringSize);
        }
        float* gains = carried.data() + slot;
        if (gainIn == nullptr)
            std::fill (gains, gains + count, 0.0f);
        else
            std::copy (gainIn + offset + done, gainIn + offset + done + count, gains);
        if (afterAnother)
            for (int i = 0; i < count; ++i)
            {
                if (std::fpclassify (gains[i]) != FP_ZERO)
                    carrying = received + done + i;
                lastCarrying[(size_t) slot + (size_t) i] = carrying;
            }
        done += count;
    }
    received += n;
    detect (received - halfTaps);
}

int TruePeakLimiter::Stage::push (const float* const* input, const float* gainIn, int numFrames, float* const* output,
                                  float* gainOut)
{
    int written = 0;
    for (int start = 0; start < numFrames;)
    {
        const int n = std::min (pieceFrames, numFrames - start);
        take (input, gainIn, start, n);
        start += n;
        written += emit (received, output, gainOut, written);
    }
    return written;
}

int TruePeakLimiter::Stage::finish (float* const* output, float* gainOut)
{
    if (streamEnd >= 0)
        return 0;
    // Silence after the end lets the last frames through; what it would add itself is not emitted.
    streamEnd = received;
    int written = 0;
    for (int left = totalDelay; left > 0;)
    {
        const int n = std::min (pieceFrames, left);
        take (nullptr, nullptr, 0, n);
        left -= n;
        written += emit (std::min (received, streamEnd + totalDelay), output, gainOut, written);
    }
    return written;
}

//==============================================================================
// Two stages: the first takes the peaks down; where its gain moved within the interpolator's span of a
// peak, the output can still read a little over, and the second takes that off. Each moves its gain by at
// most half the allowed step, so together they stay within maxStepDb.
TruePeakLimiter::TruePeakLimiter (int numChannels, double sampleRate, double ceilingDbtp)
    : channels (std::max (1, numChannels)),
      first (std::make_unique<Stage> (channels, sampleRate, ceilingDbtp - marginDb, maxStepDb / 2.0, false)),
      second (std::make_unique<Stage> (channels, sampleRate, ceilingDbtp - marginDb, maxStepDb / 2.0, true)),
      between ((size_t) channels),
      readPointers ((size_t) channels),
      writePointers ((size_t) channels)
{}

TruePeakLimiter::~TruePeakLimiter() = default;

int TruePeakLimiter::latency() const
{
    return first->latency() + second->latency();
}

int TruePeakLimiter::pass (int numFrames, float* const* output)
{
    // The first stage's frames (in `between`) through the second, and the combined gain into the figures.
    for (int c = 0; c < channels; ++c)
        readPointers[(size_t) c] = between[(size_t) c].data();
    secondGain.resize (std::max (secondGain.size(), (size_t) numFrames + (size_t) second->latency()));
    int written = second->push (readPointers.data(), firstGain.data(), numFrames, output, secondGain.data());
    return written;
}

void TruePeakLimiter::tally (const float* gains, int numFrames)
{
    // In locals and single precision, so that the loop runs in vectors.
    float lowest = 0.0f;
    std::int64_t limited = 0;
    for (int i = 0; i < numFrames; ++i)
    {
        lowest = std::min (lowest, gains[i]);
        limited += gains[i] < 0.0f ? 1 : 0;
    }
    largestReduction = std::min (largestReduction, (double) lowest);
    limitedFrames += limited;
}

int TruePeakLimiter::push (const float* const* input, int numFrames, float* const* output)
{
    for (auto& b : between)
        if (b.size() < (size_t) numFrames)
            b.resize ((size_t) numFrames);
    if (firstGain.size() < (size_t) numFrames)
        firstGain.resize ((size_t) numFrames);
    for (int c = 0; c < channels; ++c)
        writePointers[(size_t) c] = between[(size_t) c].data();
    const int ready = first->push (input, nullptr, numFrames, writePointers.data(), firstGain.data());
    const int written = pass (ready, output);
    tally (secondGain.data(), written);
    return written;
}

int TruePeakLimiter::pushFirst (const float* const* input, int numFrames, float* const* betweenOut, float* betweenGains)
{
    return first->push (input, nullptr, numFrames, betweenOut, betweenGains);
}

int TruePeakLimiter::pushSecond (const float* const* betweenIn, const float* betweenGains, int count,
                                 float* const* output)
{
    // As pass(), from the caller's arrays.
    secondGain.resize (std::max (secondGain.size(), (size_t) count + (size_t) second->latency()));
    const int written = second->push (betweenIn, betweenGains, count, output, secondGain.data());
    tally (secondGain.data(), written);
    return written;
}

int TruePeakLimiter::finish (float* const* output)
{
    const int held = first->latency();
    for (auto& b : between)
        if (b.size() < (size_t) held)
            b.resize ((size_t) held);
    if (firstGain.size() < (size_t) held)
        firstGain.resize ((size_t) held);
    for (int c = 0; c < channels; ++c)
        writePointers[(size_t) c] = between[(size_t) c].data();
    const int ready = first->finish (writePointers.data(), firstGain.data());
    int written = pass (ready, output);

    for (int c = 0; c < channels; ++c)
        writePointers[(size_t) c] = output[c] + written;
    secondGain.resize (std::max (secondGain.size(), (size_t) written + (size_t) second->latency()));
    written += second->finish (writePointers.data(), secondGain.data() + written);
    tally (secondGain.data(), written);
    return written;
}
}   // namespace cli
