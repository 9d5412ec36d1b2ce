#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>

namespace support
{
/** A new, empty folder of this process's own under the system's temporary folder, named PREFIX-XXXXXX. Made by
    mkdtemp, so test programs that ctest runs side by side never share one (a name found free and then created
    can be taken by another process in between). An invalid File when it cannot be made. */
inline juce::File makeTempFolder (const juce::String& prefix)
{
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile (prefix + "-XXXXXX")
                       .getFullPathName()
                       .toStdString();
    if (::mkdtemp (pattern.data()) == nullptr)
        return {};
    return juce::File (pattern);
}
}   // namespace support
