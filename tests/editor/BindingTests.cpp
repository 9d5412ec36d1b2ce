// What each parameter becomes, and how its control and the parameter keep each other in step.
#include "EditorFixture.h"

#include <thread>

using namespace editor_testing;

namespace
{
// Used only by this file's checks; a knob and a fader both own a slider and differ only in its
// style.
enum class Kind
{
    knob,
    fader,
    box,
    switchButton
};

// Judges by which child component the control owns, so the order of the tests matters. A knob with
// a switch, such as "speed>flag", owns a slider and a button and has to count as a knob, so the
// slider is looked at before the button.
Kind kindOf (const zem::Editor::Control& c)
{
    if (c.comboBox != nullptr)
        return Kind::box;
    if (c.slider != nullptr)
        return c.slider->getSliderStyle() == juce::Slider::LinearVertical ? Kind::fader : Kind::knob;
    return c.button != nullptr ? Kind::switchButton : Kind::knob;
}

// Calls the handler directly, so its effects are complete when this returns and no mouse event or
// message loop is needed. A failed ASSERT_TRUE leaves only this helper, not the test that called
// it; it is there to stop the call of an empty function.
void click (juce::Button& b)
{
    ASSERT_TRUE (b.onClick != nullptr);
    b.onClick();
}
}   // namespace

TEST (Binding, EachParameterBecomesTheRightKindOfControl)
{
    struct Row
    {
        const char* spec;
        const char* id;
        Kind kind;
        const char* label;
    };
    // The order of the rows counts: row i describes control i, and the checks after the loop pick
    // controls 1, 2 and 11 by position. A row inserted above one of those shifts the indexes.
    // Several rows use the same parameter, which also shows that one parameter can drive more than
    // one control.
    const Row rows[] = {
        { "target", "target", Kind::knob, "Target" },
        { "|tol", "tol", Kind::fader, "Tolerance" },
        { "?range", "range", Kind::knob, "Range" },
        { "flag", "flag", Kind::knob, "Flag" },   // a bool parameter is a knob too
        { "auto", "auto", Kind::switchButton, "Auto Target" },
        { "=auto", "auto", Kind::box, "Auto Target" },
        { "~auto", "auto", Kind::switchButton, "Auto Target" },
        { "mode", "mode", Kind::box, "Mode" },             // three choices without "~"
        { "~mode", "mode", Kind::switchButton, "Mode" },   // a switch (cycling checked below)
        { "quad", "quad", Kind::box, "Quad" },
        { "~quad", "quad", Kind::box, "Quad" },
        { "speed>flag", "speed", Kind::knob, "Speed" },
    };
    juce::StringArray specs;
    for (auto& r : rows)
        specs.add (r.spec);
    Rig rig (specs);

    // The loop below indexes the controls by row, so a different count has to end the test here.
    ASSERT_EQ (rig.editor.controls.size(), (int) std::size (rows));
    for (int i = 0; i < (int) std::size (rows); ++i)
    {
        SCOPED_TRACE (rows[i].spec);
        auto& c = *rig.editor.controls[i];
        EXPECT_EQ (c.paramID, rows[i].id);
        EXPECT_EQ (kindOf (c), rows[i].kind);
        EXPECT_EQ (c.label.getText(), rows[i].label);
        EXPECT_EQ (c.label.getParentComponent(), &rig.editor);
        EXPECT_EQ (c.label.getJustificationType(), juce::Justification::centred);
        EXPECT_FLOAT_EQ (c.label.getFont().getHeight(), 13.0f);
        if (c.slider != nullptr)
        {
            EXPECT_EQ (c.slider->getParentComponent(), &rig.editor);
            EXPECT_NE (c.sliderAttachment, nullptr);
            // A knob with a switch has no text box of its own because its switch button shows the
            // value instead, as KnobSwitchShowsOffTextOrTheKnobsValue checks. The box's size and
            // editable flag are still expected to be the common ones.
            EXPECT_EQ (c.slider->getTextBoxPosition(),
                       c.hasSwitch ? juce::Slider::NoTextBox : juce::Slider::TextBoxBelow);
            EXPECT_TRUE (c.slider->isTextBoxEditable());
            EXPECT_EQ (c.slider->getTextBoxWidth(), 76);
            EXPECT_EQ (c.slider->getTextBoxHeight(), 18);
        }
        if (c.comboBox != nullptr)
        {
            auto& p = rig.processor.param (rows[i].id);
            EXPECT_EQ (c.comboBox->getNumItems(), p.getAllValueStrings().size());
            EXPECT_EQ (c.comboBox->getItemText (0), p.getAllValueStrings()[0]);
            // IDs start at 1 because a juce::ComboBox keeps 0 for "nothing selected".
            EXPECT_EQ (c.comboBox->getItemId (0), 1);
        }
    }

    auto& fader = *rig.editor.controls[1]->slider;
    EXPECT_EQ (fader.findColour (juce::Slider::trackColourId), zem::kCyan);
    EXPECT_EQ (fader.findColour (juce::Slider::backgroundColourId), juce::Colour (0xff3a3f4d));
    EXPECT_EQ (fader.findColour (juce::Slider::thumbColourId), zem::kCream);

    // Control 2 comes from "?range". A dormant knob is faded, its label less so, and takes no
    // clicks, so that a press on it lands on the editor, which wakes it.
    auto& dormant = *rig.editor.controls[2];
    EXPECT_TRUE (dormant.dormant);
    EXPECT_NEAR (dormant.slider->getAlpha(), 0.38f, 0.01f);
    EXPECT_NEAR (dormant.label.getAlpha(), 0.55f, 0.01f);
    // Both start as true so that the false values checked below can only have come from the
    // slider.
    bool self = true, children = true;
    dormant.slider->getInterceptsMouseClicks (self, children);
    EXPECT_FALSE (self || children);

    // Control 11 comes from "speed>flag": the part after ">" names the parameter that its button
    // switches.
    auto& switched = *rig.editor.controls[11];
    EXPECT_TRUE (switched.hasSwitch);
    EXPECT_EQ (switched.switchParam, &rig.processor.param ("flag"));
}

