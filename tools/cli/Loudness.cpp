#include "tools/cli/Loudness.h"

#include <ebur128.h>

#include <cmath>

namespace cli
{
struct LoudnessMeter::State
{
    explicit State (ebur128_state* s)
        : st (s)
    {}
    ~State() { ebur128_destroy (&st); }
    ebur128_state* st;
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
    // libebur128 takes whole rates from 16 Hz up; the tool reads nothing it could not measure anyway.
    if (channels < 1 || channels > 2 || ! (sampleRate >= 16.0) || sampleRate > 2822400.0)
        return nullptr;
    auto* state = ebur128_init ((unsigned int) channels, (unsigned long) std::lround (sampleRate),
                                EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
    if (state == nullptr)
        return nullptr;
    return std::unique_ptr<LoudnessMeter> (new LoudnessMeter (std::make_unique<State> (state), channels, sampleRate));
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

    double truePeak = 0.0, samplePeak = 0.0;
    for (int c = 0; c < channels; ++c)
    {
        if (ebur128_true_peak (state->st, (unsigned int) c, &v) == EBUR128_SUCCESS)
            truePeak = std::max (truePeak, v);
        if (ebur128_sample_peak (state->st, (unsigned int) c, &v) == EBUR128_SUCCESS)
            samplePeak = std::max (samplePeak, v);
    }
    f.truePeakDbtp = finiteOrNaN (toDb (truePeak));
    f.samplePeakDbfs = finiteOrNaN (toDb (samplePeak));

    f.shortTerm = shortTerm;
    f.shortTermStep = stepSeconds;
    f.spreadLu = gatedSpread (shortTerm, f.integratedLufs, f.speechWindows);
    return f;
}
}   // namespace cli
