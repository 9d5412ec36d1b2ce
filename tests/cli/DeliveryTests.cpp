// The delivery stages on their own: the true-peak limiter and the loudness gain, judged by libebur128 the way
// the written file is judged in the end (also after 16-bit dither), at the rates and channel counts people use.
#include "tools/cli/delivery/Delivery.h"
#include "tools/cli/delivery/LimitingModel.h"
#include "tools/cli/delivery/PauseGuard.h"
#include "tools/cli/loudness/Loudness.h"
#include "tools/cli/loudness/MeterThread.h"
#include "tools/cli/WideVectors.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/DemoVoice.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
using Signal = std::vector<std::vector<float>>;   // [channel][frame]

struct Measured
{
    double integratedLufs = 0.0, truePeakDbtp = 0.0, samplePeakDbfs = 0.0;
};

Measured measure (const Signal& s, double rate)
{
    const auto channels = (unsigned) s.size();
    const auto frames = s[0].size();
    auto* st = ebur128_init (channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved (frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            interleaved[i * channels + c] = s[c][i];
    ebur128_add_frames_float (st, interleaved.data(), frames);
    Measured m;
    ebur128_loudness_global (st, &m.integratedLufs);
    double peak = 0.0, samplePeak = 0.0;
    for (unsigned c = 0; c < channels; ++c)
    {
        double v = 0.0;
        ebur128_true_peak (st, c, &v);
        peak = std::max (peak, v);
        ebur128_sample_peak (st, c, &v);
        samplePeak = std::max (samplePeak, v);
    }
    m.truePeakDbtp = 20.0 * std::log10 (peak);
    m.samplePeakDbfs = 20.0 * std::log10 (samplePeak);
    ebur128_destroy (&st);
    return m;
}

/** The signal through a delivery chain, pushed in uneven blocks the way a file is read. */
Signal deliver (const Signal& in, double rate, double gainDb, std::optional<double> ceiling,
                double* largestReduction = nullptr, std::optional<double> peakThreshold = std::nullopt,
                std::vector<float>* limiterGains = nullptr, std::vector<float>* peakGains = nullptr)
{
    const int channels = (int) in.size();
    const int frames = (int) in[0].size();
    cli::DeliveryChain chain (channels, rate, gainDb, ceiling, peakThreshold);
    // The gains of the frames written, in order, as the tool gathers them.
    const auto gather = [&] (int n)
    {
        if (limiterGains != nullptr && chain.lastGains() != nullptr)
            limiterGains->insert (limiterGains->end(), chain.lastGains(), chain.lastGains() + n);
        if (peakGains != nullptr && chain.lastPeakGains() != nullptr)
            peakGains->insert (peakGains->end(), chain.lastPeakGains(), chain.lastPeakGains() + n);
        return n;
    };
    Signal out ((size_t) channels, std::vector<float> ((size_t) frames + (size_t) chain.latency()));
    int written = 0;
    const int blocks[] = { 512, 1, 4096, 333, 8192 };
    for (int pos = 0, b = 0; pos < frames; ++b)
    {
        const int n = std::min (blocks[b % 5], frames - pos);
        std::vector<const float*> ins;
        std::vector<float*> outs;
        for (int c = 0; c < channels; ++c)
        {
            ins.push_back (in[(size_t) c].data() + pos);
            outs.push_back (out[(size_t) c].data() + written);
        }
        written += gather (chain.push (ins.data(), n, outs.data()));
        pos += n;
    }
    std::vector<float*> outs;
    for (int c = 0; c < channels; ++c)
        outs.push_back (out[(size_t) c].data() + written);
    written += gather (chain.finish (outs.data()));
    EXPECT_EQ (written, frames) << "the output is as long as the input";
    for (auto& ch : out)
        ch.resize ((size_t) frames);
    if (largestReduction != nullptr)
        *largestReduction = chain.largestReductionDb();
    return out;
}

/** deliver(), but through the chain's three steps one after the other, as a delivery pass runs them on three
    threads: what each step makes is all the next one is given. */
struct Stepped
{
    Signal out;
    std::vector<float> limiterGains, peakGains;
    double largestReductionDb = 0.0;
};

Stepped deliverInSteps (const Signal& in, double rate, double gainDb, std::optional<double> ceiling,
                        std::optional<double> peakThreshold)
{
    const int channels = (int) in.size();
    const int frames = (int) in[0].size();
    cli::DeliveryChain chain (channels, rate, gainDb, ceiling, peakThreshold);
    Stepped result;
    auto& limiterGains = result.limiterGains;
    auto& peakGains = result.peakGains;
    const auto gather = [&] (int n)
    {
        if (chain.lastGains() != nullptr)
            limiterGains.insert (limiterGains.end(), chain.lastGains(), chain.lastGains() + n);
        if (chain.lastPeakGains() != nullptr)
            peakGains.insert (peakGains.end(), chain.lastPeakGains(), chain.lastPeakGains() + n);
        return n;
    };
    Signal out ((size_t) channels, std::vector<float> ((size_t) frames + (size_t) chain.latency()));
    constexpr int largest = 8192;
    Signal prepared ((size_t) channels, std::vector<float> (largest)), between = prepared;
    std::vector<float> preparedGains (largest), betweenGains (largest);
    const auto pointers = [channels] (Signal& s, size_t at = 0)
    {
        std::vector<float*> p;
        for (int c = 0; c < channels; ++c)
            p.push_back (s[(size_t) c].data() + at);
        return p;
    };
    int written = 0;
    const int blocks[] = { 512, 1, 4096, 333, 8192 };
    for (int pos = 0, b = 0; pos < frames; ++b)
    {
        const int n = std::min (blocks[b % 5], frames - pos);
        std::vector<const float*> ins;
        for (int c = 0; c < channels; ++c)
            ins.push_back (in[(size_t) c].data() + pos);
        const int ready = chain.prepare (ins.data(), n, pointers (prepared).data(), preparedGains.data());
        const int limited =
            chain.limitFirst (pointers (prepared).data(), ready, pointers (between).data(), betweenGains.data());
        written += gather (chain.limitSecond (pointers (between).data(), betweenGains.data(), limited,
                                              preparedGains.data(), ready, pointers (out, (size_t) written).data()));
        pos += n;
    }
    written += gather (chain.finish (pointers (out, (size_t) written).data()));
    EXPECT_EQ (written, frames) << "the output is as long as the input";
    for (auto& ch : out)
        ch.resize ((size_t) frames);
    result.out = std::move (out);
    result.largestReductionDb = chain.largestReductionDb();
    return result;
}

/** 16-bit with TPDF dither (two uniform values of one step each), as an integer file would hold it. */
Signal toSixteenBit (const Signal& s)
{
    std::mt19937 random (11);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    Signal out = s;
    for (auto& ch : out)
        for (auto& v : ch)
        {
            const float q = std::round (v * 32768.0f + uniform (random) + uniform (random));
            v = std::clamp (q, -32768.0f, 32767.0f) / 32768.0f;
        }
    return out;
}

//==============================================================================
/** Test material: a voice-like signal (noise in syllables, band-limited) at an RMS level, with extras. */
struct Material
{
    const char* name;
    float speechDb;         // RMS of the voice, dBFS
    bool clicks = false;    // full-scale single-sample clicks in the pauses
    float burstHz = 0.0f;   // a full-scale sine burst of this frequency in the middle
    float peaksDb = 0.0f;   // occasional plosive-like peaks this far over the voice's RMS
};

Signal make (const Material& m, double rate, int channels, double seconds = 8.0)
{
    const auto frames = (size_t) (seconds * rate);
    Signal s ((size_t) channels, std::vector<float> (frames, 0.0f));
    std::mt19937 random (5);
    std::normal_distribution<float> noise (0.0f, 1.0f);
    const float gain = std::pow (10.0f, m.speechDb / 20.0f) * 2.0f;
    float low = 0.0f, band = 0.0f;
    const float a = 1.0f - std::exp (-2.0f * 3.14159265f * 3000.0f / (float) rate);
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = (double) i / rate;
        low += a * (noise (random) - low);
        band = low - band * 0.2f;
        const double syllable = std::max (0.0, std::sin (2.0 * 3.14159265 * 2.5 * t));
        const bool pause = std::fmod (t, 3.0) > 2.4;   // 0.6 s pause every 3 s
        float v = pause ? 0.0f : (float) (band * gain * syllable);
        if (m.peaksDb > 0.0f && ! pause && std::fmod (t, 0.7) < 0.004)
            v *= std::pow (10.0f, m.peaksDb / 20.0f);
        for (int c = 0; c < channels; ++c)
            s[(size_t) c][i] = c == 0 ? v : v * 0.7f;
    }
    if (m.clicks)
        for (double t = 2.5; t < seconds; t += 3.0)
            for (int c = 0; c < channels; ++c)
                s[(size_t) c][(size_t) (t * rate)] = c == 0 ? 1.0f : -1.0f;
    if (m.burstHz > 0.0f)
    {
        const auto start = frames / 2, length = (size_t) (0.5 * rate);
        for (size_t i = 0; i < length; ++i)
            for (int c = 0; c < channels; ++c)
                s[(size_t) c][start + i] =
                    (float) std::sin (2.0 * 3.14159265358979 * m.burstHz * (double) i / rate + 0.3);
    }
    return s;
}
/** Each needs the limiter for another reason: plosive peaks, a large boost of quiet speech, full-scale
    clicks, full-scale sine bursts (one high enough for the peaks to fall between samples). */
const Material materialsForTheLimiter[] = {
    { "speech with loud peaks", -22.0f, false, 0.0f, 14.0f },
    { "quiet speech, large boost", -42.0f, false, 0.0f, 6.0f },
    { "clicks in speech", -30.0f, true },
    { "full-scale 1 kHz burst", -26.0f, false, 1000.0f },
    { "full-scale 11 kHz burst", -26.0f, false, 11025.0f },
};

/** Hands `s` to `add` in blocks of 999 and 37 frames by turns, the uneven way a file may be read. */
void feedInUnevenBlocks (const Signal& s, const std::function<void (const juce::AudioBuffer<float>&, int)>& add)
{
    const int channels = (int) s.size();
    juce::AudioBuffer<float> buffer (channels, 1000);
    for (size_t pos = 0, b = 0; pos < s[0].size(); ++b)
    {
        const int n = (int) std::min<size_t> (b % 2 == 0 ? 999 : 37, s[0].size() - pos);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, s[(size_t) c].data() + pos, n);
        add (buffer, n);
        pos += (size_t) n;
    }
}
}   // namespace

