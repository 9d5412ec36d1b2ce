// Where everything goes, and the two clicks the editor handles itself.
#include "EditorFixture.h"

using namespace editor_testing;

TEST (Layout, ThePluginsEditorRegions)
{
    Rig rig;
    auto& e = rig.editor;
    // Five cells of 104 make 520. The height is the editor's 220 less 48 above and 8 below.
    EXPECT_EQ (e.controlArea, juce::Rectangle<int> (190, 48, 520, 164));
    EXPECT_EQ (e.bypassButton->getBounds(), juce::Rectangle<int> (604, 11, 98, 24));
    // The panel right of the controls runs from 710 to 780. The meter is inset by 24 at each side
    // and by 18 at top and bottom of the control area, which leaves 22 by 128.
    EXPECT_EQ (e.gainMeterBounds, juce::Rectangle<int> (734, 66, 22, 128));
    EXPECT_EQ (rig.control ("target").label.getBounds(), juce::Rectangle<int> (190, 48, 104, 18));
    EXPECT_EQ (rig.control ("target").slider->getBounds(), juce::Rectangle<int> (190, 66, 104, 104));
    // "speed" is the fourth cell, because "!bypass" takes none: 190 + 3 * 104 = 502.
    EXPECT_EQ (rig.control ("speed").slider->getBounds(), juce::Rectangle<int> (502, 66, 104, 104));
    EXPECT_EQ (rig.control ("auto").label.getBounds(), juce::Rectangle<int> (606, 82, 104, 18));
    EXPECT_EQ (rig.control ("auto").button->getBounds(), juce::Rectangle<int> (612, 104, 92, 28));
}

TEST (Layout, EachKindInItsCell)
{
    // Row one: knob with switch, a grouped knob and switch, a choice box, a fader; row two: an action button.
    Rig rig ({ "target>sw", "[tol", "~auto]", "quad", "|speed", "*Go:tol" });
    // Takes a rectangle relative to the control's cell and moves it to the editor's coordinates.
    // c->x and c->y are offsets from the control area's corner at 190, 48, so the rows below check
    // only the geometry inside a cell. The action button, at y 56 in a cell at 210, is expected at
    // 48 + 210 + 56 = 314.
    auto cell = [&] (int index, juce::Rectangle<int> r)
    {
        auto* c = rig.editor.controls[index];
        return r.translated (190 + c->x, 48 + c->y);
    };
    struct Row
    {
        const char* what;
        int index;
        juce::Component* component;
        juce::Rectangle<int> relative;
    };
    auto& cs = rig.editor.controls;
    // The switched knob gives up 20 px of height to its switch: it ends at 18 + 84 = 102, where
    // the button starts. A switch in a group is inset by 10 at each side instead of 6, so it is 84
    // wide and not 92.
    const Row rows[] = {
        { "switched knob label", 0, &cs[0]->label, { 0, 0, 104, 18 } },
        { "switched knob", 0, cs[0]->slider.get(), { 0, 18, 104, 84 } },
        { "knob switch", 0, cs[0]->button.get(), { 14, 102, 76, 20 } },
        { "grouped knob", 1, cs[1]->slider.get(), { 0, 18, 104, 104 } },
        { "grouped switch label", 2, &cs[2]->label, { 0, 34, 104, 18 } },
        { "grouped switch is narrower", 2, cs[2]->button.get(), { 10, 56, 84, 28 } },
        { "choice box label", 3, &cs[3]->label, { 0, 34, 104, 18 } },
        { "choice box", 3, cs[3]->comboBox.get(), { 6, 57, 92, 26 } },
        { "fader label", 4, &cs[4]->label, { 0, 0, 104, 18 } },
        { "fader", 4, cs[4]->slider.get(), { 0, 18, 104, 188 } },
        { "action button", 5, cs[5]->button.get(), { 6, 56, 92, 28 } },
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.what);
        // A spec that produced another kind of control leaves a null pointer here, and the next
        // line would dereference it.
        ASSERT_NE (r.component, nullptr);
        EXPECT_EQ (r.component->getBounds(), cell (r.index, r.relative));
    }
    EXPECT_EQ (cs[5]->y, 210);   // the fader made the first row 210 high
}

TEST (Layout, NarrowAndLowEditorsShrinkTheGainMeterToNothing)
{
    struct Row
    {
        const char* what;
        int w, h;
        juce::Rectangle<int> meter;
    };
    // The meter's inset of 24 at each side stays while the panel shrinks. At width 230 the panel
    // has 230 - 190 = 40, less than 48, so the meter's width is clamped to 0 at x 214. At width
    // 150 the panel is empty and starts at 150, so x is 174. At height 90, 34 px are left below
    // the header, less than twice 18, so the height is 0.
    const Row rows[] = {
        { "plug-in size", 780, 220, { 734, 66, 22, 128 } },
        { "narrower than the left panel", 150, 220, { 174, 66, 0, 128 } },
        { "right panel under 70", 230, 220, { 214, 66, 0, 128 } },
        { "lower than header and margins", 780, 90, { 734, 66, 22, 0 } },
        { "nothing at all", 0, 0, { 24, 18, 0, 0 } },
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.what);
        Rig rig;
        rig.editor.setSize (r.w, r.h);
        EXPECT_EQ (rig.editor.gainMeterBounds, r.meter);
        // The control area isn't clamped: only its height follows the editor, so at height 0 it is
        // -56.
        EXPECT_EQ (rig.editor.controlArea, juce::Rectangle<int> (190, 48, 520, r.h - 56));
        // An image needs a size above zero, so the last row is not painted.
        if (r.w > 0 && r.h > 0)
            paintEditor (rig.editor);   // clamped boxes paint without complaint
        // Called directly, with nothing to compare afterwards: the tick only has to get through
        // these sizes.
        rig.editor.timerCallback();
    }
}

