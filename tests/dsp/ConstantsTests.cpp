// The engine's constants measured from outside: time constants fitted to the gain and the integrators, the
// gate's thresholds and hold tried a little either side, and the history's spacing to the sample.
#include "tests/support/EngineFixture.h"

using namespace testing_support;
using Probe = EngineProbe;

namespace
{
/** One value per block of `block` samples, with the time at the block's end. */
struct Trace
{
    std::vector<double> t;
    std::vector<double> v;
};

Trace record (EngineRunner& run, const Signal& signal, double seconds,
              const std::function<double (const EngineRig&)>& value)
{
    Trace trace;
    const double start = (double) run.position / run.fs;
    run.seconds (signal, seconds,
                 [&] (const EngineRig& q)
                 {
                     trace.t.push_back ((double) run.position / run.fs - start);
                     trace.v.push_back (value (q));
                 });
    return trace;
}

/** The time constant in seconds of a decay toward zero, fitted (least squares on the logarithm) to the points
    whose value lies between `low` and `high`. */
double fittedTimeConstant (const Trace& trace, double low, double high)
{
    double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
    for (size_t i = 0; i < trace.t.size(); ++i)
        if (trace.v[i] > low && trace.v[i] < high)
        {
            const double y = std::log (trace.v[i]);
            n += 1;
            st += trace.t[i];
            sy += y;
            stt += trace.t[i] * trace.t[i];
            sty += trace.t[i] * y;
        }
    if (n < 10)
        return -1.0;   // too few points to fit
    const double slope = (n * sty - st * sy) / (n * stt - st * st);
    return -1.0 / slope;
}
}   // namespace

//==============================================================================
TEST (TimeConstants, GainFallsWithHalfTheSpeed)
{
    // A loud voice far above the window wants a cut beyond the 1 dB range from its first milliseconds, so the
    // gain's way from 0 to -1 dB is the smoothing alone: what is left of it decays with 0.5 x Speed.
    for (float speed : { 30.0f, 250.0f, 1000.0f })
    {
        SCOPED_TRACE ("speed " + std::to_string (speed));
        auto p = makeEngine (
            { { parameters::autoTarget.id, 0.0f }, { parameters::range.id, 1.0f }, { parameters::speed.id, speed } });
        EngineRunner run { *p };
        run.block = 16;
        const auto trace = record (run, sine (sineAmplitudeFor (-6.0f), 48000.0), 4.0 * speed / 1000.0,
                                   [] (const EngineRig& q) { return 1.0 + Probe::gain (q); });
        EXPECT_NEAR (fittedTimeConstant (trace, 0.05, 0.7) / (0.5 * speed / 1000.0), 1.0, 0.02);
        EXPECT_NEAR (Probe::gain (*p), -1.0f, 0.05f);
    }
}

TEST (TimeConstants, GainRisesWithFourTimesTheSpeed)
{
    // A voice at -40 LUFS lies 19 dB under the window's lower edge: the lift wanted is the whole 1 dB range
    // from the moment the gate opens, and the gain climbs toward it with 4 x Speed.
    for (float speed : { 30.0f, 250.0f, 500.0f })
    {
        SCOPED_TRACE ("speed " + std::to_string (speed));
        auto p = makeEngine (
            { { parameters::autoTarget.id, 0.0f }, { parameters::range.id, 1.0f }, { parameters::speed.id, speed } });
        EngineRunner run { *p };
        run.block = 16;
        const auto trace = record (run, sine (sineAmplitudeFor (-40.0f), 48000.0), 12.0 * speed / 1000.0,
                                   [] (const EngineRig& q) { return 1.0 - Probe::gain (q); });
        EXPECT_NEAR (fittedTimeConstant (trace, 0.1, 0.8) / (4.0 * speed / 1000.0), 1.0, 0.02);
    }
}

TEST (TimeConstants, FastLoudnessFollowsWithTheSpeed)
{
    // After a steady voice stops, the fast mean square decays with Speed.
    for (float speed : { 30.0f, 250.0f, 1000.0f })
    {
        SCOPED_TRACE ("speed " + std::to_string (speed));
        auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f }, { parameters::speed.id, speed } });
        EngineRunner run { *p };
        run.block = 16;
        run.seconds (sine (sineAmplitudeFor (-20.0f), 48000.0), 6.0 * speed / 1000.0 + 0.5);
        const double start = Probe::fast (*p);
        const auto trace = record (run, silence(), 4.0 * speed / 1000.0,
                                   [start] (const EngineRig& q) { return Probe::fast (q) / start; });
        EXPECT_NEAR (fittedTimeConstant (trace, 0.03, 0.5) / (speed / 1000.0), 1.0, 0.02);
    }
}