//==============================================================================
TEST (Delivery, LoudnessTargetIsMetAndTheTruePeakStaysUnderTheCeilingAlsoAfterDither)
{
    const auto& materials = materialsForTheLimiter;
    struct Delivery
    {
        double lufs, ceiling;
    };
    const Delivery deliveries[] = { { -16.0, -1.0 }, { -23.0, -1.0 }, { -20.0, -3.0 } };

    // Every material at every rate and channel count; the three deliveries take turns.
    int turn = 0;
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const int channels : { 1, 2 })
            for (const auto& m : materials)
            {
                const auto leveled = make (m, rate, channels);
                const double leveledLufs = measure (leveled, rate).integratedLufs;
                {
                    const auto& d = deliveries[turn++ % 3];
                    SCOPED_TRACE (std::string (m.name) + ", " + std::to_string ((int) rate) + " Hz, " +
                                  std::to_string (channels) + " ch, " + std::to_string ((int) d.lufs) + " LUFS / " +
                                  std::to_string ((int) d.ceiling) + " dBTP");
                    Signal out;
                    const auto search = cli::findDeliveryGain (leveledLufs, d.lufs,
                                                               [&] (double gainDb)
                                                               {
                                                                   out = deliver (leveled, rate, gainDb, d.ceiling);
                                                                   return measure (out, rate).integratedLufs;
                                                               });
                    const auto delivered = measure (out, rate);
                    EXPECT_LE (delivered.truePeakDbtp, d.ceiling);
                    EXPECT_LE (measure (toSixteenBit (out), rate).truePeakDbtp, d.ceiling);
                    if (search.reached)
                        EXPECT_NEAR (delivered.integratedLufs, d.lufs, 0.2);
                    else
                    {
                        // Only the heavy cases may fall short, and then by what the search says.
                        EXPECT_TRUE (search.limitedByCeiling);
                        EXPECT_NEAR (search.shortfallLu, d.lufs - delivered.integratedLufs, 1e-9);
                    }
                }
            }
}