TEST (Layout, ClickWakesADormantKnobWithoutMovingIt)
{
    Rig rig ({ "?target", "tol" });
    auto& c = rig.control ("target");
    HostLog log (rig.processor);

    // Sent to the editor and not to the slider, because a dormant slider lets clicks pass through
    // to its parent.
    rig.editor.mouseDown (mouseAt (rig.editor, c.slider->getBounds().getCentre()));
    EXPECT_FALSE (c.dormant);
    EXPECT_FLOAT_EQ (c.slider->getAlpha(), 1.0f);
    EXPECT_FLOAT_EQ (c.label.getAlpha(), 1.0f);
    bool self = false, children = false;
    c.slider->getInterceptsMouseClicks (self, children);
    EXPECT_TRUE (self && children);
    // The waking click mustn't count as an edit: the value stays at its default and the host hears
    // nothing.
    EXPECT_FLOAT_EQ (rig.processor.value ("target"), -18.0f);
    EXPECT_TRUE (log.events.empty());

    // The slider's own bounds decide: a click just right of it belongs to the next cell.
    Rig other ({ "?target", "?tol" });
    // The first knob covers x 190 to 293, so 294 is the first pixel of the second one.
    other.editor.mouseDown (mouseAt (other.editor, { 190 + 104, 100 }));
    EXPECT_TRUE (other.control ("target").dormant);
    EXPECT_FALSE (other.control ("tol").dormant);
}

TEST (Layout, ADormantKnobWakesOnlyForClicksInsideItsExactBounds)
{
    // The knob "target" spans x 190 .. 294 and y 66 .. 170, left and top inclusive, right and bottom exclusive.
    // In a window at 85 % the top edge of the device pixel row 56 under the 26 px bar is editor y 56 / 0.85 =
    // 65.88, which rounds to 66 but lies outside the knob.
    struct Row
    {
        const char* what;
        juce::Point<float> at;
        bool wakes;
    };
    const Row rows[] = {
        { "a device row above the top edge at 85 %", { 240.0f, 56.0f / 0.85f }, false },
        { "0.4 px left of the left edge", { 189.6f, 100.0f }, false },
        { "on the left edge", { 190.0f, 100.0f }, true },
        { "on the top edge", { 240.0f, 66.0f }, true },
        { "0.4 px inside the right edge", { 293.6f, 100.0f }, true },
        { "on the right edge", { 294.0f, 100.0f }, false },
        { "0.3 px inside the bottom edge", { 240.0f, 169.7f }, true },
        { "0.3 px below the bottom edge", { 240.0f, 170.3f }, false },
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.what);
        // A new rig for each row, because a knob that has been woken would stay awake for the
        // next.
        Rig rig ({ "?target" });
        auto& c = rig.control ("target");
        // The positions in the table only mean something for these bounds, so a changed layout
        // stops the test here.
        ASSERT_EQ (c.slider->getBounds(), juce::Rectangle<int> (190, 66, 104, 104));
        rig.editor.mouseDown (mouseAtExactly (rig.editor, r.at));
        EXPECT_EQ (c.dormant, ! r.wakes);
        EXPECT_NEAR (c.slider->getAlpha(), r.wakes ? 1.0f : 0.38f, 0.01f);
    }
}

TEST (Layout, ClickOnASwitchedOffKnobSwitchesItBackOn)
{
    Rig rig ({ "target>sw" });
    auto& c = rig.control ("target");
    // The second choice of "sw" is "Off", so this fades the knob and makes it pass clicks to the
    // editor.
    rig.processor.set ("sw", 1);
    HostLog log (rig.processor);

    rig.editor.mouseDown (mouseAt (rig.editor, c.slider->getBounds().getCentre()));
    // The click flips only the switch, as one gesture; the knob's own value is checked below to be
    // unchanged.
    EXPECT_EQ (log.events, (std::vector<std::string> { "sw:begin", "sw=0.00", "sw:end" }));
    EXPECT_FLOAT_EQ (c.slider->getAlpha(), 1.0f);
    EXPECT_FLOAT_EQ (rig.processor.value ("target"), -18.0f);

    // With the switch on, a click that reaches the editor changes nothing.
    log.events.clear();
    rig.editor.mouseDown (mouseAt (rig.editor, c.slider->getBounds().getCentre()));
    EXPECT_TRUE (log.events.empty());
}

TEST (Layout, ClicksElsewhereChangeNothing)
{
    Rig rig ({ "#Heading", "?target>sw", "tol" });
    // The knob is now both dormant and switched off, so a click wrongly taken as a hit would
    // either wake it or write to the log. Both are checked at the end.
    rig.processor.set ("sw", 1);
    HostLog log (rig.processor);
    // The first point is left of the control area, which starts at x 190. The second is in the
    // knob's column but above the knob, which can't start higher than y 66. The others are the
    // middle of the gain meter and the editor's corner.
    for (auto at : { juce::Point<int> (50, 50), juce::Point<int> (250, 60), rig.editor.gainMeterBounds.getCentre(),
                     juce::Point<int> (0, 0) })
        rig.editor.mouseDown (mouseAt (rig.editor, at));
    EXPECT_TRUE (rig.control ("target").dormant);
    EXPECT_TRUE (log.events.empty());
}
