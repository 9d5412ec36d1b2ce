#pragma once

// The tests' one window into the processor's private detector and engine state (the processor names this
// struct its friend).
#include "plugin/Processor.h"

#include <array>
#include <cmath>

struct TarmenoProcessorProbe
{
    static float fast (const TarmenoProcessor& p) { return p.fastMeanSquare; }
    static float slow (const TarmenoProcessor& p) { return p.slowMeanSquare; }
    static float longTerm (const TarmenoProcessor& p) { return p.longMeanSquare; }
    static float output (const TarmenoProcessor& p) { return p.outputMeanSquare; }
    static float gain (const TarmenoProcessor& p) { return p.gainDb; }
    static bool primed (const TarmenoProcessor& p) { return p.primed; }
    static double gatedSeconds (const TarmenoProcessor& p) { return p.gatedSeconds; }
    static int holdCounter (const TarmenoProcessor& p) { return p.gateHoldCounter; }
    static void setHoldCounter (TarmenoProcessor& p, int v) { p.gateHoldCounter = v; }
    static const KWeighting& input (const TarmenoProcessor& p, int ch) { return p.inputWeighting[ch]; }

    /** Everything the engine carries from sample to sample, as plain values. */
    struct State
    {
        std::array<float, 16> filterStates {};   // z1, z2 of shelf and high-pass: input 0, input 1, output 0, output 1
        float fast = 0, slow = 0, longTerm = 0, output = 0, gain = 0;
        bool primed = false;
        double gatedSeconds = 0, sampleRate = 0;
        int holdCounter = 0, historyCounter = 0;
    };

    static State state (const TarmenoProcessor& p)
    {
        State s;
        size_t k = 0;
        for (auto* chain : { &p.inputWeighting[0], &p.inputWeighting[1], &p.outputWeighting[0], &p.outputWeighting[1] })
            for (auto* f : { &chain->shelf, &chain->highPass })
            {
                s.filterStates[k++] = f->z1;
                s.filterStates[k++] = f->z2;
            }
        s.fast = p.fastMeanSquare;
        s.slow = p.slowMeanSquare;
        s.longTerm = p.longMeanSquare;
        s.output = p.outputMeanSquare;
        s.gain = p.gainDb;
        s.primed = p.primed;
        s.gatedSeconds = p.gatedSeconds;
        s.sampleRate = p.sampleRate;
        s.holdCounter = p.gateHoldCounter;
        s.historyCounter = p.historyCounter;
        return s;
    }

    /** True when every filter state, mean square and the gain are finite numbers. */
    static bool detectorFinite (const TarmenoProcessor& p)
    {
        const auto s = state (p);
        for (const float z : s.filterStates)
            if (! std::isfinite (z))
                return false;
        return std::isfinite (s.fast) && std::isfinite (s.slow) && std::isfinite (s.longTerm) &&
               std::isfinite (s.output) && std::isfinite (s.gain);
    }
};
