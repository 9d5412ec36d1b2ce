#include "plugin/Processor.h"

// The framework's plug-in client calls this once for every new plug-in instance; the caller owns the result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TarmenoProcessor();
}
