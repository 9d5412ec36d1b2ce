/*
 * Builds a real editor on a small processor and gives the tests ways to drive it and to record
 * what it does. A Rig owns both and feeds the editor's callbacks from its own fields, so a test
 * changes a field or a parameter and then looks at the controls. HostLog and RepaintLog collect
 * parameter events and repaint requests in the order they arrive. Mouse events are made by hand
 * and passed directly to a component's handlers, so no window is needed. A log holds a reference
 * to the processor and has to be destroyed before it, which declaring it after the rig ensures.
 */
#pragma once

#include "tests/support/Parameters.h"
#include "tests/support/Pixels.h"
#include "tests/support/StubProcessor.h"

#include "zem/Editor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace editor_testing
{
//==============================================================================
/** A processor with one parameter of each kind the editor tells apart, and nothing else. */
class TestProcessor final : public StubProcessor
{
public:
    TestProcessor()
        : StubProcessor (BusesProperties()
                             .withInput ("Input", juce::AudioChannelSet::stereo())
                             .withOutput ("Output", juce::AudioChannelSet::stereo())),
          apvts (*this, &undo, "TEST", layout())
    {}

    // Static because the constructor calls it while the object is still being built. The order of
    // the calls below sets each parameter's index, which HostLog gets from the listener callbacks.
    static juce::AudioProcessorValueTreeState::ParameterLayout layout()
    {
        using Float = juce::AudioParameterFloat;
        using Choice = juce::AudioParameterChoice;
        juce::AudioProcessorValueTreeState::ParameterLayout params;
        // The default is an index into the choices, so "auto" with 1 starts as "On".
        auto choice = [&] (const char* id, const char* name, juce::StringArray choices, int def)
        {
            params.add (std::make_unique<Choice> (juce::ParameterID { id, 1 }, name, choices, def));
        };
        auto number = [&] (const char* id, const char* name, float lo, float hi, float step, float def)
        {
            params.add (std::make_unique<Float> (juce::ParameterID { id, 1 }, name,
                                                 juce::NormalisableRange<float> (lo, hi, step), def));
        };
        choice ("bypass", "Bypass", { "Active", "Bypass" }, 0);
        number ("target", "Target", -36.0f, -8.0f, 0.1f, -18.0f);
        number ("tol", "Tolerance", 0.0f, 8.0f, 0.1f, 3.0f);
        number ("range", "Range", 0.0f, 12.0f, 0.1f, 3.0f);
        number ("speed", "Speed", 30.0f, 1000.0f, 1.0f, 250.0f);
        choice ("auto", "Auto Target", { "Off", "On" }, 1);
        choice ("mode", "Mode", { "Low", "Mid", "High" }, 0);    // three choices, no "Off"
        choice ("gate", "Gate", { "Soft", "Hard", "Off" }, 0);   // three choices with "Off"
        choice ("quad", "Quad", { "A", "B", "C", "D" }, 0);
        choice ("sw", "Switch", { "On", "Off" }, 0);   // a knob switch whose second choice is "Off"
        params.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "flag", 1 }, "Flag", false));
        return params;
    }

    // The ID has to be one from layout(): getParameter gives null for any other, and the result is
    // dereferenced at once.
    juce::RangedAudioParameter& param (const char* id) { return *apvts.getParameter (id); }
    // Gives the value in the parameter's own units, not 0 to 1. For a choice that is its index:
    // "gate" at normalised 1.0 gives 2.
    float value (const char* id) { return param (id).convertFrom0to1 (param (id).getValue()); }
    void set (const char* id, float v) { support::setParameter (*this, id, v); }

    const juce::String getName() const override { return "Editor Test"; }

    // Declared before apvts, whose constructor takes its address, so it is built first and
    // destroyed last.
    juce::UndoManager undo;
    juce::AudioProcessorValueTreeState apvts;
};

//==============================================================================
/** Everything the host would hear about: gestures and value changes, as "id:begin", "id=3", "id:end". */
struct HostLog final : juce::AudioProcessorParameter::Listener
{
    // Listens to all parameters from here on, so a test that doesn't want its setup in the log
    // creates it after the setup.
    explicit HostLog (TestProcessor& p)
        : processor (p)
    {
        for (auto* param : processor.getParameters())
            param->addListener (this);
    }
    ~HostLog() override
    {
        for (auto* param : processor.getParameters())
            param->removeListener (this);
    }

