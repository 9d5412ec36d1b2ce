// Runs the tests with the framework initialised (message manager, fonts) and HOME pointed at a fresh
// temporary folder, so that nothing a test does touches the user's own files.
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    const auto home = support::makeTempFolder ("tarmeno-test-home");
    if (home == juce::File())
        return 1;
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    unsetenv ("XDG_CONFIG_HOME");

    testing::InitGoogleTest (&argc, argv);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI framework;
        result = RUN_ALL_TESTS();
    }
    home.deleteRecursively();
    return result;
}
