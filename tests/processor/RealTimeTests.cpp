// The audio thread's rules and the processor's robustness against whatever a host sends.
#include "ProcessorFixture.h"

#include "tests/support/AllocationCounter.h"

using namespace testing_support;
using allocation_counter::allocationsIn;

// One processor per layout runs 200 blocks. Only the processBlock call sits inside the counted
// lambda, so filling the buffer and setting parameters may allocate without failing the test.
TEST (RealTime, ProcessBlockNeverAllocates)
{
    for (int channels : { 1, 2 })
    {
        auto p = makeProcessor ({}, 48000.0, channels);
        juce::AudioBuffer<float> buffer (channels, 4096);
        juce::MidiBuffer midi;
        juce::Random random (7);
        int allocations = 0;
        for (int round = 0; round < 200; ++round)
        {
            // Lengths run from 0 to 4096: an empty block can occur, and many blocks are longer
            // than the 512 samples makeProcessor announces in prepareToPlay.
            const int n = random.nextInt (4097);
            buffer.setSize (channels, n, false, false, true);
            // Every third round stays within 0.005 of zero and the others within 0.25, so quiet
            // and loud blocks alternate in the same run.
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, (random.nextFloat() - 0.5f) * (round % 3 == 0 ? 0.01f : 0.5f));
            // Switching to the manual target halfway lets one count cover both target modes.
            if (round == 100)
                setParameter (*p, parameters::autoTarget.id, 0.0f);
            allocations += allocationsIn ([&] { p->processBlock (buffer, midi); });
        }
        EXPECT_EQ (allocations, 0) << channels << " channel(s)";
    }
}

// Each combination plays two seconds of a sine. Zeros pass the check, while NaN, infinities and
// subnormals fail it.
TEST (RealTime, OutputIsCleanForEveryRateBlockSizeAndLayout)
{
    for (double fs : { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0 })
        for (int block : { 1, 17, 512, 8192 })
            for (int channels : { 1, 2 })
            {
                SCOPED_TRACE (juce::String (fs) + " Hz, block " + juce::String (block) + ", " +
                              juce::String (channels) + " ch");
                auto p = makeProcessor ({ { parameters::range.id, 12.0f } }, fs, channels);
                Runner run { *p, channels };
                run.block = block;
                run.fs = fs;
                const auto out = run.run (
                    [&] (long long i, int c)
                    {
                        // Every third stretch of 0.4 s has an amplitude of 1e-39, below the
                        // smallest normal float, so the input itself is subnormal there. At 48000
                        // Hz that is samples 38400 to 57599, with loud signal before and after.
                        const float env = (i / (long long) (fs * 0.4)) % 3 == 2 ? 1.0e-39f : 0.3f;
                        return env * (float) std::sin ((double) i * (0.05 + 0.01 * c));
                    },
                    (long long) (fs * 2.0));
                bool clean = true;
                for (auto& channel : out)
                    for (float x : channel)
                        clean = clean && std::isfinite (x) && std::fpclassify (x) != FP_SUBNORMAL;
                EXPECT_TRUE (clean);
                EXPECT_TRUE (Probe::detectorFinite (*p));
                // 12 dB is the range set above, so the gain may reach it in either direction but
                // not pass it.
                EXPECT_LE (std::abs (Probe::gain (*p)), 12.0f);
            }
}

