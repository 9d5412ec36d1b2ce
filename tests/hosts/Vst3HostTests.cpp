// The built VST3 bundle, loaded the way a DAW loads it (through the framework's VST3 hosting, in a program
// that has its own copy of the framework and nothing of the plug-in's code; of the test support only the
// framework-free child-process runner).
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
const juce::File bundle { TARMENO_VST3_BUNDLE };
const juce::File cli { TARMENO_CLI };
const juce::File demo { TARMENO_DEMO_CLIP };

// Takes the first plug-in found in the bundle and creates it for the given rate and block size.
// The result is null if the bundle yields no description, with no failure recorded here, or if
// creation fails, with the framework's error recorded, so callers have to check it before use.
std::unique_ptr<juce::AudioPluginInstance> load (double fs, int block)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());
    if (found.isEmpty())
        return {};
    juce::String error;
    auto instance = format.createInstanceFromDescription (*found[0], fs, block, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return instance;
}

// Finds a parameter by the name it shows and returns the first match, or null if there is none. Up
// to 100 characters of the name are asked for, so the names used here are not shortened.
juce::AudioProcessorParameter* byName (juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName (100) == name)
            return param;
    return nullptr;
}

// Reads a whole file as float samples and puts its rate in fs. If no reader accepts the file, the
// buffer comes back empty and fs keeps its old value; the length checks in the levelling test
// catch that.
juce::AudioBuffer<float> readAll (const juce::File& file, double& fs)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};
    fs = reader->sampleRate;
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}
}   // namespace

TEST (Vst3Host, LoadsWithItsSixParametersAndStereoBuses)
{
    auto p = load (48000.0, 512);
    ASSERT_NE (p, nullptr) << bundle.getFullPathName();
    EXPECT_EQ (p->getName(), "ZEM Tarmeno");
    EXPECT_EQ (p->getTotalNumInputChannels(), 2);
    EXPECT_EQ (p->getLatencySamples(), 0);
    juce::StringArray names;
    for (auto* param : p->getParameters())
        names.add (param->getName (100));
    // Every match goes, whatever its case, and one is put back in front, so the list reads the
    // same with one bypass or two. The other five must match in name, number and order.
    names.removeString ("Bypass", true);   // the wrapper may add a host bypass of its own
    names.insert (0, "Bypass");
    EXPECT_EQ (names.joinIntoString (","), "Bypass,Target,Tolerance,Range,Speed,Auto Target");
    EXPECT_EQ (byName (*p, "Target")->getCurrentValueAsText(), "-18.0");
}

TEST (Vst3Host, LevelsAFileToTheSameSamplesAsTheCommandLineTool)
{
    const int block = 256;
    const auto outFile =
        juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tarmeno-cli", ".wav");
    // Block size and settings are the same as those given to the plug-in below, and tolerance is
    // left alone on both sides. Float output keeps the samples from being rounded to integers,
    // which an exact comparison needs.
    const auto run =
        support::run ({ { cli.getFullPathName().toStdString(), "--quiet", "--auto", "off", "--target", "-23", "--range",
                          "9", "--speed", "120", "--block", std::to_string (block), "--bits", "float",
                          demo.getFullPathName().toStdString(), outFile.getFullPathName().toStdString() },
                        support::Stream::captured(),
                        support::Stream::captured(),
                        {} });
    ASSERT_EQ (run.exitCode, 0) << run.said;

    double fs = 0.0, fsOut = 0.0;
    auto audio = readAll (demo, fs);
    const auto expected = readAll (outFile, fsOut);
    // Deleted as soon as it is read, so a failed check below leaves no file behind.
    outFile.deleteFile();
    ASSERT_GT (audio.getNumSamples(), 0);
    ASSERT_EQ (expected.getNumSamples(), audio.getNumSamples());

    auto p = load (fs, block);
    ASSERT_NE (p, nullptr);
    const auto set = audio.getNumChannels() == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    // One input and one output bus, both as wide as the clip. The layout has to be settled before
    // prepareToPlay.
    ASSERT_TRUE (p->setBusesLayout ({ { set }, { set } }));
    for (auto [name, value] : { std::pair<const char*, float> { "Auto Target", 0.0f },
                                { "Target", -23.0f },
                                { "Range", 9.0f },
                                { "Speed", 120.0f } })
    {
        auto* param = byName (*p, name);
        ASSERT_NE (param, nullptr) << name;
        // the host's way: normalised through the parameter's own text conversion
        param->setValueNotifyingHost (param->getValueForText (juce::String (value)));
    }
    p->prepareToPlay (fs, block);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < audio.getNumSamples(); pos += block)
    {
        // The last block may be short: 1000 samples run as 256, 256, 256 and 232.
        const int n = std::min (block, audio.getNumSamples() - pos);
        // The view points into the clip's own memory from pos on, so processing in place leaves
        // the levelled signal in audio.
        juce::AudioBuffer<float> view (audio.getArrayOfWritePointers(), audio.getNumChannels(), pos, n);
        p->processBlock (view, midi);
    }
    p->releaseResources();

    // Counts unequal samples index by index with no tolerance, so a delay on one side would show
    // too. One total is reported instead of a failure for each sample.
    int differing = 0;
    for (int c = 0; c < audio.getNumChannels(); ++c)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            differing += audio.getSample (c, i) != expected.getSample (c, i) ? 1 : 0;
    EXPECT_EQ (differing, 0);
}

TEST (Vst3Host, StateRoundTripsThroughTheHost)
{
    auto a = load (48000.0, 512);
    ASSERT_NE (a, nullptr);
    // These three are normalised positions, not values in the parameters' units. Target and Range
    // stay untouched and must match after the restore as well.
    byName (*a, "Tolerance")->setValueNotifyingHost (0.25f);
    byName (*a, "Speed")->setValueNotifyingHost (0.9f);
    byName (*a, "Auto Target")->setValueNotifyingHost (0.0f);
    juce::MemoryBlock state;
    a->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    auto b = load (48000.0, 512);
    b->setStateInformation (state.getData(), (int) state.getSize());
    for (auto* name : { "Target", "Tolerance", "Range", "Speed", "Auto Target" })
        EXPECT_EQ (byName (*b, name)->getCurrentValueAsText(), byName (*a, name)->getCurrentValueAsText()) << name;
    juce::MemoryBlock again;
    b->getStateInformation (again);
    EXPECT_EQ (again, state);
}

TEST (Vst3Host, OpensAndClosesItsEditor)
{
    auto p = load (48000.0, 512);
    ASSERT_NE (p, nullptr);
    ASSERT_TRUE (p->hasEditor());
    // The second round shows that the editor can be opened again after it was closed.
    for (int round = 0; round < 2; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (p->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getWidth(), 780);   // the whole window at 100 %: editor, graph and size bar
        EXPECT_EQ (editor->getHeight(), 496);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (120);   // its timers run
        // The processor must forget the editor before it is destroyed; otherwise
        // createEditorIfNeeded would hand out the dead one in the next round.
        p->editorBeingDeleted (editor.get());
        editor.reset();
        // let the plug-in's pending messages run before it is unloaded, as a host's event loop would
        juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    }
}

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    // Lives until all tests have run and makes this the message thread, which the editor test's
    // dispatch loops rely on.
    juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