TEST (Delivery, TheChainsStepsOneAfterAnotherGivePushsSamplesGainsAndFigures)
{
    // A pass runs the chain as three steps on three threads, the ceiling-only path as push(): both must make
    // the same file and report the same limiting, whichever stages the chain has.
    const double rate = 48000.0;
    struct Stages
    {
        std::optional<double> ceiling, peakThreshold;
    };
    const Stages stages[] = { { -1.0, -8.0 }, { -1.0, std::nullopt }, { std::nullopt, -8.0 }, { -2.0, -12.0 } };
    for (const auto& m : materialsForTheLimiter)
        for (const auto& st : stages)
        {
            SCOPED_TRACE (std::string (m.name) + (st.ceiling ? ", ceiling" : "") +
                          (st.peakThreshold ? ", peak control" : ""));
            const auto in = make (m, rate, 2, 4.0);
            const double gainDb = -16.0 - measure (in, rate).integratedLufs;
            std::vector<float> pushedLimiter, pushedPeak;
            double pushedDeepest = 0.0;
            const auto pushed =
                deliver (in, rate, gainDb, st.ceiling, &pushedDeepest, st.peakThreshold, &pushedLimiter, &pushedPeak);
            const auto stepped = deliverInSteps (in, rate, gainDb, st.ceiling, st.peakThreshold);
            for (size_t c = 0; c < in.size(); ++c)
                EXPECT_EQ (std::memcmp (pushed[c].data(), stepped.out[c].data(), sizeof (float) * pushed[c].size()), 0)
                    << "channel " << c;
            EXPECT_EQ (pushedLimiter, stepped.limiterGains);
            EXPECT_EQ (pushedPeak, stepped.peakGains);
            EXPECT_EQ (pushedDeepest, stepped.largestReductionDb);
        }
}

TEST (Delivery, TheLimiterLeavesMaterialUnderTheCeilingBitForBit)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const int channels : { 1, 2 })
        {
            // A loud voice with a full-scale burst, scaled so that its true peak sits 0.3 dB under -1 dBTP.
            auto in = make ({ "loud", -18.0f, false, 3000.0f, 10.0f }, rate, channels, 6.0);
            const double peak = measure (in, rate).truePeakDbtp;
            const auto scale = (float) std::pow (10.0, (-1.3 - peak) / 20.0);
            for (auto& ch : in)
                for (auto& v : ch)
                    v *= scale;
            double reduction = 1.0;
            const auto out = deliver (in, rate, 0.0, -1.0, &reduction);
            EXPECT_EQ (out, in) << rate << " Hz, " << channels << " ch";
            EXPECT_EQ (reduction, 0.0);
        }
}

TEST (Delivery, PeaksReadEightPointsAtATimeLimitAsFourDo)
{
    // Where the processor reads eight points per vector, every sample must come out as the four-point reading
    // gives it: a lane that reads the wrong frame or drops a tap would move the gain somewhere.
    if (! cli::wideVectors())
        GTEST_SKIP() << "this processor reads four points at a time only";
    for (const auto& m : materialsForTheLimiter)
        for (const double rate : { 44100.0, 96000.0 })
            for (const int channels : { 1, 2 })
            {
                const auto in = make (m, rate, channels, 4.0);
                const double gainDb = -6.0 - m.speechDb;   // the voice's RMS to -6 dBFS: limited all along
                double reduction = 0.0;
                const auto wide = deliver (in, rate, gainDb, -1.0, &reduction);
                cli::wideVectors() = false;
                const auto narrow = deliver (in, rate, gainDb, -1.0);
                cli::wideVectors() = true;
                EXPECT_EQ (wide, narrow) << m.name << ", " << rate << " Hz, " << channels << " ch";
                EXPECT_LT (reduction, -3.0) << "the limiter worked";
            }
}