TEST (RealTime, BadSamplesNeitherStickInTheDetectorNorStopTheLeveling)
{
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1.0e20f };
    for (float value : bad)
    {
        SCOPED_TRACE (value);
        auto p = makeProcessor ({ { parameters::autoTarget.id, 0.0f } });
        Runner run { *p };
        // With the default target of -18 and tolerance of 3, a sine made for -10 is 5 dB too loud.
        // The default range of 3 limits the cut, so the gain settles towards -3.
        run.seconds (sine (sineAmplitudeFor (-10.0f), 48000.0), 1.0);
        ASSERT_LT (Probe::gain (*p), -2.5f);

        // a burst of bad samples in the middle of a block, on one channel
        const auto base = run.position;
        // Positions keep counting across run calls, hence the offset by base. The bad values fall
        // on offsets 101 to 109 of the left channel, and index 105 below lies among them.
        const auto out = run.run (
            [&] (long long i, int c) { return c == 0 && i - base > 100 && i - base < 110 ? value : 0.2f; }, 512);
        EXPECT_TRUE (Probe::detectorFinite (*p));
        // Each kind needs its own check: NaN equals nothing, infinity times a positive gain stays
        // infinity, and only 1e20 still shows the factor. The tolerance leaves room because the
        // gain is read after the block and not at sample 105.
        if (std::isnan (value))
            EXPECT_TRUE (std::isnan (out[0][105]));   // the audio itself passes as the host gave it, times the gain
        else if (std::isinf (value))
            EXPECT_EQ (out[0][105], value);
        else
            EXPECT_NEAR (out[0][105] / value, std::pow (10.0f, Probe::gain (*p) * 0.05f), 1e-3f);

        // ordinary audio again: the engine adapts as before (a quiet voice is lifted)
        run.seconds (sine (sineAmplitudeFor (-30.0f), 48000.0), 8.0);
        // A sine for -30 is 9 dB short of the tolerance band, so the range limits the lift to 3
        // dB. The gain has to cross from below -2.5 to above 2.5.
        EXPECT_GT (Probe::gain (*p), 2.5f);
    }
}

// The counter is placed just below the largest int by the probe, as counting there sample by
// sample would take about twelve hours of audio at 48000 Hz.
TEST (RealTime, TheHoldCounterSaturatesInsteadOfOverflowing)
{
    auto p = makeProcessor ({ { parameters::autoTarget.id, 0.0f } });
    Runner run { *p };
    // 25 seconds at one level give the long-term average time to settle. The drop to -40 is then
    // more than 15 dB below it, which starts the hold counter.
    run.seconds (sine (sineAmplitudeFor (-20.0f), 48000.0), 25.0);
    run.seconds (sine (sineAmplitudeFor (-40.0f), 48000.0), 1.5);
    ASSERT_GT (Probe::holdCounter (*p), 0);
    Probe::setHoldCounter (*p, std::numeric_limits<int>::max() - 10);
    // 0.1 s is 4800 samples and only 10 counts are left, so the counter meets its limit well
    // inside this run.
    run.seconds (sine (sineAmplitudeFor (-40.0f), 48000.0), 0.1);
    EXPECT_EQ (Probe::holdCounter (*p), std::numeric_limits<int>::max());
    const float slowBefore = Probe::slow (*p);
    run.seconds (sine (sineAmplitudeFor (-40.0f), 48000.0), 1.0);
    EXPECT_LT (Probe::slow (*p), slowBefore);   // still past the hold: the integrators keep following
}

TEST (RealTime, UnusableSampleRatesFallBackSafely)
{
    // The first three values are no usable rate at all. 1000 and 3000 are real but too low for the
    // filter design, which needs its corner frequencies below half the rate.
    for (double fs : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(), 1000.0, 3000.0 })
    {
        SCOPED_TRACE (fs);
        auto p = makeProcessor ({}, fs);
        Runner run { *p };
        // The runner needs a usable rate of its own, so it takes 48000 where the processor was
        // given zero, a negative number or NaN, and keeps 1000 and 3000 as they are.
        run.fs = std::isfinite (fs) && fs >= 1.0 ? fs : 48000.0;
        const auto out = run.run ([] (long long i, int) { return 0.5f * (float) std::sin ((double) i * 0.3); }, 20000);
        EXPECT_TRUE (Probe::detectorFinite (*p));
        EXPECT_TRUE (std::isfinite (out[0].back()));
    }
}