TEST (Binding, SwitchesShowTheirChoiceAndLightUp)
{
    Rig rig ({ "auto", "~auto", "~gate", "~mode" });
    auto& e = rig.editor;
    struct Row
    {
        const char* id;
        // Index into the rig's list of specs. "auto" is bound twice, as control 0 without "~" and
        // as control 1 with it, so the same value can be expected to light one and not the other.
        int control;
        float value;
        const char* text;
        bool lit;
        // Zero means that the row makes no claim about the colour.
        juce::uint32 onColour;
    };
    // The rows run in order on one rig, so each starts from the values the earlier ones left. The
    // first "gate" row sets the value the parameter already has by default, and so also covers how
    // the button looks before its first change.
    const Row rows[] = {
        { "auto", 0, 0, "Off", false, 0 },
        { "auto", 0, 1, "On", true, 0 },
        { "auto", 1, 0, "Off", true, 0 },   // "~" lights the first choice
        { "auto", 1, 1, "On", false, 0 },
        { "gate", 2, 0, "Soft", true, 0xff19f0d8 },
        { "gate", 2, 1, "Hard", true, 0xff19f0d8 },
        { "gate", 2, 2, "Off", false, 0xffff9f43 },   // the alert colour on the third choice when one is "Off"
        { "mode", 3, 2, "High", true, 0xff19f0d8 },
        { "mode", 3, 0, "Low", true, 0xff19f0d8 },
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (juce::String (r.id) + " " + juce::String (r.value) + " on control " + juce::String (r.control));
        // No message loop runs between this and the checks, so the button has to be up to date by
        // the time the call returns.
        rig.processor.set (r.id, r.value);
        auto& b = *e.controls[r.control]->button;
        EXPECT_EQ (b.getButtonText(), r.text);
        EXPECT_EQ (b.getToggleState(), r.lit);
        if (r.onColour != 0)
        {
            EXPECT_EQ (b.findColour (juce::TextButton::buttonOnColourId), juce::Colour (r.onColour));
        }
    }
}