TEST (Delivery, DelayIsCompensatedSoAClickLandsOnItsOwnSample)
{
    // With the peak control (threshold -9 dBFS, a click at 0.1 stays under its knee) and without it.
    const double rate = 48000.0;
    for (const std::optional<double> peakThreshold : { std::optional<double>(), std::optional<double> (-9.0) })
        for (const float click : { 0.1f, 0.5f, 4.0f })   // under both, over the peak control, far over the ceiling
        {
            SCOPED_TRACE (peakThreshold.has_value() ? "with the peak control" : "limiter alone");
            Signal in (2, std::vector<float> (20000, 0.0f));
            in[0][7777] = click;
            in[1][7777] = -click;
            const auto out = deliver (in, rate, 0.0, -1.0, nullptr, peakThreshold);
            ASSERT_EQ (out[0].size(), in[0].size());
            const auto loudest = std::max_element (out[0].begin(), out[0].end(),
                                                   [] (float a, float b) { return std::abs (a) < std::abs (b); });
            EXPECT_EQ (loudest - out[0].begin(), 7777) << "click of " << click;
            EXPECT_EQ (out[1][7777], -out[0][7777]) << "one gain for both channels";
            if (click < 0.2f || (click < 0.8f && ! peakThreshold.has_value()))
                EXPECT_EQ (out, in);
            else if (click > 0.8f && ! peakThreshold.has_value())
                EXPECT_NEAR (20.0 * std::log10 (out[0][7777]), -1.0 - cli::TruePeakLimiter::marginDb, 0.05);
            else if (click > 0.8f)
                EXPECT_LE (20.0 * std::log10 (out[0][7777]), -1.0 - cli::TruePeakLimiter::marginDb + 0.05);
            else
                EXPECT_LT (out[0][7777], click * 0.9f) << "the peak control took the click down";
        }
}

TEST (Delivery, ChainAllocatesNothingPerBlockOnceItHasSeenItsLargestBlock)
{
    // Gain, peak control and limiter over a loud stereo voice in blocks of up to 4096 frames, then to the end;
    // the limiter alone used to allocate its channel pointers on every block.
    const double rate = 48000.0;
    const auto in = make ({ "loud", -12.0f, true, 0.0f, 14.0f }, rate, 2, 3.0);
    cli::DeliveryChain chain (2, rate, 6.0, -1.0, -10.0);
    Signal out (2, std::vector<float> (in[0].size() + (size_t) chain.latency()));
    const auto push = [&] (size_t pos, int n)
    {
        const float* ins[] = { in[0].data() + pos, in[1].data() + pos };
        float* outs[] = { out[0].data() + pos, out[1].data() + pos };
        return chain.push (ins, n, outs);
    };
    // The first block loses the peak control's look-ahead on its way to the limiter: the second is its largest.
    int written = push (0, 4096) + push (4096, 4096);
    const int blocks[] = { 4096, 1, 333, 512 };
    size_t pos = 8192;
    EXPECT_EQ (allocation_counter::allocationsIn (
                   [&]
                   {
                       for (int b = 0; pos + 4096 < in[0].size(); ++b)
                       {
                           written += push (pos, blocks[b % 4]);
                           pos += (size_t) blocks[b % 4];
                       }
                       float* tail[] = { out[0].data() + pos, out[1].data() + pos };
                       written += chain.finish (tail);
                   }),
               0);
    EXPECT_GT (written, 0);
    EXPECT_LT (chain.largestPeakReductionDb(), -3.0) << "the peak control worked";
}

TEST (Delivery, PeakControlKeepsTheLimiterShallowOnSpeech)
{
    // The demo voice (mono, its peaks 22 dB over its loudness) raised by the gain a -16 LUFS delivery gives it,
    // into a -1 dBTP ceiling: the limiter alone goes deep much of the time; with the peak control (threshold
    // 14 dB over the target), it goes deeper than 3 dB in under 1 % of the time. Measured on the chain's own
    // gains, frame by frame; the two reductions are reported aligned with the frames written.
    const double rate = 48000.0;
    const auto clip = demo_voice::load (rate, 1, (int) (28.0 * rate));
    ASSERT_GT (clip.getNumSamples(), 0);
    Signal in (1, std::vector<float> (clip.getReadPointer (0), clip.getReadPointer (0) + clip.getNumSamples()));
    const double gainDb = -16.0 - measure (in, rate).integratedLufs + 6.0;   // about what the search gives

    struct Run
    {
        std::optional<double> peakThreshold;
        double deepShare = 0.0, deliveredLufs = 0.0;
        std::vector<float> limiter, peak;
        Signal out;
    };
    Run alone, controlled;
    controlled.peakThreshold = -16.0 + 14.0;
    for (auto* run : { &alone, &controlled })
    {
        run->out = deliver (in, rate, gainDb, -1.0, nullptr, run->peakThreshold, &run->limiter, &run->peak);
        ASSERT_EQ (run->limiter.size(), in[0].size());
        const auto deep = std::count_if (run->limiter.begin(), run->limiter.end(), [] (float g) { return g < -3.0f; });
        run->deepShare = (double) deep / (double) in[0].size();
        run->deliveredLufs = measure (run->out, rate).integratedLufs;
    }
    EXPECT_GT (alone.deepShare, 0.05) << "the limiter alone works deep";
    EXPECT_LT (controlled.deepShare, 0.01);
    EXPECT_GT (controlled.deliveredLufs, alone.deliveredLufs - 6.0) << "the loudness is not simply given away";
    EXPECT_LE (measure (controlled.out, rate).truePeakDbtp, -1.0);

    // The model that chooses the gain follows the peak control on speech closely enough for one pass (the
    // search ends within 0.1 LU): it weighs the pieces' energies as the meter does, and a peak takes down the
    // pieces within the look-ahead less the attack.
    cli::LimitingModel model (1, cli::meterStepFrames (rate), rate);
    auto meter = cli::LoudnessMeter::create (1, rate);
    model.add (clip, clip.getNumSamples());
    meter->add (clip, clip.getNumSamples());
    const double predicted = model.predict (meter->energyPerStep(), gainDb, -1.0 - cli::TruePeakLimiter::marginDb,
                                            controlled.peakThreshold, {});
    EXPECT_NEAR (predicted, controlled.deliveredLufs, 0.1);

    // Where the peak control reports a reduction, the output is that much under the limiter's input: the gains
    // are the frames' own (checked on the chain without a limiter, whose output is the peak control's).
    std::vector<float> peakOnly;
    const auto unlimited =
        deliver (in, rate, gainDb, std::nullopt, nullptr, controlled.peakThreshold, nullptr, &peakOnly);
    ASSERT_EQ (peakOnly.size(), in[0].size());
    const auto gainLinear = (float) std::pow (10.0, gainDb / 20.0);
    int checked = 0;
    for (size_t i = 0; i < peakOnly.size(); i += 97)
        if (std::abs (in[0][i]) > 1e-3f)
        {
            const double applied = 20.0 * std::log10 (std::abs (unlimited[0][i]) / std::abs (in[0][i] * gainLinear));
            EXPECT_NEAR (applied, peakOnly[i], 1e-3) << "frame " << i;
            ++checked;
        }
    EXPECT_GT (checked, 1000);
    EXPECT_LT (*std::min_element (peakOnly.begin(), peakOnly.end()), -6.0f) << "the peak control worked";
}

