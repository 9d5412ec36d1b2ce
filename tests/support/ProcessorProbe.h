/*
 * Reads the engine's carried state out of a processor for tests: the single-value getters go
 * through state(), while the hold counter's setter writes straight to the engine.
 */
#pragma once

// The tests' window into the engine's detector state, through the engine the processor hosts.
#include "plugin/Processor.h"

#include <cmath>

struct TarmenoProcessorProbe
{
    using State = LevelerEngine::State;

    // Returned by value, so two getter calls are two separate reads; keep one result to compare
    // fields of the same moment.
    static State state (const TarmenoProcessor& p) { return p.engine.state(); }
    static float fast (const TarmenoProcessor& p) { return state (p).fast; }
    static float slow (const TarmenoProcessor& p) { return state (p).slow; }
    static float longTerm (const TarmenoProcessor& p) { return state (p).longTerm; }
    static float output (const TarmenoProcessor& p) { return state (p).output; }
    static float gain (const TarmenoProcessor& p) { return state (p).gain; }
    static bool primed (const TarmenoProcessor& p) { return state (p).primed; }
    static double gatedSeconds (const TarmenoProcessor& p) { return state (p).gatedSeconds; }
    static int holdCounter (const TarmenoProcessor& p) { return state (p).holdCounter; }
    static void setHoldCounter (TarmenoProcessor& p, int v) { p.engine.setHoldCounter (v); }
    static const KWeighting& input (const TarmenoProcessor& p, int ch) { return p.engine.inputWeighting (ch); }

    /** True when every filter state, mean square and the gain are finite numbers. */
    static bool detectorFinite (const TarmenoProcessor& p)
    {
        // A single snapshot serves all the checks below, so they judge the same moment.
        const auto s = state (p);
        for (const float z : s.filterStates)
            if (! std::isfinite (z))
                return false;
        // Only the floats count here: primed, gatedSeconds and holdCounter have no say in the
        // result.
        return std::isfinite (s.fast) && std::isfinite (s.slow) && std::isfinite (s.longTerm) &&
               std::isfinite (s.output) && std::isfinite (s.gain);
    }
};
