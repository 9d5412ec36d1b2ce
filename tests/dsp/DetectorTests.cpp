// The K-weighted detector: coefficients, readings of known signals, and the gate.
#include "tests/support/EngineFixture.h"

using namespace testing_support;
using Probe = EngineProbe;

TEST (Detector, CoefficientsFollowTheSampleRate)
{
    // Published BS.1770 values at 48 kHz; the high-pass numerator is divided by a0 too.
    auto p = makeEngine ({}, 48000.0);
    const auto& k = Probe::input (*p, 0);
    EXPECT_NEAR (k.shelf.b0, 1.53512485958697, 1e-6);
    EXPECT_NEAR (k.shelf.b1, -2.69169618940638, 1e-6);
    EXPECT_NEAR (k.shelf.b2, 1.19839281085285, 1e-6);
    EXPECT_NEAR (k.shelf.a1, -1.69065929318241, 1e-6);
    EXPECT_NEAR (k.shelf.a2, 0.73248077421585, 1e-6);
    EXPECT_NEAR (k.highPass.a1, -1.99004745483398, 1e-6);
    EXPECT_NEAR (k.highPass.a2, 0.99007225036621, 1e-6);
    EXPECT_NEAR (k.highPass.b0, 0.99503, 1e-5);
    EXPECT_FLOAT_EQ (k.highPass.b1, -2.0f * k.highPass.b0);

    // Another rate designs other coefficients (their effect is checked by the sine readings below).
    p->prepare (44100.0);
    EXPECT_NEAR (Probe::input (*p, 1).shelf.b0, 1.5308, 1e-4);
    EXPECT_NEAR (Probe::input (*p, 1).highPass.a1, -1.98917, 1e-4);
}

TEST (Detector, SineReadingsMatchTheWeighting)
{
    struct Row
    {
        double fs;
        int channels;
        bool both;
        float lufs;
    };
    const Row table[] = {
        { 48000.0, 2, false, -3.05f }, { 48000.0, 2, true, -0.04f }, { 48000.0, 1, true, -3.05f },
        { 44100.0, 2, false, -3.05f }, { 96000.0, 2, true, -0.04f },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE (juce::String (row.fs) + " Hz, " + juce::String (row.channels) + " ch");
        auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f }, { parameters::range.id, 0.0f } }, row.fs);
        EngineRunner run { *p, row.channels };
        run.fs = row.fs;
        const auto s = sine (1.0f, row.fs);
        run.seconds ([&] (long long i, int c) { return c == 0 || row.both ? s (i, c) : 0.0f; }, 3.0);
        EXPECT_NEAR (toLufs (Probe::fast (*p)), row.lufs, 0.05f);
    }
}

TEST (Detector, SilenceIsClosedAndMovesNothing)
{
    auto p = makeEngine();
    EngineRunner run { *p };
    run.seconds (silence(), 2.0);
    EXPECT_NEAR (toLufs (Probe::fast (*p)), -120.691f, 1e-3f);
    EXPECT_EQ (Probe::gatedSeconds (*p), 0.0);
    EXPECT_EQ (Probe::longTerm (*p), 0.0f);
    EXPECT_FALSE (Probe::primed (*p));
    EXPECT_FLOAT_EQ (p->engine.meterTarget.load(), -120.691f);   // auto target of an empty integrator
}

TEST (Detector, GateHoldsQuietSpeechForFourSecondsThenLearnsIt)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner run { *p };
    run.seconds (sine (sineAmplitudeFor (-20.0f), 48000.0), 25.0);
    ASSERT_TRUE (Probe::primed (*p));
    const float longBefore = Probe::longTerm (*p);
    EXPECT_NEAR (toLufs (longBefore), -20.0f, 0.2f);

    // The fast loudness needs about a second to fall below the relative gate (-35 LUFS); from then on the
    // hold counts 4 s. At 1 + 4 - 0.5 s the gated integrators have not moved since the gate closed.
    const auto quiet = sine (sineAmplitudeFor (-40.0f), 48000.0);
    run.seconds (quiet, 1.5);
    const float longAtClose = Probe::longTerm (*p);
    EXPECT_NEAR (toLufs (longAtClose), -20.0f, 0.5f);
    run.seconds (quiet, 3.0);
    EXPECT_EQ (Probe::longTerm (*p), longAtClose);
    EXPECT_GT (Probe::holdCounter (*p), 0);

    const float slowAtClose = Probe::slow (*p);
    run.seconds (quiet, 3.0);   // past the hold: the integrators follow the new level
    EXPECT_LT (toLufs (Probe::longTerm (*p)), toLufs (longAtClose) - 0.3f);
    EXPECT_LT (toLufs (Probe::slow (*p)), toLufs (slowAtClose) - 3.0f);
}

TEST (Detector, APauseRestartsTheHoldCount)
{
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner run { *p };
    const auto loud = sine (sineAmplitudeFor (-20.0f), 48000.0);
    const auto quiet = sine (sineAmplitudeFor (-40.0f), 48000.0);
    run.seconds (loud, 25.0);
    run.seconds (quiet, 3.5);   // about 2.5 s of hold counted
    const int counted = Probe::holdCounter (*p);
    EXPECT_GT (counted, 48000 * 2);
    run.seconds (silence(), 1.0);   // a pause: the fast loudness falls below the absolute gate
    EXPECT_EQ (Probe::holdCounter (*p), 0);
    const float longAfterPause = Probe::longTerm (*p);
    run.seconds (quiet, 3.5);   // 3.5 s more: the total passes 4 s, but not since the pause
    EXPECT_EQ (Probe::longTerm (*p), longAfterPause);
}