TEST (Delivery, GainMovesSmoothlyAndReportsWhatItDid)
{
    // A steady level with a 0.3 s stretch 12 dB hotter: output / input is the limiter's gain on every sample.
    const double rate = 48000.0;
    Signal in (1, std::vector<float> (96000, 0.25f));
    for (int i = 20000; i < 20000 + 14400; ++i)
        in[0][(size_t) i] = 1.0f;
    cli::DeliveryChain chain (1, rate, 0.0, -6.0);
    std::vector<float> out (in[0].size());
    const float* ip = in[0].data();
    float* op = out.data();
    int written = chain.push (&ip, (int) in[0].size(), &op);
    float* tail = out.data() + written;
    written += chain.finish (&tail);
    ASSERT_EQ (written, (int) in[0].size());

    double largestStep = 0.0;
    int limited = 0;
    for (size_t i = 1; i < out.size(); ++i)
    {
        const double g0 = 20.0 * std::log10 (out[i - 1] / in[0][i - 1]);
        const double g1 = 20.0 * std::log10 (out[i] / in[0][i]);
        largestStep = std::max (largestStep, std::abs (g1 - g0));
        limited += g1 < 0.0 ? 1 : 0;
    }
    EXPECT_LE (largestStep, cli::TruePeakLimiter::maxStepDb + 1e-5);
    EXPECT_GT (largestStep, cli::TruePeakLimiter::maxStepDb * 0.5) << "the ramp uses the steps it may";
    // The hot stretch needs 6.15 dB off (the step into it overshoots a little between samples).
    EXPECT_NEAR (chain.largestReductionDb(), -6.15, 1.0);
    EXPECT_EQ (chain.framesLimited(), limited);
    EXPECT_GT (limited, 14400);
    EXPECT_LT (limited, 14400 + (int) (0.8 * rate)) << "the gain returns within the release";
    EXPECT_EQ (out[0], 0.25f) << "untouched before the ramp";
    EXPECT_EQ (out.back(), 0.25f) << "back to 0 dB after the release";
}

TEST (Delivery, NonFiniteSamplesComeOutAsSilence)
{
    Signal in (1, std::vector<float> (5000, 0.1f));
    in[0][100] = std::numeric_limits<float>::quiet_NaN();
    in[0][200] = std::numeric_limits<float>::infinity();
    const auto out = deliver (in, 48000.0, 0.0, -1.0);
    EXPECT_EQ (out[0][100], 0.0f);
    EXPECT_EQ (out[0][200], 0.0f);
    EXPECT_EQ (out[0][300], 0.1f);
}

