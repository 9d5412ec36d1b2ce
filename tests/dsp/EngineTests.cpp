// The gain engine: directions and time constants, window, range, pauses, bypass, auto target, history.
#include "tests/support/EngineFixture.h"

using namespace testing_support;
using Probe = EngineProbe;

namespace
{
/** Records the engine's gain after every block together with the number of samples processed so far. */
struct GainTrace
{
    std::vector<std::pair<double, float>> points;   // seconds, gain in dB

    std::function<void (const EngineRig&)> recorder (const EngineRunner& run)
    {
        return [this, &run] (const EngineRig& p)
        {
            points.emplace_back ((double) run.position / run.fs, Probe::gain (p));
        };
    }

    /** Seconds from `from` until the gain first covers `fraction` of the way from `start` to `end`. */
    double timeToFraction (double from, float start, float end, float fraction) const
    {
        for (auto& [t, g] : points)
            if (t > from && (g - start) / (end - start) >= fraction)
                return t - from;
        return -1.0;
    }
};
}   // namespace

TEST (Engine, QuietVoiceIsLiftedWithTheSlowRiseTimeConstant)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner run { *p };
    run.block = 64;
    run.seconds (sine (sineAmplitudeFor (-30.0f), 48000.0), 4.0);   // the slow loudness settles at -30
    // want = -18 - 3 - (-30) = 9, clamped to +3; the gain rises with a 1 s time constant. Restart from 0 dB.
    EXPECT_GT (Probe::gain (*p), 2.9f);
    EXPECT_LE (Probe::gain (*p), 3.0f);

    auto q = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner settle { *q };
    settle.block = 64;
    GainTrace trace;
    settle.seconds (sine (sineAmplitudeFor (-30.0f), 48000.0), 8.0, trace.recorder (settle));
    // 63 % of the way after about one time constant, counted from when the slow loudness has come down.
    const double t63 = trace.timeToFraction (0.0, 0.0f, 3.0f, 0.632f);
    EXPECT_GT (t63, 0.8);
    EXPECT_LT (t63, 2.0);
    EXPECT_NEAR (trace.points.back().second, 3.0f, 0.02f);
}

TEST (Engine, LoudVoiceIsCutWithTheFastFallTimeConstant)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner run { *p };
    run.block = 64;
    GainTrace trace;
    run.seconds (sine (sineAmplitudeFor (-10.0f), 48000.0), 2.0, trace.recorder (run));
    // e = -10 + 18 - 3 = 5, want -5, clamped to -3; the gain falls with a 125 ms time constant. The want itself
    // grows with the fast loudness (250 ms): it passes the window's upper edge after about 95 ms and reaches the
    // full range only after about 250 ms, so the 63 % point comes near 0.29 s. The time constant alone is
    // measured in TimeConstants.
    const double t63 = trace.timeToFraction (0.0, 0.0f, -3.0f, 0.632f);
    EXPECT_GT (t63, 0.1);
    EXPECT_LT (t63, 0.3);
    EXPECT_NEAR (Probe::gain (*p), -3.0f, 0.01f);
    EXPECT_NEAR (p->engine.meterGainDb.load(), Probe::gain (*p), 0.0f);
    EXPECT_EQ (p->engine.meterTarget.load(), -18.0f);
}

TEST (Engine, InsideTheWindowTheGainReturnsToZero)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner run { *p };
    run.seconds (sine (sineAmplitudeFor (-10.0f), 48000.0), 1.0);
    ASSERT_LT (Probe::gain (*p), -2.0f);
    run.seconds (sine (sineAmplitudeFor (-17.0f), 48000.0), 12.0);
    EXPECT_NEAR (Probe::gain (*p), 0.0f, 0.01f);
}

TEST (Engine, RangeZeroNeverMovesTheGain)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f }, { parameters::range.id, 0.0f } });
    EngineRunner run { *p };
    const auto out = run.run (
        [] (long long i, int)
        { return (i / 24000) % 2 == 0 ? 0.9f * (float) std::sin (i * 0.1) : 0.001f * (float) std::sin (i * 0.05); },
        48000 * 6);
    EXPECT_EQ (Probe::gain (*p), 0.0f);
    EXPECT_EQ (p->engine.meterGainDb.load(), 0.0f);
}

TEST (Engine, PausesHoldTheGainExactly)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner run { *p };
    run.seconds (sine (sineAmplitudeFor (-28.0f), 48000.0), 2.5);
    run.seconds (silence(), 1.5);   // the fast loudness falls below the absolute gate within this
    const float held = Probe::gain (*p);
    ASSERT_GT (held, 0.5f);
    std::vector<float> gains;
    run.seconds (silence(), 10.0, [&] (const EngineRig& q) { gains.push_back (Probe::gain (q)); });
    for (float g : gains)
        ASSERT_EQ (g, held);
}

