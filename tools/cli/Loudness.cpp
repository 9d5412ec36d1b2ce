#include "tools/cli/Loudness.h"

#include <ebur128.h>

#include <cmath>

namespace cli
{
struct LoudnessMeter::State
{
    State (ebur128_state* s, ebur128_state* peaks)
        : st (s),
          tp (peaks)
    {}
    ~State()
    {
        ebur128_destroy (&st);
        ebur128_destroy (&tp);
    }
    ebur128_state* st;   // loudness, range, short-term and sample peak of every frame
    ebur128_state* tp;   // true peak, fed only the stretches that could raise it (see feed())

    // The true peak is libebur128's own: its interpolator reads at most the last 25 frames, and its readings
    // never exceed this many times the largest sample among them (1.87 at 4x, 2.31 at 2x oversampling).
    static constexpr float readingBound = 2.5f;
    static constexpr int lead = 32;   // frames fed ahead of a stretch after a gap (the interpolator keeps 25 at 2x)
    std::vector<float> tail;          // the last `lead` frames fed to `st`, interleaved
    int tailFrames = 0;
    bool tpCurrent = true;   // `tp` has seen every frame so far (no gap since)
    double truePeak = 0.0;   // the highest reading so far, any channel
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

std::unique_ptr<LoudnessMeter> LoudnessMeter::create (int channels, double sampleRate)
{
    // libebur128 takes whole rates from 16 Hz up, and weighs channels beyond two in the 5.1 order (L R C LFE Ls Rs).
    if (channels < 1 || channels > 64 || ! (sampleRate >= 16.0) || sampleRate > 2822400.0)
        return nullptr;
    const auto rate = (unsigned long) std::lround (sampleRate);
    auto* state = ebur128_init ((unsigned int) channels, rate,
                                EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S | EBUR128_MODE_SAMPLE_PEAK);
    auto* peaks = ebur128_init ((unsigned int) channels, rate, EBUR128_MODE_TRUE_PEAK);
    if (state == nullptr || peaks == nullptr)
    {
        ebur128_destroy (&state);
        ebur128_destroy (&peaks);
        return nullptr;
    }
    return std::unique_ptr<LoudnessMeter> (
        new LoudnessMeter (std::make_unique<State> (state, peaks), channels, sampleRate));
}

LoudnessMeter::LoudnessMeter (std::unique_ptr<State> s, int numChannels, double sampleRate)
    : state (std::move (s)),
      channels (numChannels),
      stepFrames (std::max (1, (int) std::lround (sampleRate * 0.1))),
      stepSeconds (stepFrames / sampleRate)
{}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    // Split the block where a 100 ms step ends, so that the short-term readings fall on the same frames
    // whatever the block size.
    for (int start = 0; start < numSamples;)
    {
        const int count = std::min (numSamples - start, stepFrames - framesSinceReading);
        feed (buffer, start, count);
        start += count;
        framesSinceReading += count;
        if (framesSinceReading == stepFrames)
        {
            framesSinceReading = 0;
            double st = 0.0;
            ebur128_loudness_shortterm (state->st, &st);
            shortTerm.push_back ((float) st);
        }
    }
}

void LoudnessMeter::feed (const juce::AudioBuffer<float>& buffer, int start, int count)
{
    interleaved.resize ((size_t) (count * channels));
    for (int c = 0; c < channels; ++c)
    {
        const float* src = buffer.getReadPointer (std::min (c, buffer.getNumChannels() - 1), start);
        for (int i = 0; i < count; ++i)
        {
            // A non-finite sample would poison every figure; the meter hears it as silence.
            const float v = src[i];
            interleaved[(size_t) (i * channels + c)] = std::isfinite (v) ? v : 0.0f;
        }
    }
    ebur128_add_frames_float (state->st, interleaved.data(), (size_t) count);
    feedTruePeak (count);
}

void LoudnessMeter::feedTruePeak (int count)
{
    // The true peak's interpolation costs as much as all the rest: a stretch whose samples (with the frames
    // before it that the interpolator still reads) cannot reach the highest reading so far is left out. After
    // such a gap, the frames before the stretch go in first, so its readings are the same as without gaps.
    auto& s = *state;
    const auto samples = (size_t) (count * channels);
    float loudest = 0.0f;
    for (size_t i = 0; i < samples; ++i)
        loudest = std::max (loudest, std::abs (interleaved[i]));
    for (int i = 0; i < s.tailFrames * channels; ++i)
        loudest = std::max (loudest, std::abs (s.tail[(size_t) i]));

    if ((double) (loudest * State::readingBound) > s.truePeak)
    {
        if (! s.tpCurrent && s.tailFrames > 0)
            ebur128_add_frames_float (s.tp, s.tail.data(), (size_t) s.tailFrames);
        ebur128_add_frames_float (s.tp, interleaved.data(), (size_t) count);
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

    // Keep the last `lead` frames for the next lead-in.
    const int keep = std::min (State::lead, count);
    const int fromOld = std::min (State::lead - keep, s.tailFrames);
    std::vector<float> next ((size_t) ((fromOld + keep) * channels));
    std::copy (s.tail.end() - fromOld * channels, s.tail.end(), next.begin());
    std::copy (interleaved.begin() + (count - keep) * channels, interleaved.begin() + count * channels,
               next.begin() + fromOld * channels);
    s.tail.swap (next);
    s.tailFrames = fromOld + keep;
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
    if (ebur128_loudness_global (state->st, &v) == EBUR128_SUCCESS)
        f.integratedLufs = finiteOrNaN (v);
    if (ebur128_loudness_range (state->st, &v) == EBUR128_SUCCESS)
        f.rangeLu = finiteOrNaN (v);

    // As libebur128 gives it: the higher of the interpolated and the sample peak.
    double truePeak = state->truePeak, samplePeak = 0.0;
    for (int c = 0; c < channels; ++c)
        if (ebur128_sample_peak (state->st, (unsigned int) c, &v) == EBUR128_SUCCESS)
            samplePeak = std::max (samplePeak, v);
    truePeak = std::max (truePeak, samplePeak);
    f.truePeakDbtp = finiteOrNaN (toDb (truePeak));
    f.samplePeakDbfs = finiteOrNaN (toDb (samplePeak));

    f.shortTerm = shortTerm;
    f.shortTermStep = stepSeconds;
    f.spreadLu = gatedSpread (shortTerm, f.integratedLufs, f.speechWindows);
    return f;
}
}   // namespace cli