//==============================================================================
TEST (Delivery, GainSearchMakesUpForTheLimiterUpToAFewDecibels)
{
    // A model of a limiter that takes away loudness once the gain passes a knee (loss in LU per dB over it).
    struct Case
    {
        const char* name;
        double leveled, target, knee, lossPerDb;
        bool reached;
        int mostPasses;
    };
    const Case cases[] = {
        { "never limits", -30.0, -16.0, 100.0, 0.0, true, 1 },
        { "loses a little", -30.0, -16.0, 10.0, 0.1, true, 3 },
        { "loses a lot", -30.0, -16.0, 10.0, 0.3, true, 4 },
        { "loses nearly everything over the knee", -30.0, -16.0, 5.0, 0.9, false, 4 },
        { "turned down", -10.0, -23.0, 100.0, 0.0, true, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int calls = 0;
        const auto search =
            cli::findDeliveryGain (c.leveled, c.target,
                                   [&] (double gain)
                                   {
                                       ++calls;
                                       return c.leveled + gain - std::max (0.0, gain - c.knee) * c.lossPerDb;
                                   });
        EXPECT_EQ (search.passes, calls);
        EXPECT_LE (search.passes, c.mostPasses);
        EXPECT_EQ (search.reached, c.reached);
        if (c.reached)
            EXPECT_NEAR (search.deliveredLufs, c.target, 0.1);
        else
        {
            EXPECT_TRUE (search.limitedByCeiling);
            EXPECT_NEAR (search.gainDb, c.target - c.leveled + cli::maxMakeupDb, 1e-9) << "no more than a few dB";
            EXPECT_GT (search.shortfallLu, 0.2);
        }
    }

    // With a prediction of the limiter's share, the first pass lands on the target; a prediction that is off by
    // a constant (or a little in its slope) is corrected by the next pass.
    struct Predicted
    {
        const char* name;
        double bias, slopeError;
        int mostPasses;
    };
    const Predicted predictions[] = {
        { "exact", 0.0, 0.0, 1 },
        { "half an LU too loud", 0.5, 0.0, 2 },
        { "an LU too quiet, and 20 % off in how the loss grows", -1.0, 0.2, 3 },
    };
    for (const auto& c : predictions)
    {
        SCOPED_TRACE (c.name);
        const auto truth = [] (double gain)
        {
            return -30.0 + gain - std::max (0.0, gain - 10.0) * 0.3;
        };
        int calls = 0;
        const auto search = cli::findDeliveryGain (
            -30.0, -16.0,
            [&] (double gain)
            {
                ++calls;
                return truth (gain);
            },
            [&] (double gain)
            { return -30.0 + gain - std::max (0.0, gain - 10.0) * 0.3 * (1.0 + c.slopeError) + c.bias; });
        EXPECT_EQ (search.passes, calls);
        EXPECT_LE (search.passes, c.mostPasses);
        EXPECT_TRUE (search.reached);
        EXPECT_NEAR (search.deliveredLufs, -16.0, 0.1);
    }

    int calls = 0;
    const auto silent = cli::findDeliveryGain (std::numeric_limits<double>::quiet_NaN(), -16.0,
                                               [&] (double gain)
                                               {
                                                   ++calls;
                                                   EXPECT_EQ (gain, 0.0) << "silence is not boosted";
                                                   return std::numeric_limits<double>::quiet_NaN();
                                               });
    EXPECT_EQ (calls, 1);
    EXPECT_FALSE (silent.reached);
}

TEST (Delivery, MeterReadsTheSameTruePeakAsLibebur128FedEveryFrame)
{
    // The meter leaves out stretches that cannot raise the true peak; what it reports must not change. Each
    // signal puts its highest reading somewhere a careless gap would miss: after silence, late and small,
    // between samples of a high tone, right after a quiet stretch, a hair above a steady tone's readings.
    for (const double rate : { 44100.0, 96000.0, 192000.0 })
        for (const int channels : { 1, 2 })
        {
            auto s = make ({ "speech", -30.0f, true, 0.0f, 8.0f }, rate, channels, 6.0);
            for (size_t i = s[0].size() / 3; i < s[0].size() / 3 + 300; ++i)
                for (auto& ch : s)
                    ch[i] = 0.95f * (float) std::sin (2.0 * 3.14159265358979 * 0.45 * (double) i + 1.0);
            for (const int variant : { 0, 1, 2, 3 })
            {
                auto v = s;
                if (variant == 3)   // a steady high tone all along, as a limiter leaves it, a hair higher late
                    for (size_t i = 0; i < v[0].size(); ++i)
                        for (auto& ch : v)
                            ch[i] = (i > v[0].size() * 3 / 4 && i < v[0].size() * 3 / 4 + 40 ? 0.90005f : 0.9f) *
                                    (float) std::sin (2.0 * 3.14159265358979 * 0.37 * (double) i);
                if (variant == 1)   // the loud parts at the start only, then a barely louder sample late
                    for (size_t i = v[0].size() / 2; i < v[0].size(); ++i)
                        for (auto& ch : v)
                            ch[i] *= 0.01f;
                if (variant == 2)   // silence before everything
                    for (size_t i = 0; i < v[0].size() / 4; ++i)
                        for (auto& ch : v)
                            ch[i] = 0.0f;
                auto meter = cli::LoudnessMeter::create (channels, rate);
                feedInUnevenBlocks (v, [&] (const auto& buffer, int n) { meter->add (buffer, n); });
                const auto reference = measure (v, rate);
                EXPECT_EQ (meter->figures().truePeakDbtp, reference.truePeakDbtp)
                    << rate << " Hz, " << channels << " ch, variant " << variant;
                EXPECT_EQ (meter->figures().samplePeakDbfs, reference.samplePeakDbfs)
                    << rate << " Hz, " << channels << " ch, variant " << variant;
            }
        }
}

TEST (CliReport, MeterFiguresDoNotDependOnBlocksThreadOrKind)
{
    // The tool measures on threads of its own, in slots of its own size, reads short-term loudness from 100 ms
    // steps, and searches a delivery gain with an integrated-only meter: none of it may change a figure.
    for (const double rate : { 44100.0, 48000.0, 11025.0 })
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, " + std::to_string (channels) + " ch");
            auto s = make ({ "speech", -24.0f, true, 0.0f, 8.0f }, rate, channels, 7.0);
            for (size_t i = 0; i < (size_t) rate; ++i)   // a silent first second: readings of -inf
                for (auto& ch : s)
                    ch[i] = 0.0f;
            const auto feed = [&] (auto&& add, int smallBlock, int largeBlock)
            {
                juce::AudioBuffer<float> buffer (channels, largeBlock);
                for (size_t pos = 0, b = 0; pos < s[0].size(); ++b)
                {
                    const int n =
                        (int) std::min<size_t> ((size_t) (b % 2 == 0 ? largeBlock : smallBlock), s[0].size() - pos);
                    for (int c = 0; c < channels; ++c)
                        buffer.copyFrom (c, 0, s[(size_t) c].data() + pos, n);
                    add (buffer, n);
                    pos += (size_t) n;
                }
            };
            auto inline_ = cli::LoudnessMeter::create (channels, rate);
            feed ([&] (const auto& b, int n) { inline_->add (b, n); }, 37, 999);
            auto threaded = cli::LoudnessMeter::create (channels, rate);
            auto peaksApart = cli::LoudnessMeter::create (channels, rate);   // its peaks on a thread of their own
            auto integrated = cli::LoudnessMeter::create (channels, rate, cli::LoudnessMeter::Kind::integrated);
            {
                cli::MeterThread a (*threaded, channels), b (*integrated, channels), c (*peaksApart, channels, true);
                feed (
                    [&] (const auto& buffer, int n)
                    {
                        a.add (buffer, n);
                        b.add (buffer, n);
                        c.add (buffer, n);
                    },
                    512, 5000);
            }
            const auto f = inline_->figures(), t = threaded->figures(), i = integrated->figures();
            for (const auto& [what, other] : { std::pair ("on a thread", t), { "peaks apart", peaksApart->figures() } })
            {
                SCOPED_TRACE (what);
                EXPECT_EQ (f.integratedLufs, other.integratedLufs);
                EXPECT_EQ (f.rangeLu, other.rangeLu);
                EXPECT_EQ (f.truePeakDbtp, other.truePeakDbtp);
                EXPECT_EQ (f.samplePeakDbfs, other.samplePeakDbfs);
                EXPECT_EQ (f.spreadLu, other.spreadLu);
                EXPECT_EQ (f.shortTerm, other.shortTerm);
            }
            EXPECT_EQ (f.integratedLufs, i.integratedLufs) << "bit for bit, so the gain search is the same";
            EXPECT_TRUE (std::isnan (i.rangeLu) && i.shortTerm.empty());

            // Each short-term reading is libebur128's own, read every 100 ms, to what a float keeps.
            auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_S);
            const auto step = (size_t) std::lround (rate / 10.0);
            std::vector<float> frames (step * (size_t) channels);
            for (size_t k = 0; k < f.shortTerm.size(); ++k)
            {
                for (size_t j = 0; j < step; ++j)
                    for (int c = 0; c < channels; ++c)
                        frames[j * (size_t) channels + (size_t) c] = s[(size_t) c][k * step + j];
                ebur128_add_frames_float (st, frames.data(), step);
                double reading = 0.0;
                ebur128_loudness_shortterm (st, &reading);
                if (std::isinf (reading))
                    EXPECT_TRUE (std::isinf (f.shortTerm[k]) && f.shortTerm[k] < 0.0f) << "reading " << k;
                else
                    EXPECT_NEAR (f.shortTerm[k], reading, 1.0e-5) << "reading " << k;
            }
            EXPECT_EQ (f.shortTerm.size(), s[0].size() / step);
            ebur128_destroy (&st);
        }
}