TEST (TimeConstants, SlowGatedLoudnessFollowsWithSixTimesTheSpeed)
{
    // A step 8 dB down stays inside the relative gate, so the slow integrator moves on every sample, toward
    // the new level's mean square with 6 x Speed.
    for (float speed : { 30.0f, 250.0f })
    {
        SCOPED_TRACE ("speed " + std::to_string (speed));
        auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f }, { parameters::speed.id, speed } });
        EngineRunner run { *p };
        run.block = 16;
        run.seconds (sine (sineAmplitudeFor (-30.0f), 48000.0), 36.0 * speed / 1000.0 + 1.0);
        ASSERT_TRUE (Probe::primed (*p));

        const double tau = 6.0 * speed / 1000.0;
        const auto quiet = sine (sineAmplitudeFor (-38.0f), 48000.0);
        const auto trace = record (run, quiet, 4.0 * tau, [] (const EngineRig& q) { return Probe::slow (q); });
        const double settled = Probe::fast (*p);   // the new level's mean square, as the fast integrator reads it
        Trace distance { trace.t, {} };
        for (double v : trace.v)
            distance.v.push_back ((v - settled) / (trace.v.front() - settled));
        EXPECT_NEAR (fittedTimeConstant (distance, 0.05, 0.6) / tau, 1.0, 0.03);
    }
}

TEST (TimeConstants, LongLoudnessFollowsWithTwentySecondsOnceItHasHeardThem)
{
    // After more than 20 s of speech the long integrator's time constant stays at 20 s: a step 10 dB down
    // (inside the relative gate) is learned along that exponential.
    auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
    EngineRunner run { *p };
    run.seconds (sine (sineAmplitudeFor (-20.0f), 48000.0), 25.0);
    ASSERT_GT (Probe::gatedSeconds (*p), 20.0);

    const auto quiet = sine (sineAmplitudeFor (-30.0f), 48000.0);
    const auto trace = record (run, quiet, 12.0, [] (const EngineRig& q) { return Probe::longTerm (q); });
    const double settled = Probe::fast (*p);   // the quiet level's mean square
    Trace distance { trace.t, {} };
    for (double v : trace.v)
        distance.v.push_back ((v - settled) / (trace.v.front() - settled));
    EXPECT_NEAR (fittedTimeConstant (distance, 0.5, 0.95) / 20.0, 1.0, 0.03);
}

TEST (Gate, PrimingWaitsForMoreThanThreeTenthsOfASecondOfSpeech)
{
    // Auto target: nothing is primed, and no target recorded, until a block starts after more than 0.3 s of
    // audio above the gates.
    auto p = makeEngine();
    EngineRunner run { *p, 2, 480 };
    double primedAt = -1.0;
    run.seconds (sine (sineAmplitudeFor (-20.0f), 48000.0), 1.0,
                 [&] (const EngineRig& q)
                 {
                     if (primedAt < 0.0 && Probe::primed (q))
                         primedAt = (double) run.position / run.fs;
                 });
    // 0.3 s of open audio end within the block that ends at 0.31 s; the next block primes.
    EXPECT_NEAR (primedAt, 0.32, 0.005);
}

//==============================================================================
TEST (Gate, AbsoluteGateOpensAboveMinus50Lufs)
{
    // A fresh voice a decibel either side of -50 LUFS: below, nothing is learned and the gain holds at 0 dB;
    // above, the gated integrators start and the gain lifts the quiet voice.
    const struct
    {
        float lufs;
        bool open;
    } table[] = { { -51.0f, false }, { -49.0f, true }, { -60.0f, false }, { -45.0f, true } };
    for (const auto& row : table)
    {
        SCOPED_TRACE ("voice at " + std::to_string (row.lufs) + " LUFS");
        auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
        EngineRunner run { *p };
        run.seconds (sine (sineAmplitudeFor (row.lufs), 48000.0), 3.0);
        if (row.open)
        {
            EXPECT_GT (Probe::gatedSeconds (*p), 2.0);
            EXPECT_TRUE (Probe::primed (*p));
            EXPECT_GT (Probe::gain (*p), 1.0f);
        }
        else
        {
            EXPECT_EQ (Probe::gatedSeconds (*p), 0.0);
            EXPECT_FALSE (Probe::primed (*p));
            EXPECT_EQ (Probe::gain (*p), 0.0f);
        }
    }
}