// Checks both the value after each click and exactly what the host hears: one begin, one change,
// one end.
TEST (Binding, ClicksFlipOrCycleWithOneGestureEach)
{
    struct Row
    {
        const char* spec;
        const char* id;
        float start;
        // The values expected after each successive click, as choice indexes. Each list is one
        // click longer than it takes to return to the start, so the wrap-around is covered. For
        // "~gate", Soft (0) goes to Off (2), then Hard (1), then Soft (0), then Off (2) again.
        std::vector<float> sequence;
    };
    const Row rows[] = {
        { "auto", "auto", 0, { 1, 0, 1 } },
        { "~auto", "auto", 1, { 0, 1, 0 } },      // "~" changes what is lit, not what a click does
        { "~gate", "gate", 0, { 2, 1, 0, 2 } },   // with "Off": 0, 2, 1, 0
        { "~mode", "mode", 0, { 1, 2, 0, 1 } },   // without: 0, 1, 2, 0
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.spec);
        Rig rig ({ r.spec });
        // Set before the log exists, so that the start value isn't among the recorded events.
        rig.processor.set (r.id, r.start);
        HostLog log (rig.processor);
        auto& b = *rig.editor.controls[0]->button;
        for (float next : r.sequence)
        {
            // Cleared before each click, so the comparison below covers that click alone.
            log.events.clear();
            click (b);
            EXPECT_FLOAT_EQ (rig.processor.value (r.id), next);
            const auto id = std::string (r.id);
            // Two decimals match the format HostLog writes: the first click on "~gate" has to give
            // "gate:begin", "gate=2.00", "gate:end".
            EXPECT_EQ (log.events, (std::vector<std::string> {
                                       id + ":begin", id + "=" + juce::String (next, 2).toStdString(), id + ":end" }));
            if (std::string (r.id) == "mode")
            {
                EXPECT_EQ (b.findColour (juce::TextButton::buttonOnColourId),
                           zem::kCyan);   // never orange without "Off"
            }
        }
    }
}

TEST (Binding, KnobSwitchShowsOffTextOrTheKnobsValue)
{
    struct Row
    {
        const char* spec;
        const char* switchId;
        // The value that turns the knob off, passed to set(). All four switches have two states,
        // so it is 1 in each row.
        float offValue;
        const char* offText;
        juce::uint32 onColour, textOn;
    };
    // The off text depends on the switch parameter. A second choice called "Off" gives "OFF" with
    // a grey button, another choice parameter gives its second choice in capitals, and the bool
    // "flag", which has no choices, gives "BYPASS".
    const Row rows[] = {
        { "target>sw", "sw", 1, "OFF", 0xff3a4050, 0xccf7ecd2 },          // a switch whose second choice is "Off"
        { "target>flag", "flag", 1, "BYPASS", 0xff3d8bff, 0xffffffff },   // not a choice parameter
        { "target>bypass", "bypass", 1, "BYPASS", 0xff3d8bff, 0xffffffff },
        { "target>auto", "auto", 1, "ON", 0xff3d8bff, 0xffffffff },   // second choice, upper case
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.spec);
        Rig rig ({ r.spec });
        auto& c = *rig.editor.controls[0];
        auto& b = *c.button;
        // "auto" starts at 1 by default, so this is a real change for that row; the other switches
        // are already at 0.
        rig.processor.set (r.switchId, 0);
        EXPECT_EQ (b.findColour (juce::TextButton::buttonOnColourId), juce::Colour (r.onColour));
        EXPECT_EQ (b.findColour (juce::TextButton::textColourOnId), juce::Colour (r.textOn));

        // Lower half: the button is unlit and shows the knob's value, following the knob at once.
        EXPECT_FALSE (b.getToggleState());
        // -18 is the default of "target", which nothing has moved yet. Comparing with the slider's
        // own text keeps the test independent of how the number is formatted.
        EXPECT_EQ (b.getButtonText(), c.slider->getTextFromValue (-18.0));
        // The synchronous notification runs the slider's listeners inside this call, so the
        // button's text can be checked on the next line.
        c.slider->setValue (-20.0, juce::sendNotificationSync);
        EXPECT_EQ (b.getButtonText(), c.slider->getTextFromValue (-20.0));
        EXPECT_FLOAT_EQ (c.slider->getAlpha(), 1.0f);

        // Upper half: the knob is faded and inert, the lit button reads the off text, turning changes nothing.
        rig.processor.set (r.switchId, r.offValue);
        EXPECT_TRUE (b.getToggleState());
        EXPECT_EQ (b.getButtonText(), r.offText);
        // JUCE keeps a component's alpha in eight bits, so 0.35 comes back as 89 / 255, about
        // 0.349; hence the tolerance. An alpha of 1 survives exactly.
        EXPECT_NEAR (c.slider->getAlpha(), 0.35f, 0.01f);
        bool self = true, children = true;
        c.slider->getInterceptsMouseClicks (self, children);
        EXPECT_FALSE (self || children);
        // Refusing mouse clicks doesn't stop a value set from code, so the slider really moves
        // here. The button must keep the off text all the same.
        c.slider->setValue (-25.0, juce::sendNotificationSync);
        EXPECT_EQ (b.getButtonText(), r.offText);

        // A click on the button flips the switch with one gesture.
        HostLog log (rig.processor);
        click (b);
        // This is the normalised value, where 0 is the lower half and so means that the knob is on
        // again.
        EXPECT_EQ (rig.processor.param (r.switchId).getValue(), 0.0f);
        EXPECT_EQ (log.events.size(), 3u);
        EXPECT_EQ (log.events.front(), std::string (r.switchId) + ":begin");
        EXPECT_FALSE (b.getToggleState());
        c.slider->getInterceptsMouseClicks (self, children);
        EXPECT_TRUE (self && children);
    }
}