//==============================================================================
TEST (Delivery, LimitingModelPredictsTheDeliveredLoudness)
{
    // The model chooses the gain of the one pass that writes the file: without limiting it must give the
    // meter's own integrated loudness plus the gain; with the limiter at work, what the chain really delivers
    // within a few tenths of an LU (a larger miss costs another pass, not a wrong file).
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const int channels : { 1, 2 })
            for (const auto& m : materialsForTheLimiter)
            {
                SCOPED_TRACE (std::string (m.name) + ", " + std::to_string ((int) rate) + " Hz, " +
                              std::to_string (channels) + " ch");
                const auto leveled = make (m, rate, channels);
                cli::LimitingModel model (channels, cli::meterStepFrames (rate), rate);
                auto meter = cli::LoudnessMeter::create (channels, rate);
                feedInUnevenBlocks (leveled,
                                    [&] (const auto& buffer, int n)
                                    {
                                        model.add (buffer, n);
                                        meter->add (buffer, n);
                                    });
                ASSERT_TRUE (model.usable());
                const auto steps = meter->energyPerStep();
                const double lufs = meter->figures().integratedLufs;
                EXPECT_NEAR (model.predict (steps, 3.0, 100.0), lufs + 3.0, 1e-6) << "no limiting";

                for (const double ceiling : { -1.0, -3.0 })
                {
                    const double gain = -16.0 - lufs;
                    const double predicted = model.predict (steps, gain, ceiling - cli::TruePeakLimiter::marginDb);
                    const double delivered = measure (deliver (leveled, rate, gain, ceiling), rate).integratedLufs;
                    EXPECT_NEAR (predicted, delivered, 0.3) << "ceiling " << ceiling;

                    // With the peak control before the limiter (its threshold 14 dB over the target).
                    const double peakThreshold = -16.0 + 14.0;
                    const double withPeaks =
                        model.predict (steps, gain, ceiling - cli::TruePeakLimiter::marginDb, peakThreshold, {});
                    const double deliveredWithPeaks =
                        measure (deliver (leveled, rate, gain, ceiling, nullptr, peakThreshold), rate).integratedLufs;
                    EXPECT_NEAR (withPeaks, deliveredWithPeaks, 0.3) << "ceiling " << ceiling << ", peak control";
                }
            }
}