TEST (Gate, RelativeGateSits15DecibelsUnderTheLongLoudness)
{
    // After a long steady voice the long loudness is that voice's level. A quieter passage 14 dB under it is
    // still speech and is learned at once; one 16 dB under it is not, for as long as the hold lasts.
    const struct
    {
        float base, drop;
        bool learned;
    } table[] = {
        { -20.0f, 14.0f, true },
        { -20.0f, 16.0f, false },
        { -26.0f, 14.0f, true },
        { -26.0f, 16.0f, false },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE ("base " + std::to_string (row.base) + ", drop " + std::to_string (row.drop));
        auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } });
        EngineRunner run { *p };
        run.seconds (sine (sineAmplitudeFor (row.base), 48000.0), 25.0);
        ASSERT_NEAR (toLufs (Probe::longTerm (*p)), row.base, 0.2f);

        const auto quiet = sine (sineAmplitudeFor (row.base - row.drop), 48000.0);
        run.seconds (quiet, 2.0);   // the fast loudness has come down to the quiet level
        const float longBefore = Probe::longTerm (*p), slowBefore = Probe::slow (*p);
        run.seconds (quiet, 1.5);   // still inside the 4 s hold of the closed case
        if (row.learned)
        {
            EXPECT_LT (toLufs (Probe::longTerm (*p)), toLufs (longBefore) - 0.1f);
            EXPECT_LT (toLufs (Probe::slow (*p)), toLufs (slowBefore) - 1.0f);
        }
        else
        {
            EXPECT_EQ (Probe::longTerm (*p), longBefore);
            EXPECT_EQ (Probe::slow (*p), slowBefore);
        }
    }
}

TEST (Gate, QuietSpeechIsLearnedAfterExactlyFourSecondsOfHold)
{
    // The gated integrators stop when the voice falls more than 15 dB under its long loudness and move again
    // once the quiet part has lasted 4 s: the gap between their last and their next move.
    for (double fs : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE (fs);
        auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } }, fs);
        EngineRunner run { *p };
        run.fs = fs;
        run.block = 32;
        run.seconds (sine (sineAmplitudeFor (-20.0f), fs), 25.0);

        double lastMove = -1.0, nextMove = -1.0;
        float previous = Probe::longTerm (*p);
        run.seconds (sine (sineAmplitudeFor (-40.0f), fs), 7.0,
                     [&] (const EngineRig& q)
                     {
                         const double t = (double) run.position / fs;
                         if (! juce::exactlyEqual (Probe::longTerm (q), previous))
                         {
                             if (lastMove > 0.0 && t - lastMove > 1.0 && nextMove < 0.0)
                                 nextMove = t;
                             else if (nextMove < 0.0)
                                 lastMove = t;
                         }
                         previous = Probe::longTerm (q);
                     });
        ASSERT_GT (lastMove, 0.0);
        ASSERT_GT (nextMove, 0.0);
        EXPECT_NEAR (nextMove - lastMove, 4.0, 2.0 * run.block / fs);
    }
}

//==============================================================================
TEST (History, APointEveryTwentiethOfASecondToTheSample)
{
    // 0.05 s of samples, rounded down: the point is written by the sample that completes the interval,
    // whatever the blocks look like around it.
    const struct
    {
        double fs;
        int interval;
    } table[] = { { 48000.0, 2400 }, { 44100.0, 2205 }, { 96000.0, 4800 }, { 22050.0, 1102 } };
    for (const auto& row : table)
    {
        SCOPED_TRACE (row.fs);
        auto p = makeEngine ({ { parameters::autoTarget.id, 0.0f } }, row.fs);
        EngineRunner run { *p };
        run.fs = row.fs;
        const auto voice = sine (sineAmplitudeFor (-20.0f), row.fs);
        const int start = p->engine.history.write.load();
        for (int point = 1; point <= 3; ++point)
        {
            run.block = 1000;
            run.run (voice, row.interval - 1);
            EXPECT_EQ ((p->engine.history.write.load() - start + History::size) % History::size, point - 1);
            run.block = 1;
            run.run (voice, 1);
            EXPECT_EQ ((p->engine.history.write.load() - start + History::size) % History::size, point);
        }
    }
}
