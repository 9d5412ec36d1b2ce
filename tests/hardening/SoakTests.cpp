// A seeded soak that abuses the processor the way careless hosts and broken sources do: new random parameters
// every block, block sizes from 0 to 8192, rates from 8 kHz to 384 kHz with a re-prepare between episodes,
// mono and stereo, and inputs from silence and speech to full-scale noise, subnormals, NaN, infinities and
// 1e20 bursts. After every block the output, the gain, the detector and the history rings must be sound, and
// after each episode with bad samples the leveling must still work. The seed is fixed; TARMENO_SOAK_SEED=<n>
// replays another one and TARMENO_SOAK_SEED=clock takes a new one from the clock.
#include "../reference/Reference.h"
#include "tests/support/DemoVoice.h"
#include "tests/support/Parameters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace
{
using support::setParameter;

// The order matters: nameOf indexes its table by these values, and the soak draws a kind below
// count. A new kind therefore goes before count, with its name at the same place in the table and
// a case in fill.
enum class Input
{
    silence,
    speech,
    noise,
    subnormal,
    nan,
    infinity,
    huge,
    mixed,
    count
};

// Valid for the kinds before count; count itself has no entry in the table.
const char* nameOf (Input kind)
{
    const char* names[] = { "silence", "speech",   "full-scale noise", "subnormals",
                            "NaN",     "infinity", "1e20 bursts",      "speech with bad samples" };
    return names[(int) kind];
}

/** Fills `buffer` with `kind`; true if any sample is not finite or beyond what the detector measures. */
bool fill (juce::AudioBuffer<float>& buffer, Input kind, const juce::AudioBuffer<float>& voice,
           long long& voicePosition, juce::Random& random)
{
    bool bad = false;
    const int n = buffer.getNumSamples();
    for (int i = 0; i < n; ++i)
    {
        // The voice loops: the position grows without wrapping and the modulo brings it back
        // inside the recording, which must therefore not be empty. Both channels read the same
        // index, so they stay aligned.
        const auto v = (int) ((voicePosition + i) % voice.getNumSamples());
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float x = 0.0f;
            switch (kind)
            {
                case Input::silence: break;
                case Input::speech: x = voice.getSample (c, v); break;
                case Input::noise: x = random.nextFloat() * 2.0f - 1.0f; break;
                // The largest magnitude is 1000 times the smallest subnormal, about 1.4e-42, still
                // far below the smallest normal float, so each of these samples is subnormal and
                // none is zero.
                case Input::subnormal:
                    x = (random.nextBool() ? 1.0f : -1.0f) * std::numeric_limits<float>::denorm_min() *
                        (float) (1 + random.nextInt (1000));
                    break;
                // Bad samples are interleaved with speech, so the block also holds finite samples
                // whose outputs the soak requires to be finite.
                case Input::nan:
                    x = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : voice.getSample (c, v);
                    break;
                case Input::infinity:
                    x = i % 5 == 0 ? (random.nextBool() ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity()
                                   : voice.getSample (c, v);
                    break;
                case Input::huge:
                    // Runs of 64 samples alternate, counted from the start of the block: 0 to 63
                    // are huge with random signs, 64 to 127 are speech, and so on.
                    x = (i / 64) % 2 == 0 ? 1.0e20f * (random.nextBool() ? 1.0f : -1.0f) : voice.getSample (c, v);
                    break;
                case Input::mixed:
                {
                    // Four of 200 picks replace the speech, about one sample in 50. The 1.0e-42f
                    // is subnormal but finite and small, so it does not make the block count as
                    // bad.
                    const int pick = random.nextInt (200);
                    x = pick == 0   ? std::numeric_limits<float>::quiet_NaN()
                        : pick == 1 ? -std::numeric_limits<float>::infinity()
                        : pick == 2 ? 1.0e20f
                        : pick == 3 ? 1.0e-42f
                                    : voice.getSample (c, v);
                    break;
                }
                case Input::count: break;
            }
            // The comparison is negated so that NaN counts as bad too: a plain x > 1.0e6f would be
            // false for it.
            bad = bad || ! (std::abs (x) <= 1.0e6f);
            buffer.setSample (c, i, x);
        }
    }
    // Advanced once per block, after both channels are filled, so the speech carries on in the
    // next block. Kinds that use no speech move it as well.
    voicePosition += n;
    return bad;
}

// The values are normalised, 0 to 1, so each draw lands somewhere in the parameter's own range.
// Bypass is on for about one block in ten.
void randomParameters (TarmenoProcessor& p, juce::Random& random)
{
    for (auto* id : { parameters::autoTarget.id, parameters::target.id, parameters::tol.id, parameters::range.id,
                      parameters::speed.id })
        p.apvts.getParameter (id)->setValueNotifyingHost (random.nextFloat());
    p.apvts.getParameter (parameters::bypass.id)->setValueNotifyingHost (random.nextInt (10) == 0 ? 1.0f : 0.0f);
}

/** An empty string if everything the engine carries and shows is sound, else what is not. */
std::string checkEngine (const TarmenoProcessor& p, float gainLimit)
{
    std::string why;
    const auto s = TarmenoProcessorProbe::state (p);
    for (float z : s.filterStates)
        if (! std::isfinite (z))
            why += "filter state not finite; ";
    for (float m : { s.fast, s.slow, s.longTerm, s.output })
        if (! (std::isfinite (m) && m >= 0.0f))
            why += "mean square not finite or negative; ";
    // Negated for the same reason as the bad-sample test in fill: a NaN gain fails the comparison
    // and is reported. The small slack absorbs float rounding.
    if (! (std::abs (s.gain) <= gainLimit + 1.0e-4f))
        why += "gain " + std::to_string (s.gain) + " beyond " + std::to_string (gainLimit) + "; ";
    // The published gain is the carried gain stored as it is, so the two agree to the bit.
    if (! sameBits (p.meterGainDb.load(), s.gain))
        why += "published gain differs; ";
    if (! std::isfinite (s.gatedSeconds) || s.gatedSeconds < 0.0)
        why += "gated seconds unsound; ";

    const int w = p.historyWrite.load();
    if (w < 0 || w >= TarmenoProcessor::historySize)
        why += "history write index out of range; ";
    // The whole ring is read after each block, not just the new points. Its gains are held to a
    // fixed 12.001 rather than to gainLimit, because older points were written under other range
    // settings.
    for (size_t k = 0; k < (size_t) TarmenoProcessor::historySize; ++k)
    {
        const float in = p.historyInput[k].load(), out = p.historyOutput[k].load();
        const float gain = p.historyGain[k].load(), target = p.historyTarget[k].load();
        // A point without data holds the sentinel exactly as written.
        const bool inOk = sameBits (in, TarmenoProcessor::historyNoData) || (std::isfinite (in) && in >= -121.0f);
        const bool outOk = sameBits (out, TarmenoProcessor::historyNoData) || (std::isfinite (out) && out >= -121.0f);
        const bool targetOk =
            sameBits (target, TarmenoProcessor::historyNoData) || (std::isfinite (target) && target >= -121.0f);
        if (! inOk || ! outOk || ! targetOk || ! std::isfinite (gain) || std::abs (gain) > 12.001f)
        {
            // One unsound slot is enough to fail, and stopping here keeps the message short.
            why += "history slot " + std::to_string (k) + " unsound; ";
            break;
        }
    }
    return why;
}

/** Steady -30 LUFS in manual mode must be lifted to the full +3 dB within seconds, whatever came before. */
void expectLevelingWorks (TarmenoProcessor& p, double rate, int channels)
{
    // The input lies 12 dB under the target, far outside the tolerance of 3, so the range of 3 is
    // what stops the gain, at +3 dB.
    setParameter (p, parameters::bypass.id, 0.0f);
    setParameter (p, parameters::autoTarget.id, 0.0f);
    setParameter (p, parameters::target.id, -18.0f);
    setParameter (p, parameters::tol.id, 3.0f);
    setParameter (p, parameters::range.id, 3.0f);
    setParameter (p, parameters::speed.id, 30.0f);
    // Loudness sums the power of the channels, so a mono sine needs 3.01 dB more to measure the
    // same as a stereo pair: the amplitude is about 0.0318 for stereo and 0.0449 for mono.
    const float amplitude = std::pow (10.0f, (-30.0f + 0.04f + (channels == 1 ? 3.01f : 0.0f)) / 20.0f);
    juce::AudioBuffer<float> buffer (channels, 1024);
    juce::MidiBuffer midi;
    // Eight seconds in samples, rounded up to whole blocks by the loop: at 8000 Hz that is 64000
    // samples, so 63 blocks. The sine's phase comes from done + i, which keeps it continuous
    // across blocks.
    const long long total = (long long) (8.0 * rate);
    for (long long done = 0; done < total; done += 1024)
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 1024; ++i)
                buffer.setSample (c, i,
                                  amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 *
                                                                (double) (done + i) / rate));
        p.processBlock (buffer, midi);
    }
    EXPECT_NEAR (TarmenoProcessorProbe::state (p).gain, 3.0f, 0.05f) << "leveling did not recover";
    // The expected value is a mean square, not decibels: -30 lifted by 3 is -27 LUFS, and undoing
    // the -0.691 offset of the loudness formula gives 10^(-2.6309), about 0.00234.
    EXPECT_NEAR (TarmenoProcessorProbe::state (p).output, std::pow (10.0f, (-27.0f + 0.691f) / 10.0f), 2.0e-4f);
}
}   // namespace