TEST (CliReport, GatedFiguresFromStepsAgreeWithLibebur128sOwnGating)
{
    // Where 100 ms is a whole number of frames the meter gates the steps' energies itself: the integrated
    // loudness and the range must be libebur128's own, through both gates, with too little audio for a
    // block or a range, with surround channels weighted, and at rates where it falls back to libebur128.
    const auto joined = [] (std::initializer_list<std::pair<float, double>> parts, double rate, int channels)
    {
        Signal s ((size_t) channels);
        for (const auto& [db, seconds] : parts)
        {
            const auto part = make ({ "speech", db }, rate, channels, seconds);
            for (size_t c = 0; c < s.size(); ++c)
                s[c].insert (s[c].end(), part[c].begin(), part[c].end());
        }
        return s;
    };
    struct Case
    {
        const char* name;
        Signal signal;
        double rate;
    };
    const Case cases[] = {
        { "under 400 ms: no block", joined ({ { -20.0f, 0.35 } }, 48000.0, 2), 48000.0 },
        { "under 3 s: no range", joined ({ { -20.0f, 2.5 } }, 48000.0, 2), 48000.0 },
        { "loud, too quiet for the gate, medium", joined ({ { -18.0f, 9 }, { -45.0f, 6 }, { -28.0f, 7 } }, 48000.0, 2),
          48000.0 },
        { "so quiet that the relative gate lies under the absolute one",
          joined ({ { -62.0f, 6 }, { -69.0f, 6 } }, 48000.0, 2), 48000.0 },
        { "mono at 96 kHz", joined ({ { -30.0f, 5 }, { -22.0f, 5 } }, 96000.0, 1), 96000.0 },
        { "six channels at 44.1 kHz", joined ({ { -24.0f, 6 }, { -34.0f, 5 } }, 44100.0, 6), 44100.0 },
        { "11.025 kHz: libebur128's gating", joined ({ { -24.0f, 6 }, { -34.0f, 5 } }, 11025.0, 2), 11025.0 },
    };
    for (const auto& [name, s, rate] : cases)
    {
        SCOPED_TRACE (name);
        const auto channels = (unsigned) s.size();
        auto* st = ebur128_init (channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_LRA);
        std::vector<float> interleaved (s[0].size() * channels);
        for (size_t i = 0; i < s[0].size(); ++i)
            for (unsigned c = 0; c < channels; ++c)
                interleaved[i * channels + c] = s[c][i];
        ebur128_add_frames_float (st, interleaved.data(), s[0].size());
        double integrated = 0.0, range = 0.0;
        ebur128_loudness_global (st, &integrated);
        ebur128_loudness_range (st, &range);
        ebur128_destroy (&st);

        auto report = cli::LoudnessMeter::create ((int) channels, rate);
        auto integratedOnly = cli::LoudnessMeter::create ((int) channels, rate, cli::LoudnessMeter::Kind::integrated);
        feedInUnevenBlocks (s,
                            [&] (const auto& buffer, int n)
                            {
                                report->add (buffer, n);
                                integratedOnly->add (buffer, n);
                            });
        const auto f = report->figures();
        if (std::isfinite (integrated))
            EXPECT_NEAR (f.integratedLufs, integrated, 1e-9);
        else
            EXPECT_TRUE (std::isnan (f.integratedLufs));
        EXPECT_NEAR (f.rangeLu, range, 1e-9);
        const double alone = integratedOnly->figures().integratedLufs;
        EXPECT_EQ (std::isnan (alone), std::isnan (f.integratedLufs));
        if (! std::isnan (alone))
        {
            EXPECT_EQ (alone, f.integratedLufs) << "bit for bit";
        }
    }
}

TEST (Delivery, PauseGuardCutsOnlyWhereEveryBlockAroundIsQuiet)
{
    // Steps of 100 ms: voice (mean square 1e-2, about -20.7 LUFS), a long pause 40 LU under it, voice, a
    // pause of two steps, voice. A step counts as pause only when every 400 ms block holding it is quiet,
    // so the cut starts three steps into the long pause, fades in over three steps, stays whole, and fades
    // out over the step that begins three steps before the voice; the short pause is never cut.
    std::vector<double> steps;
    const auto add = [&] (double energy, int count)
    {
        steps.insert (steps.end(), (size_t) count, energy);
    };
    add (1e-2, 20);
    add (1e-6, 20);
    add (1e-2, 20);
    add (1e-6, 2);
    add (1e-2, 20);
    const double rate = 48000.0;
    const cli::PauseGuard guard (steps, rate);
    const auto& shares = guard.shares();
    ASSERT_EQ (shares.size(), steps.size() + 1);
    for (size_t b = 0; b < shares.size(); ++b)
    {
        const float expected = b == 24 ? 1.0f / 3.0f : b == 25 ? 2.0f / 3.0f : b >= 26 && b <= 36 ? 1.0f : 0.0f;
        EXPECT_NEAR (shares[b], expected, 1e-6) << "boundary " << b;
    }
    EXPECT_NEAR (guard.guardedSeconds(), 1.4, 1e-9);

    // Applied: frames outside the pause pass bit for bit, the whole cut is the cut, the fade is a straight
    // line in dB; a cut of 0 dB changes nothing.
    const int framesPerStep = (int) (rate / 10);
    std::vector<float> audio ((size_t) steps.size() * (size_t) framesPerStep, 0.25f);
    float* channels[] = { audio.data() };
    guard.apply (channels, 1, 0, (int) audio.size(), 12.0);
    const auto gainDbAt = [&] (double seconds)
    {
        return 20.0 * std::log10 (audio[(size_t) (seconds * rate)] / 0.25);
    };
    for (const double untouchedAt : { 2.25, 3.75, 6.05, 6.15 })
        EXPECT_EQ (audio[(size_t) (untouchedAt * rate)], 0.25f) << untouchedAt << " s";
    EXPECT_NEAR (gainDbAt (3.0), -12.0, 1e-4);
    EXPECT_NEAR (gainDbAt (2.45), -6.0, 1e-3);
    EXPECT_NEAR (gainDbAt (3.65), -6.0, 1e-3);
    std::vector<float> untouched ((size_t) framesPerStep * 10, 0.25f);
    float* more[] = { untouched.data() };
    guard.apply (more, 1, 25 * framesPerStep, (int) untouched.size(), 0.0);
    EXPECT_EQ (untouched, std::vector<float> (untouched.size(), 0.25f));

    // What a prediction is given: each step's energy under the cut at its middle.
    const auto cut = guard.cutSteps (steps, 12.0);
    EXPECT_EQ (cut[10], steps[10]);
    EXPECT_NEAR (cut[30] / steps[30], std::pow (10.0, -1.2), 1e-12);
    EXPECT_NEAR (cut[24] / steps[24], std::pow (10.0, -0.6), 1e-6);
    EXPECT_EQ (guard.cutSteps (steps, 0.0), steps);

    // Without steps (a rate the meter does not step exactly) nothing is cut.
    const cli::PauseGuard none ({}, 44100.0);
    std::vector<float> one (4410, 0.25f);
    float* oneChannel[] = { one.data() };
    none.apply (oneChannel, 1, 0, (int) one.size(), 12.0);
    EXPECT_EQ (one, std::vector<float> (one.size(), 0.25f));
}