TEST (Binding, ActionButtonResetsItsParametersInListOrder)
{
    // The name ends at the colon and the IDs are separated by commas. The stray spaces around
    // "range" have to be ignored, and "nothing", which no parameter is called, has to be skipped
    // without stopping the rest.
    Rig rig ({ "*Defaults: range , tol,nothing", "target" });
    auto& b = *rig.editor.controls[0]->button;
    EXPECT_EQ (b.getButtonText(), "Defaults");
    // The button carries its own name, so the label is never put on the editor.
    EXPECT_EQ (rig.editor.controls[0]->label.getParentComponent(), nullptr);

    // All three values are moved off their defaults, so that a reset shows up as a change and a
    // missing reset of "target" can be told apart.
    rig.processor.set ("tol", 5.0f);
    rig.processor.set ("range", 7.0f);
    rig.processor.set ("target", -30.0f);
    HostLog log (rig.processor);
    click (b);
    // "range" comes first although the processor declares "tol" before it, which proves that the
    // list's order decides and not the parameters' order. Both return to their default of 3.
    EXPECT_EQ (log.events, (std::vector<std::string> { "range:begin", "range=3.00", "range:end", "tol:begin",
                                                       "tol=3.00", "tol:end" }));
    EXPECT_FLOAT_EQ (rig.processor.value ("target"), -30.0f);
}

