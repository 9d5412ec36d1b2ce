#pragma once

#include <juce_core/juce_core.h>

/** Where every editor of the plug-in keeps the user's window size, spelt out rather than asked of the code
    under test: a different name here would lose every user's stored size. */
inline juce::File userSizeFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Velmorane")
        .getChildFile ("window-size.txt");
}