// One processor lives through 14 episodes of 120 blocks and is re-prepared between them, never
// rebuilt. Each block draws parameters, size and input, snapshots the engine, processes, and
// compares the result with that snapshot.
TEST (Soak, RandomHostAbuseKeepsTheEngineSound)
{
    // The same seed on every run, so that a red run is red again; TARMENO_SOAK_SEED=clock explores new ones.
    constexpr juce::int64 fixedSeed = 20261216;
    const juce::String fromEnvironment (std::getenv ("TARMENO_SOAK_SEED"));
    // Text that does not start with a number makes strtoll return 0, so it runs as seed 0.
    const auto seed = fromEnvironment.isEmpty() ? fixedSeed
                      : fromEnvironment == "clock"
                          ? juce::Time::currentTimeMillis()
                          : (juce::int64) std::strtoll (fromEnvironment.toRawUTF8(), nullptr, 10);
    std::printf ("soak seed %lld (replay with TARMENO_SOAK_SEED=%lld)\n", (long long) seed, (long long) seed);
    SCOPED_TRACE ("soak seed " + std::to_string (seed) + " (replay with TARMENO_SOAK_SEED)");
    // Rates, channels, parameters, sizes and samples share this one generator. Adding, removing or
    // reordering a draw changes what follows for a given seed, so an old seed then no longer
    // replays the same run.
    juce::Random random (seed);

    const double rates[] = { 8000,  11025, 16000,  22050,  32000,  44100, 48000,
                             88200, 96000, 176400, 192000, 352800, 384000 };
    // Loaded once at 48 kHz and fed unchanged at whatever rate an episode runs. It needs two
    // channels because fill reads the voice channel of the same index.
    const auto voice48 = demo_voice::load (48000.0, 2, 48000 * 20);
    ASSERT_EQ (voice48.getNumSamples(), 48000 * 20);

    TarmenoProcessor p;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer (2, 8192), input (2, 8192);
    long long voicePosition = 0;
    int blocks = 0;

    for (int episode = 0; episode < 14; ++episode)
    {
        // About one episode in four uses an arbitrary, usually fractional rate: a draw of 0.5
        // gives 196000 Hz.
        const double rate = random.nextInt (4) == 0 ? 8000.0 + random.nextDouble() * 376000.0
                                                    : rates[random.nextInt ((int) std::size (rates))];
        const int channels = 1 + random.nextInt (2);
        SCOPED_TRACE ("episode " + std::to_string (episode) + ", " + std::to_string (rate) + " Hz, " +
                      std::to_string (channels) + " channel(s)");
        // The channel layout changes between release and prepare, so that prepareToPlay runs with
        // the new channel count.
        p.releaseResources();
        support::setChannels (p, channels);
        p.prepareToPlay (rate, 8192);
        bool sawBadSamples = false;

        for (int b = 0; b < 120; ++b, ++blocks)
        {
            randomParameters (p, random);
            // About one block in five is tiny, 0 to 16 samples; the others range from 0 to 8192,
            // the size announced to prepareToPlay.
            const int n = random.nextInt (5) == 0 ? random.nextInt (17) : random.nextInt (8193);
            const auto kind = (Input) random.nextInt ((int) Input::count);
            input.setSize (channels, n, false, false, true);
            // fill stands first in the condition because || skips its right side: the other way
            // round, no block after the first bad one would be filled.
            sawBadSamples = fill (input, kind, voice48, voicePosition, random) || sawBadSamples;
            // processBlock works in place, so input keeps the original samples for the comparison
            // below.
            buffer.makeCopyOf (input, true);

            // Taken after the parameters moved and before the block runs; the gain limit and the
            // history count both start from it.
            const auto before = TarmenoProcessorProbe::state (p);
            const bool bypassed = p.apvts.getRawParameterValue (parameters::bypass.id)->load() > 0.5f;
            // A range that just shrank may leave the carried gain above it, so the gain may stay
            // there but not grow: 8 dB held with a new range of 2 allows 8, while 1 dB held with a
            // range of 6 allows 6. A bypassed block with samples must end at exactly no gain, give
            // or take the slack.
            const float gainLimit =
                bypassed && n > 0
                    ? 0.0f
                    : std::max (std::abs (before.gain), p.apvts.getRawParameterValue (parameters::range.id)->load());
            const int writeBefore = p.historyWrite.load();
            p.processBlock (buffer, midi);

            SCOPED_TRACE (std::string ("block ") + std::to_string (b) + " of " + std::to_string (n) + " samples, " +
                          nameOf (kind));
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                {
                    const float x = input.getSample (c, i), y = buffer.getSample (c, i);
                    // Compared as bytes because NaN never equals itself; bypass must pass even bad
                    // samples bit for bit. A subnormal output is accepted only on this path.
                    const bool passedUntouched = bypassed && std::memcmp (&x, &y, sizeof x) == 0;
                    if ((std::isfinite (x) && ! std::isfinite (y)) ||
                        (std::fpclassify (y) == FP_SUBNORMAL && ! passedUntouched))
                        FAIL() << "channel " << c << " sample " << i << ": " << x << " came out as " << y;
                    if (bypassed && ! passedUntouched)
                        FAIL() << "bypass changed channel " << c << " sample " << i;
                }

            const auto problem = checkEngine (p, gainLimit);
            if (! problem.empty())
                FAIL() << problem;

            // Points stay evenly spaced: the samples since the last point plus this block make whole intervals.
            const auto after = TarmenoProcessorProbe::state (p);
            const long long interval = History::intervalSamples (after.sampleRate);
            // With an interval of 100, a counter of 30 before, 250 samples and a counter of 80
            // after, 200 samples were used up: two points, no remainder, and the write index moves
            // by two, wrapping at historySize.
            const long long points = ((long long) before.historyCounter + n - after.historyCounter) / interval;
            EXPECT_EQ ((before.historyCounter + n - after.historyCounter) % interval, 0);
            EXPECT_EQ (p.historyWrite.load(), (int) ((writeBefore + points) % TarmenoProcessor::historySize));
        }

        // The test tone is generated at the rate the engine holds, so its frequency and the eight
        // seconds match the engine's own clock.
        if (sawBadSamples)
            expectLevelingWorks (p, TarmenoProcessorProbe::state (p).sampleRate, channels);
        // FAIL leaves the test at once, but a failed EXPECT, here or inside expectLevelingWorks,
        // lets it run on; this stops before the next episode.
        if (HasFailure())
            return;
    }
    std::printf ("soak: %d blocks over 14 episodes held\n", blocks);
}