TEST (Binding, BypassSwitchFollowsAndFlipsItsParameter)
{
    // Built by hand instead of with a Rig, because the parameter has to be at 1 before the
    // editor's constructor runs. The processor is declared first so that it outlives the editor.
    TestProcessor processor;
    processor.set ("bypass", 1);
    zem::Editor editor (
        processor, processor.apvts, { "!bypass", "target" }, "T", "Gain", [] { return 0.0f; },
        [] { return juce::String(); });
    ASSERT_NE (editor.bypassButton, nullptr);
    auto& b = *editor.bypassButton;
    EXPECT_EQ (b.getButtonText(), "BYPASS");
    EXPECT_TRUE (b.getProperties().contains (zem::buttonStyle::flat));
    EXPECT_TRUE (b.getProperties().contains (zem::buttonStyle::power));
    EXPECT_EQ (b.findColour (juce::TextButton::buttonOnColourId), zem::kBlue);
    EXPECT_EQ (b.findColour (juce::TextButton::textColourOnId), juce::Colour (0xffffffff));
    EXPECT_TRUE (b.getToggleState());   // matches the parameter from the start

    HostLog log (processor);
    b.onClick();
    EXPECT_EQ (processor.value ("bypass"), 0.0f);
    EXPECT_FALSE (b.getToggleState());
    b.onClick();
    EXPECT_EQ (processor.value ("bypass"), 1.0f);
    EXPECT_TRUE (b.getToggleState());
    EXPECT_EQ (log.events, (std::vector<std::string> { "bypass:begin", "bypass=0.00", "bypass:end", "bypass:begin",
                                                       "bypass=1.00", "bypass:end" }));

    // A change that doesn't come from the button has to reach it as well.
    processor.set ("bypass", 0);
    EXPECT_FALSE (b.getToggleState());
}

TEST (Binding, EditorSizeFollowsColumnsRowsAndGroups)
{
    struct Row
    {
        const char* name;
        std::vector<const char*> specs;
        int width, height;
    };
    // A cell is 104 wide, with 190 to its left and 70 to its right: five cells give 190 + 520 + 70
    // = 780, one gives 364 and three give 572. "!bypass" takes no cell, so the first list counts
    // five. A plain row is 126 high on top of 56 for header and margin, so two rows give 308,
    // while one gives 182 and is raised to 220.
    const Row rows[] = {
        { "the plug-in's list", { "!bypass", "target", "tol", "range", "speed", "auto" }, 780, 220 },
        { "one small row is raised to the minimum", { "target" }, 364, 220 },
        { "two rows", { "target", "tol", "range", "speed", "auto", "mode" }, 780, 308 },
        { "two rows and two groups add 7", { "[target]", "[tol", "range]", "speed", "auto", "mode" }, 780, 315 },
        { "headings and groups", { "#A", "[target", "tol]", "#B", "[range]" }, 572, 322 + 56 + 7 },
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.name);
        juce::StringArray specs;
        for (auto* s : r.specs)
            specs.add (s);
        Rig rig (specs);
        EXPECT_EQ (rig.editor.getWidth(), r.width);
        EXPECT_EQ (rig.editor.getHeight(), r.height);
    }
}

TEST (Binding, UserGestureReachesTheParameterAndAutomationReachesTheControl)
{
    Rig rig ({ "target" });
    auto& slider = *rig.control ("target").slider;
    HostLog log (rig.processor);

    // A vertical drag upward on the knob turns it up as one gesture.
    const auto centre = slider.getLocalBounds().getCentre();
    // The events go straight to the slider in its own coordinates, where y grows downward, so
    // subtracting 40 moves the pointer up.
    slider.mouseDown (mouseAt (slider, centre));
    slider.mouseDrag (mouseAt (slider, centre - juce::Point<int> (0, 40)));
    slider.mouseUp (mouseAt (slider, centre - juce::Point<int> (0, 40)));
    EXPECT_GT (rig.processor.value ("target"), -18.0f);
    // A drag may report more than one change, so only a lower limit is given. It has to stop the
    // test, because front() and back() need a list that isn't empty.
    ASSERT_GE (log.events.size(), 3u);
    EXPECT_EQ (log.events.front(), "target:begin");
    EXPECT_EQ (log.events.back(), "target:end");
    EXPECT_EQ (std::count (log.events.begin(), log.events.end(), "target:begin"), 1);

    // Automation from the host's audio thread reaches the knob on the message thread.
    std::thread host (
        [&] {
            rig.processor.param ("target").setValueNotifyingHost (
                rig.processor.param ("target").convertTo0to1 (-30.0f));
        });
    // Joining first makes sure that the change has been sent before the message loop runs. It also
    // keeps the log single-threaded, since its listener was called on the host thread and has no
    // lock.
    host.join();
    // A change from another thread reaches the slider through a message, so the knob stays where
    // it was until the loop has run.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_NEAR (slider.getValue(), -30.0, 1e-4);
}