    juce::String idOf (int index) const
    {
        // The cast is used unchecked because layout() creates only ranged parameters.
        return dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index])->getParameterID();
    }
    // The listener gets a value from 0 to 1, which is turned back into the parameter's units and
    // written with two decimals, as in "range=3.00".
    void parameterValueChanged (int index, float normalised) override
    {
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]);
        events.push_back ((idOf (index) + "=" + juce::String (p->convertFrom0to1 (normalised), 2)).toStdString());
    }
    void parameterGestureChanged (int index, bool starting) override
    {
        events.push_back ((idOf (index) + (starting ? ":begin" : ":end")).toStdString());
    }

    TestProcessor& processor;
    std::vector<std::string> events;
};

/** Records the regions the component asks to repaint. */
struct RepaintLog final : juce::CachedComponentImage
{
    void paint (juce::Graphics&) override {}
    bool invalidateAll() override
    {
        // A size of -1 marks a request for the whole component, which no real area looks like.
        regions.push_back ({ 0, 0, -1, -1 });
        // Returning true lets JUCE carry on with the repaint as usual, so recording doesn't
        // swallow it.
        return true;
    }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        regions.push_back (area);
        return true;
    }
    void releaseResources() override {}

    std::vector<juce::Rectangle<int>> regions;
};

//==============================================================================
/** The plug-in's own list. */
inline juce::StringArray pluginList()
{
    return { "!bypass", "target", "tol", "range", "speed", "auto" };
}

// The editor's callbacks hold this object's address, so a Rig has to stay where it was built and
// must not be copied or moved.
struct Rig
{
    explicit Rig (juce::StringArray specs = pluginList())
        : editor (
              processor, processor.apvts, specs, "Tarmeno", "Gain", [this] { return gain; },
              [this] { return gainLine; })
    {
        // Assigned once the editor exists, so the editor's constructor runs without it.
        editor.gainRange = [this]
        {
            return range;
        };
    }

    // Returns the first match, so where several specs use one parameter, the later controls have
    // to be taken by index.
    zem::Editor::Control& control (const juce::String& id)
    {
        for (auto* c : editor.controls)
            if (c->paramID == id)
                return *c;
        ADD_FAILURE() << "no control " << id;
        // The failure is already recorded; this only supplies something to refer to, and needs a
        // list with at least one control.
        return *editor.controls.getFirst();
    }

    float gain = 0.0f, range = 3.0f;
    juce::String gainLine = "+0.0 dB";
    // The editor is built from the processor and its state, so it comes after the processor and is
    // destroyed before it.
    TestProcessor processor;
    zem::Editor editor;
};

/** Only what the editor paints itself, without its children. */
inline juce::Image paintEditor (zem::Editor& editor)
{
    // Starts out transparent, so pixels that the editor leaves alone can be recognised. The editor
    // needs a width and height above zero here.
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);
    juce::Graphics g (image);
    editor.paint (g);
    return image;
}

using pixels::distance;

/** A press at a position in the target's coordinates; a scaled window delivers positions between pixels. */
inline juce::MouseEvent mouseAtExactly (juce::Component& target, juce::Point<float> position)
{
    const auto now = juce::Time::getCurrentTime();
    // The press position equals the current position in each event, so a handler that asks the
    // event for the drag distance gets zero. A drag is a series of such events, for which the
    // component must remember its own starting point.
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, {},
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &target, &target, now,
                             position, now, 1, false);
}

inline juce::MouseEvent mouseAt (juce::Component& target, juce::Point<int> position)
{
    return mouseAtExactly (target, position.toFloat());
}

/** Swaps the missing-parameter report for one that collects the IDs, for as long as it lives. */
struct MissingIds
{
    MissingIds()
    {
        saved = zem::Editor::missingParameterReport();
        // Captures this object, so the destructor has to put the saved report back before the list
        // of IDs goes away.
        zem::Editor::missingParameterReport() = [this] (const juce::String& id)
        {
            ids.add (id);
        };
    }
    ~MissingIds() { zem::Editor::missingParameterReport() = saved; }

    std::function<void (const juce::String&)> saved;
    juce::StringArray ids;
};
}   // namespace editor_testing