TEST (Engine, BypassPassesEverySampleBitForBit)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f }, { parameters::bypass.id, 1.0f } });
    EngineRunner run { *p };
    run.seconds (sine (sineAmplitudeFor (-30.0f), 48000.0), 3.0);   // would be lifted if active

    const float specials[] = { 1.0e-40f, -1.0e-42f, std::numeric_limits<float>::denorm_min(), 0.0f,     -0.0f, 1.0f,
                               -1.0f,    3.0e38f,   std::numeric_limits<float>::infinity(),   0.123456f };
    juce::AudioBuffer<float> buffer (2, 1000);
    juce::Random random (42);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; ++i)
            buffer.setSample (c, i, i < 10 ? specials[i] : random.nextFloat() * 2.0f - 1.0f);
    juce::AudioBuffer<float> copy (buffer);
    p->process (buffer);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (c), copy.getReadPointer (c), 1000 * sizeof (float)), 0);
    EXPECT_EQ (p->engine.meterGainDb.load(), 0.0f);

    // Switching bypass off starts the gain again from 0 dB.
    p->set (parameters::bypass.id, 0.0f);
    run.run (sine (sineAmplitudeFor (-30.0f), 48000.0), 512);
    EXPECT_NE (Probe::gain (*p), 0.0f);
    EXPECT_NEAR (Probe::gain (*p), 0.0f, 0.5f);
}

TEST (Engine, AutoTargetWaitsForPrimingAndANewBlock)
{
    auto p = makeEngine();   // auto on
    juce::AudioBuffer<float> buffer (2, 48000);
    const auto loud = sine (sineAmplitudeFor (-12.0f), 48000.0);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 48000; ++i)
            buffer.setSample (c, i, loud (i, c));
    p->process (buffer);   // one second in one block: primes nothing until the next block
    EXPECT_FALSE (Probe::primed (*p));
    EXPECT_EQ (Probe::gain (*p), 0.0f);
    for (int i = 0; i < History::size; ++i)
        ASSERT_EQ (p->engine.history.target[(size_t) i].load(), History::noData);

    juce::AudioBuffer<float> next (2, 64);
    next.clear();
    for (int i = 0; i < 64; ++i)
        next.setSample (0, i, loud (48000 + i, 0)), next.setSample (1, i, loud (48000 + i, 1));
    p->process (next);
    EXPECT_TRUE (Probe::primed (*p));
    EXPECT_NEAR (p->engine.meterTarget.load(), -12.0f, 0.3f);   // the target is the voice's own level
}

TEST (Engine, AutoTargetCutsASuddenJumpThenReleasesIt)
{
    auto p = makeEngine();
    EngineRunner run { *p };
    run.seconds (sine (sineAmplitudeFor (-24.0f), 48000.0), 20.0);
    EXPECT_NEAR (Probe::gain (*p), 0.0f, 0.05f);
    float lowest = 0.0f;
    run.seconds (sine (sineAmplitudeFor (-14.0f), 48000.0), 2.0,
                 [&] (const EngineRig& q) { lowest = std::min (lowest, Probe::gain (q)); });
    EXPECT_LT (lowest, -2.5f);
    EXPECT_GE (lowest, -3.0f);
    run.seconds (sine (sineAmplitudeFor (-14.0f), 48000.0), 60.0);
    EXPECT_GT (Probe::gain (*p), -0.5f);   // the long loudness has learned the new level
}

TEST (Engine, HistoryPointsLandEvery2400SamplesWhateverTheBlockSize)
{
    // The fast input loudness does not depend on the block size, so the rings' input values agree bit for bit
    // only if every point was taken at the same sample position.
    const Signal wobble = [] (long long i, int c)
    {
        const float level = 0.05f + 0.04f * (float) std::sin ((double) i * 0.0003);
        return level * (float) std::sin ((double) i * (c == 0 ? 0.061 : 0.047));
    };
    std::vector<float> reference;
    for (int block : { 2400, 64, 4096, 1, 7 })
    {
        SCOPED_TRACE (block);
        auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
        for (int i = 0; i < History::size; ++i)
        {
            ASSERT_EQ (p->engine.history.input[(size_t) i].load(), -100.0f);
            ASSERT_EQ (p->engine.history.output[(size_t) i].load(), -100.0f);
            ASSERT_EQ (p->engine.history.target[(size_t) i].load(), -100.0f);
            ASSERT_EQ (p->engine.history.gain[(size_t) i].load(), 0.0f);
        }
        const int start = p->engine.history.write.load();
        EngineRunner run { *p };
        run.block = block;
        run.run (wobble, 2400 * 50 + 2399);
        EXPECT_EQ ((p->engine.history.write.load() - start + 600) % 600, 50);

        std::vector<float> points;
        for (int k = 0; k < 50; ++k)
            points.push_back (p->engine.history.input[(size_t) ((start + k) % 600)].load());
        if (reference.empty())
            reference = points;
        EXPECT_EQ (points, reference);
        // manual mode records the target parameter from the first point on
        EXPECT_EQ (p->engine.history.target[(size_t) start].load(), -18.0f);
    }
}

TEST (Engine, EmptyAndChannelLessBlocksAreHarmless)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner run { *p };
    run.seconds (sine (sineAmplitudeFor (-10.0f), 48000.0), 1.0);
    const float gain = Probe::gain (*p);
    const float fastBefore = Probe::fast (*p);
    juce::AudioBuffer<float> empty (2, 0);
    p->process (empty);
    EXPECT_EQ (p->engine.meterTarget.load(), -70.0f);
    EXPECT_EQ (Probe::gain (*p), gain);
    juce::AudioBuffer<float> none (0, 256);
    p->process (none);   // measured as silence
    EXPECT_TRUE (Probe::detectorFinite (*p));
    EXPECT_LT (toLufs (Probe::fast (*p)), toLufs (fastBefore));
}
