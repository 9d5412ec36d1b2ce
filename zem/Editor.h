/*
 * Builds a plug-in editor from a list of short strings, lays it out and keeps it current. The
 * constructor walks the list with a cursor that hands out grid cells, making components and the
 * attachments that carry values to and from the parameters; setSize() then runs resized(), which
 * turns grid coordinates into editor coordinates. From there a 30 Hz tick polls latency, enable
 * rules, label texts and the gain reading, and asks for a repaint where something changed. paint()
 * draws the backdrop, logo, header, headings, group outlines and meter underneath the child
 * components. The look must be set before the controls are made, and the ticks must stop before
 * the editor is taken apart.
 */
#pragma once

#include "zem/Look.h"
#include "zem/Palette.h"
#include "zem/RefreshTimer.h"

#include "ZemResources.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zem
{
/** A plug-in editor built from a list of control specification strings, bound to parameters by ID. */
class Editor final : public juce::AudioProcessorEditor
{
public:
    //==========================================================================
    /** One parameter control or action button, placed in a cell of the control grid. */
    struct Control
    {
        int x = 0;              // left edge of its cell, grid coordinates
        int y = 0;              // top of its row
        int height = 122;       // 206 for a vertical fader
        juce::String paramID;   // empty for an action button
        bool dormant = false;   // "?" knob not clicked yet
        // Set for parameter controls between "[" and "]"; resized() then narrows the button so
        // that it stays clear of the group's outline.
        bool grouped = false;
        // Not owned. Set by addKnobSwitch() and left null for a control without a switch of its
        // own; mouseDown() uses it to tell a switched-off knob from a working one.
        juce::RangedAudioParameter* switchParam = nullptr;
        juce::Label label;
        std::unique_ptr<juce::Slider> slider;
        std::unique_ptr<juce::ComboBox> comboBox;
        std::unique_ptr<juce::TextButton> button;
        // Attachments come after the components they bind, so they are destroyed first.
        std::unique_ptr<juce::ParameterAttachment> buttonAttachment;
        // True when slider and button share the cell, the button showing the knob's value in place
        // of a text box. resized() then places both and skips the general layout.
        bool hasSwitch = false;
        std::unique_ptr<juce::SliderParameterAttachment> sliderAttachment;
        std::unique_ptr<juce::ComboBoxParameterAttachment> comboBoxAttachment;
    };

    /** Enables the controls of one parameter while a condition holds. */
    struct EnableWhen
    {
        // Matched against Control::paramID, so two knobs on the same parameter both follow the
        // rule. Controls without a slider are passed over.
        juce::String paramID;
        // Runs on the message thread at every tick, so it should be cheap. An empty function
        // counts as false and disables the controls.
        std::function<bool()> condition;
        int lastState = -1;   // last result applied; -1 before the first tick
    };

    /** A section heading of the control grid. */
    struct Section
    {
        juce::String title;
        int y = 0;   // top of the heading's 30 px band, grid coordinates
    };

    /** Called with the ID when a specification names a parameter the tree does not have. The editor leaves
        that control out and carries on; by default a debug build stops here so the typo is seen at once. */
    static std::function<void (const juce::String&)>& missingParameterReport()
    {
        // A single function shared by all editors in the program, since it is a static inside an
        // inline member. Replacing it affects editors built afterwards, and it may be set empty,
        // which findParameter() checks for.
        static std::function<void (const juce::String&)> report = [] (const juce::String&)
        {
            jassertfalse;
        };
        return report;
    }

    //==========================================================================
    Editor (juce::AudioProcessor& processorToEdit, juce::AudioProcessorValueTreeState& state,
            juce::StringArray specifications, juce::String titleText, juce::String gainCaptionText,
            std::function<float()> gainSourceFunction, std::function<juce::String()> gainTextFunction)
        : juce::AudioProcessorEditor (processorToEdit),
          valueTreeState (state),
          title (std::move (titleText)),
          gainCaption (std::move (gainCaptionText)),
          gainSource (std::move (gainSourceFunction)),
          gainText (std::move (gainTextFunction))
    {
        setOpaque (true);   // paint() starts by filling every pixel, so nothing behind the editor needs painting
        setLookAndFeel (&look);
        // The picture is decoded through JUCE's image cache, so several open editors can share it.
        // An invalid result is allowed for: paint() then leaves the left panel without a logo.
        logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);

        // Has to follow setLookAndFeel(), because the sliders take their value boxes from the look
        // as they are made. It also settles `columns`, which the width below depends on.
        const int contentHeight = readSpecifications (specifications);

        // The variable's presence decides, not its value: ZEM_NEON=0 turns the backdrop on as
        // well.
        if (std::getenv ("ZEM_NEON") != nullptr)
            setNeonBackdrop (false);

        // 56 is the 48 px header plus 8 px below the grid. A group's outline reaches 5 px below
        // its row, hence the extra 7. Two plain rows give 252 + 56 = 308, or 315 with a group.
        const int h = contentHeight + 56 + (groups.empty() ? 0 : 7);
        // 260 is the 190 px left panel plus the 70 px meter column, so five columns make 5 * 104 +
        // 260 = 780. This call runs resized(), so the controls must exist by now. A single plain
        // row would be 182 high and is raised to 220.
        setSize (columns * cellWidth + 260, juce::jmax (h, 220));
        looks.startHz (30);   // on the same grid as the graph's 50 ms looks: every 100 ms they share a wake-up
    }

    ~Editor() override
    {
        // The ticks call into this object, so they end before anything they read is destroyed.
        looks.stop();
        // `look` is a member and dies before the Component base does, so the component must let go
        // of it here. JUCE asserts when a look is destroyed while still in use.
        setLookAndFeel (nullptr);
    }

    //==========================================================================
    /** Installs the neon painter (the same decoration whatever the flag) and drops its cached image. */
    void setNeonBackdrop (bool)
    {
        // An invalid image makes paintNeon() draw the backdrop afresh at the next paint.
        backdropCache = juce::Image();
        backdropPainter = [this] (juce::Graphics& g, juce::Rectangle<int> area)
        {
            paintNeon (g, area);
        };
        repaint();
    }

    //==========================================================================
    void paint (juce::Graphics& g) override
    {
        const int W = getWidth(), H = getHeight();
        // In an editor narrower than the left panel the panel shrinks to the window, which keeps
        // the widths worked out from it from going negative.
        const int L = juce::jmin (W, leftPanel);

        g.fillAll (kBg);
        if (backdropPainter)
            backdropPainter (g, getLocalBounds());

        if (logo.isValid())
            g.drawImageWithin (logo, 12, 12, juce::jmax (0, L - 24), juce::jmax (0, H - 24),
                               juce::RectanglePlacement::centred);

        const juce::Font titleFont (juce::FontOptions (22.0f, juce::Font::bold));
        g.setColour (kCyan);
        g.setFont (titleFont);
        g.drawText (title,
                    juce::Rectangle<float> ((float) (L + 8), 0.0f, (float) juce::jmax (0, W - L - 8),
                                            (float) juce::jmin (H, 44)),
                    juce::Justification::centredLeft, true);

        // Measured with the font the title was drawn in, so the latency text begins 14 px after
        // the title's end: 8 px of indent, the title's width, then 14, which is the 22 added
        // below.
        const float titleWidth = juce::GlyphArrangement::getStringBounds (titleFont, title).getWidth();
        // Kept for timerCallback(), which compares it with the current latency to decide whether
        // the header needs painting.
        paintedLatency = processor.getLatencySamples();
        g.setColour (kCream.withAlpha ((juce::uint8) 115));
        g.setFont (juce::FontOptions (10.5f, juce::Font::bold));
        g.drawText (latencyText (paintedLatency, processor.getSampleRate()),
                    juce::Rectangle<float> ((float) (L + juce::roundToInt (titleWidth) + 22), 15.0f, 150.0f, 14.0f),
                    juce::Justification::centredLeft, true);

        paintSections (g);
        paintGroups (g);
        paintGainMeter (g);
    }

    void resized() override
    {
        const int W = getWidth(), H = getHeight();
        const int L = juce::jmin (W, leftPanel), T = juce::jmin (H, header);

        controlArea = { leftPanel, header, columns * cellWidth, H - 56 };

        // The meter column is the rightmost 70 px, with 24 px kept free on both sides of the bar
        // for its texts. At W = 780 that gives a bar from x = 734, 22 px wide.
        const int fw = W - L, fh = H - T, cw = juce::jmin (fw, 70);
        gainMeterBounds = { L + fw - cw + 24, T + 18, juce::jmax (cw - 48, 0), juce::jmax (fh - 44, 0) };

        // Ends 8 px short of the grid's right edge: columns * 104 + 84 + 98 is 182 past the
        // columns, where the grid ends at 190.
        if (bypassButton != nullptr)
            bypassButton->setBounds (columns * cellWidth + 84, 11, 98, 24);

        for (auto* c : controls)
        {
            // Grid coordinates become editor coordinates by adding the left panel and the header.
            // From here on `m` is the height still free in the cell and `r` the top of that space.
            const int o = L + c->x, top = T + c->y;
            int m = c->height;
            c->label.setBounds (o, top, cellWidth, juce::jmin (m, 18));
            const int r = top + juce::jmin (m, 18);
            // The label has taken 18 px, which leaves 122 - 18 = 104, a square in a 104 px cell. A
            // fader keeps 188.
            m -= juce::jmin (m, 18);

            if (c->hasSwitch)
            {
                // The switch takes the bottom 20 px of the cell and the knob the 84 above it. The
                // button is centred: 14 + 76 + 14 = 104. In a cell with less room than that the
                // button keeps its size and is centred on the strip that is left.
                const int k = juce::jmin (m, 20);
                m -= k;
                c->button->setBounds (o + 14, r + m - (20 - k) / 2, 76, 20);
                c->slider->setBounds (o, r, cellWidth, m);
                continue;
            }

            if (c->slider != nullptr)
                c->slider->setBounds (o, r, cellWidth, m);

            if (c->button != nullptr)
            {
                // Centres the 28 px button in the space below the label. With m = 104 it starts 38
                // px down.
                const int t = r + (m - 28) / 2;
                c->button->setBounds (o + 6, t, 92, 28);
                // A button has no knob to fill the cell, so its label moves down to sit 4 px above
                // it: from 16 to 34 px, with the button starting at 38.
                if (c->slider == nullptr)
                    c->label.setBounds (o, r + (m - 18) / 2 - 27, cellWidth, 18);
                // Inside a group the outline starts 3 px into the first cell, so the button gives
                // up 4 px on either side.
                if (c->grouped)
                    c->button->setBounds (o + 10, t, 84, 28);
            }

            if (c->comboBox != nullptr)
            {
                // The same arrangement as for a button: the 26 px box is centred and its label
                // ends 5 px above it.
                c->comboBox->setBounds (o + 6, r + (m - 26) / 2, 92, 26);
                c->label.setBounds (o, r + m / 2 - 36, cellWidth, 18);
            }
        }
    }

    /** Only clicks on the editor itself arrive here: those on inert (dormant or switched-off) knobs. */
    void mouseDown (const juce::MouseEvent& e) override
    {
        // The exact position: in a scaled window a click lands between this editor's pixels, and rounding it
        // would let a click just outside a knob's edge reach the knob.
        const auto at = e.getEventRelativeTo (this).position;
        for (auto* c : controls)
        {
            // Inert sliders pass their clicks through, so the knob meant is found by its bounds
            // rather than from the event's component.
            if (c->slider == nullptr || ! c->slider->getBounds().toFloat().contains (at))
                continue;

            // The first click only wakes the knob. The gesture began on the editor, so this drag
            // does not turn it; the next one will.
            if (c->dormant)
            {
                c->dormant = false;
                c->slider->setAlpha (1.0f);
                c->label.setAlpha (1.0f);
                // Both flags are needed: the second one covers the slider's children, among them
                // the value box.
                c->slider->setInterceptsMouseClicks (true, true);
                return;
            }
            if (c->switchParam != nullptr && c->switchParam->getValue() > 0.5f && c->buttonAttachment != nullptr)
            {
                // Turning the switch back to 0 also runs the attachment's callback, the `refresh`
                // made in addKnobSwitch(), and that gives the knob its clicks and full opacity
                // back. As a complete gesture it reaches the host as one edit.
                c->buttonAttachment->setValueAsCompleteGesture (0.0f);
                return;
            }
        }
    }

    void mouseMove (const juce::MouseEvent&) override { setMouseCursor (juce::MouseCursor()); }
    void mouseDrag (const juce::MouseEvent&) override {}
    void mouseUp (const juce::MouseEvent&) override {}

    //==========================================================================
    /** The regular look at what the editor shows, 30 times a second from construction to destruction. */
    void timerCallback()
    {
        const int W = getWidth(), H = getHeight();
        // Compares with what was last painted, not with the last tick, so the request is repeated
        // until a paint has caught up. The starting value of -1 differs from any real latency.
        if (processor.getLatencySamples() != paintedLatency)
            repaint (0, 0, W, juce::jmin (H, header));

        for (auto& rule : enableRules)
        {
            // 1 or 0, so it differs from the initial -1 and the first tick applies each rule once
            // whatever its result.
            const int state = rule.condition && rule.condition() ? 1 : 0;
            // Acting on changes alone leaves the opacity that other code sets between two changes,
            // such as a knob's own switch, in place until the condition flips.
            if (state == rule.lastState)
                continue;
            rule.lastState = state;
            const bool on = state == 1;
            for (auto* c : controls)
            {
                if (c->paramID != rule.paramID || c->slider == nullptr)
                    continue;
                c->slider->setEnabled (on);
                c->slider->setAlpha (on ? 1.0f : 0.3f);
                c->label.setAlpha (on ? 1.0f : 0.45f);
                if (c->button != nullptr)
                {
                    c->button->setEnabled (on);
                    c->button->setAlpha (on ? 1.0f : 0.3f);
                }
            }
        }

        // The source is asked once for each matching control at every tick, so it should be cheap.
        // Pairs without a function leave the label at the parameter's name.
        for (auto& [id, text] : labelSources)
        {
            if (! text)
                continue;
            for (auto* c : controls)
            {
                if (c->paramID != id)
                    continue;
                const auto t = text();
                if (t != c->label.getText())
                    c->label.setText (t, juce::dontSendNotification);
            }
        }

        // The gain meter is repainted only when what it shows has changed: an open window with nothing playing
        // then costs no paint at all.
        if (gainSource)
            gainShown = gainSource();
        // Reads the same things paintGainMeter() will read, so a difference here means the picture
        // would differ. gainShown keeps 0 when there is no source.
        MeterReading reading { gainShown, meterScale(), gainText ? gainText() : juce::String(), false };
        if (reading != requestedMeter)
        {
            // Stores what was asked for, not what was painted, so one change leads to one request
            // even when the paint comes later.
            requestedMeter = std::move (reading);
            const auto& b = gainMeterBounds;
            repaint (b.getX() - 30, b.getY() - 22, juce::jmax (0, b.getWidth() + 60),
                     juce::jmax (0, b.getHeight() + 44));
        }
    }

    /** The header's latency readout for a latency in samples at a sample rate (0 before the host prepares). */
    static juce::String latencyText (int latency, double sampleRate)
    {
        // 64 samples at 48000 Hz give 1.33 and read "LATENCY 1.3 ms"; 2048 at 44100 give 46.4 and
        // read "LATENCY 46 ms". Without a sample rate a positive latency reads "0.0 ms" instead of
        // dividing by zero. The choice of format precedes rounding, so 9.96 reads "10.0".
        if (latency <= 0)
            return "ZERO LATENCY";
        const double ms = sampleRate > 0.0 ? (double) latency * 1000.0 / sampleRate : 0.0;
        return "LATENCY " + (ms < 10.0 ? juce::String (ms, 1) : juce::String (juce::roundToInt (ms))) + " ms";
    }

    //==========================================================================
    // The model and the caller's hooks. The caller fills enableRules, labelSources and gainRange right after
    // construction; the rest is built by the constructor. Declaration order matters: the controls go before
    // the look they are drawn with.
    std::function<void (juce::Graphics&, juce::Rectangle<int>)> backdropPainter;
    juce::Image backdropCache;
    Look look;
    // A reference: the tree must outlive the editor. Action buttons also reach it through a
    // reference at click time.
    juce::AudioProcessorValueTreeState& valueTreeState;
    // In list order, including controls whose parameter was not found. `groups` refers to them by
    // index, so removing or reordering entries would shift the outlines.
    juce::OwnedArray<Control> controls;
    std::unique_ptr<juce::TextButton> bypassButton;
    // Declared after the button because its callback holds a plain pointer to it, so it has to be
    // destroyed first.
    std::unique_ptr<juce::ParameterAttachment> bypassAttachment;
    juce::Rectangle<int> controlArea;
    juce::Image logo;
    int paintedLatency = -1;
    juce::String title;
    juce::String gainCaption;
    std::function<float()> gainSource;
    std::function<juce::String()> gainText;
    float gainShown = 0.0f;
    juce::Rectangle<int> gainMeterBounds;

    /** What the gain meter shows; the timer repaints it when this differs from what it last asked to paint. */
    struct MeterReading
    {
        float gain = 0.0f, scale = 0.0f;
        juce::String text;
        bool unset = true;   // nothing asked for yet: the first tick always repaints

        bool operator!= (const MeterReading& o) const
        {
            // Either side being unset counts as different, which is what makes the first tick
            // repaint.
            return unset || o.unset || ! sameBits (gain, o.gain) || ! sameBits (scale, o.scale) || text != o.text;
        }

        static bool sameBits (float a, float b) noexcept
        {
            // Compares bit patterns, copied out with memcpy because reading a float through an
            // integer pointer is undefined. With an ordinary comparison a NaN would differ from
            // itself and the meter would repaint at every tick. In return +0 and -0 count as
            // different, which costs one paint.
            std::uint32_t x, y;
            std::memcpy (&x, &a, sizeof x);
            std::memcpy (&y, &b, sizeof y);
            return x == y;
        }
    };
    MeterReading requestedMeter;
    // Read at each tick, so a rule added later is applied at the tick that follows.
    std::vector<EnableWhen> enableRules;
    std::vector<std::pair<juce::String, std::function<juce::String()>>> labelSources;
    // Half the meter's span in dB, asked anew at each tick and paint, so the scale may change
    // while the editor is open.
    std::function<float()> gainRange;
    // Between 1 and 5, settled once before the first item is placed.
    int columns = 1;
    std::vector<Section> sections;
    // First and last index into `controls`, both inclusive; equal for a group of one.
    std::vector<std::pair<int, int>> groups;
    // State of the list reader: true from a "[" item until the item ending in "]" has been placed.
    bool groupOpen = false;

private:
    static constexpr int cellWidth = 104;
    // A 122 px control plus a 4 px gap; the fader row below is 206 + 4 in the same way.
    static constexpr int rowHeight = 126;
    static constexpr int faderRowHeight = 210;
    // The painting code also uses figures that follow from this and from the header: 196 is
    // leftPanel + 6, 193 is leftPanel + 3 and 47 is header - 1. The 260 and 56 in the constructor
    // and the 84 for the bypass depend on them too. Change them together.
    static constexpr int leftPanel = 190;
    static constexpr int header = 48;

    // Declared after the data its callback uses, so it is destroyed before that data. Nothing
    // ticks until the constructor's last line starts it.
    RefreshTimer looks { [this]
                         {
                             timerCallback();
                         } };

    //==========================================================================
    /** Where the list's next item goes: a cell of a row of `columns`, each row as tall as its tallest cell;
        `y` in pixels from the content's top. */
    struct Cursor
    {
        int column = 0, rowH = rowHeight, y = 0;
    };

    /** Reads the list front to back, making each item's components as it goes; returns the content height. */
    int readSpecifications (const juce::StringArray& specs)
    {
        // A short list gets a single full row: 3 cells make 3 columns, 8 make 5 columns and two
        // rows, and a list without cells still gets one column. It has to be known first, since
        // takeCell() wraps by it.
        columns = juce::jlimit (1, 5, countCells (specs));
        Cursor at;
        for (auto& s : specs)
        {
            // The first character decides, so an ID beginning with "#", "!" or "*" cannot be given
            // as a plain parameter. "_" must be the whole string and leaves its cell blank.
            if (s.startsWith ("#"))
                readSection (s.substring (1), at);
            else if (s.startsWith ("!"))
                makeBypass (s.substring (1));
            else if (s == "_")
                takeCell (at);
            else if (s.startsWith ("*"))
                readActionButton (s.substring (1), at);
            else
                readParameterControl (s, at);
        }
        // Only an unfinished row is still to be counted; a full one was added by endRow(). Seven
        // cells in five columns: 126 after the fifth, 252 here.
        if (at.column > 0)
            at.y += at.rowH;
        return at.y;
    }

    /** The items that take a cell: all but section headings and the bypass. */
    static int countCells (const juce::StringArray& specs)
    {
        int count = 0;
        for (auto& s : specs)
            if (! s.startsWith ("#") && ! s.startsWith ("!"))
                ++count;
        return count;
    }

    void endRow (Cursor& at) const
    {
        at.y += at.rowH;
        at.column = 0;
        // Back to the normal height, so a fader raises its own row and not the ones after it.
        at.rowH = rowHeight;
    }

    void takeCell (Cursor& at) const
    {
        // Call this after the control has been placed and the row height raised, since filling the
        // last column moves the cursor to the next row.
        if (++at.column == columns)
            endRow (at);
    }

    /** A heading starts a row of its own, 10 px below what came before it, and takes 30 px. */
    void readSection (const juce::String& heading, Cursor& at)
    {
        // Cells left over in a started row stay empty.
        if (at.column > 0)
            endRow (at);
        // A heading that opens the list gets no gap and sits at 0, with its cells from 30. After
        // one plain row the next heading sits at 126 + 10 = 136 and its cells start at 166.
        if (at.y > 0 || ! sections.empty())
            at.y += 10;
        sections.push_back ({ heading, at.y });
        at.y += 30;
    }

    Control* addControlAt (const Cursor& at)
    {
        // The array owns the control and holds it by pointer, so the returned address stays valid
        // as more are added.
        auto* c = controls.add (new Control());
        c->x = at.column * cellWidth;
        c->y = at.y;
        return c;
    }

    /** "NAME" or "NAME:choice,choice": a button that acts rather than holds a parameter. */
    void readActionButton (const juce::String& body, Cursor& at)
    {
        auto* c = addControlAt (at);
        // "RESET:A,B" gives the caption "RESET" and the IDs A and B. Without a colon the whole
        // body is the caption and the ID list is empty. The button does not extend an open group
        // by itself, but lies within it when a later parameter control does.
        const int colon = body.indexOfChar (':');
        makeActionButton (*c, colon < 0 ? body : body.substring (0, colon),
                          colon < 0 ? juce::StringArray()
                                    : juce::StringArray::fromTokens (body.substring (colon + 1), ",", {}));
        takeCell (at);
    }

    /** A parameter's control: "[" opens a group and "]" closes it, a marker (=~|?) chooses the kind of control,
        and "ID>SWITCH" gives a knob a switch of its own. A fader makes its row taller. */
    void readParameterControl (const juce::String& s, Cursor& at)
    {
        // The parts come off from the outside in: brackets, then the marker, then the switch.
        // "[?A>B]" opens and closes a group, has the marker "?", the ID "A" and the switch "B".
        const bool opens = s.startsWith ("["), closes = s.endsWith ("]");
        auto rest = s;
        if (opens)
        {
            rest = rest.substring (1);
            groupOpen = true;
            // Taken before the control is added, so size() is the index it is about to get.
            groups.push_back ({ controls.size(), controls.size() });
        }
        if (closes)
            rest = rest.dropLastCharacters (1);

        juce::juce_wchar marker = 0;
        if (rest.isNotEmpty() && juce::String ("=~|?").containsChar (rest[0]))
        {
            marker = rest[0];
            rest = rest.substring (1);
        }

        juce::String id = rest, switchID;
        if (const int arrow = rest.indexOfChar ('>'); arrow >= 0)
        {
            id = rest.substring (0, arrow);
            switchID = rest.substring (arrow + 1);
        }

        auto* c = addControlAt (at);
        c->paramID = id;
        if (groupOpen)
        {
            c->grouped = true;
            // Moves the group's end along with each member. An item missing its "]" therefore
            // leaves the group open to the parameters that follow.
            groups.back().second = controls.size() - 1;
        }
        // Cleared after the control has been marked, so the closing item still belongs to the
        // group.
        if (closes)
            groupOpen = false;
        if (marker == '|')
        {
            c->height = 206;
            // Must come before takeCell(): when the fader is in the last column, that call already
            // uses the row height. Its neighbours keep their 122 px and stay at the top of the
            // row.
            at.rowH = faderRowHeight;
        }
        makeParameterControl (*c, marker, switchID);
        takeCell (at);
    }

    juce::RangedAudioParameter* findParameter (const juce::String& id)
    {
        // Returns null after reporting, so callers have to check and leave their control out.
        auto* p = valueTreeState.getParameter (id);
        if (p == nullptr && missingParameterReport())
            missingParameterReport() (id);
        return p;
    }

    //==========================================================================
    void makeBypass (const juce::String& id)
    {
        // The attachment goes first because its callback points at the button. With two "!" items
        // the later one replaces the earlier, and leaves no bypass at all if its ID is unknown.
        bypassAttachment.reset();
        bypassButton.reset();
        auto* param = findParameter (id);
        if (param == nullptr)
            return;

        bypassButton = std::make_unique<juce::TextButton> ("BYPASS");
        auto* button = bypassButton.get();
        button->getProperties().set (buttonStyle::flat, true);
        button->getProperties().set (buttonStyle::power, true);
        button->setColour (juce::TextButton::buttonOnColourId, kBlue);
        button->setColour (juce::TextButton::textColourOnId, juce::Colour (0xffffffff));
        addAndMakeVisible (*button);

        bypassAttachment = std::make_unique<juce::ParameterAttachment> (
            *param, [button] (float v) { button->setToggleState (v > 0.5f, juce::dontSendNotification); });
        auto* attachment = bypassAttachment.get();
        // The click changes the parameter and not the button, which does not toggle by itself. The
        // lit state comes back through the attachment, so host automation and clicks take the same
        // path.
        button->onClick = [param, attachment]
        {
            attachment->setValueAsCompleteGesture (param->getValue() > 0.5f ? 0.0f : 1.0f);
        };
        // An attachment reports changes only, so without this the button would stay unlit until
        // the parameter first moved.
        attachment->sendInitialUpdate();
    }

    void makeActionButton (Control& c, const juce::String& caption, const juce::StringArray& ids)
    {
        c.button = std::make_unique<juce::TextButton> (caption);
        addAndMakeVisible (*c.button);
        auto& tree = valueTreeState;
        // Keeps a copy of the IDs and looks them up when clicked. Names the tree does not have are
        // skipped here without a report.
        c.button->onClick = [&tree, ids]
        {
            for (auto& id : ids)
                if (auto* p = tree.getParameter (id.trim()))
                {
                    // The begin and end calls let the host record the reset as an edit, one for
                    // each parameter. The default and the value set are both on the 0 to 1 scale,
                    // so no conversion is needed.
                    p->beginChangeGesture();
                    p->setValueNotifyingHost (p->getDefaultValue());
                    p->endChangeGesture();
                }
        };
    }

    static void setTextIfChanged (juce::Button& b, const juce::String& text)
    {
        if (b.getButtonText() != text)
            b.setButtonText (text);   // repaints itself
    }

    void makeParameterControl (Control& c, juce::juce_wchar marker, const juce::String& switchID)
    {
        auto* param = findParameter (c.paramID);
        if (param == nullptr)
            return;   // the cell stays empty; the model keeps its place so nothing else moves

        c.label.setText (param->getName (64), juce::dontSendNotification);
        c.label.setJustificationType (juce::Justification::centred);
        c.label.setFont (juce::FontOptions (13.0f, juce::Font::plain));
        addAndMakeVisible (c.label);

        // For a choice parameter the number of choices and the marker pick the control; everything
        // else becomes a knob or fader. A switch ID after ">" is used by knobs alone.
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param))
        {
            const int n = choice->choices.size();
            // Two choices make a switch, which "~" inverts; three make one only with "~". "="
            // forces a box, and every other count gets a box as well.
            if (marker == '=' || ! (n == 2 || (n == 3 && marker == '~')))
                makeChoiceBox (c, *param);
            else if (n == 2)
                makeTwoWaySwitch (c, *param, choice->choices, marker == '~');
            else
                makeThreeWaySwitch (c, *param, choice->choices);
            return;
        }

        makeKnob (c, *param, marker, switchID);
    }

    void makeChoiceBox (Control& c, juce::RangedAudioParameter& param)
    {
        c.comboBox = std::make_unique<juce::ComboBox>();
        // Item IDs start at 1 because ComboBox uses 0 for "nothing selected". The items must be in
        // place before the attachment, which works out the selected entry from their number.
        c.comboBox->addItemList (param.getAllValueStrings(), 1);
        addAndMakeVisible (*c.comboBox);
        c.comboBoxAttachment =
            std::make_unique<juce::ComboBoxParameterAttachment> (param, *c.comboBox, valueTreeState.undoManager);
    }

    void makeTwoWaySwitch (Control& c, juce::RangedAudioParameter& param, juce::StringArray choices, bool inverted)
    {
        c.button = std::make_unique<juce::TextButton>();
        addAndMakeVisible (*c.button);
        auto* button = c.button.get();
        c.buttonAttachment = std::make_unique<juce::ParameterAttachment> (
            param,
            [button, choices, inverted] (float v)
            {
                // The callback gets the value in the parameter's own range, here the choice index
                // 0 or 1.
                const int index = v > 0.5f ? 1 : 0;
                setTextIfChanged (*button, choices[index]);
                // Normally the second choice lights the button. Inverted, index 0 gives (false !=
                // true), so the first choice is the lit one.
                button->setToggleState ((index != 0) != inverted, juce::dontSendNotification);
            });
        auto* attachment = c.buttonAttachment.get();
        auto* p = &param;
        button->onClick = [p, attachment]
        {
            // getValue() is on the 0 to 1 scale while the attachment expects the index. With two
            // choices these are the same numbers.
            attachment->setValueAsCompleteGesture (p->getValue() > 0.5f ? 0.0f : 1.0f);
        };
        attachment->sendInitialUpdate();
    }

    void makeThreeWaySwitch (Control& c, juce::RangedAudioParameter& param, juce::StringArray choices)
    {
        c.button = std::make_unique<juce::TextButton>();
        addAndMakeVisible (*c.button);
        auto* button = c.button.get();
        // An exact match, wherever "Off" stands in the list. It decides the click order and
        // whether the third choice is shown in orange.
        const bool hasOff = choices.contains ("Off");
        c.buttonAttachment = std::make_unique<juce::ParameterAttachment> (
            param,
            [button, choices, hasOff] (float v)
            {
                const int index = juce::jlimit (0, 2, juce::roundToInt (v));
                button->setColour (juce::TextButton::buttonOnColourId, index == 2 && hasOff ? kOrange : kCyan);
                setTextIfChanged (*button, choices[index]);
                // Goes by the text just set, so the button is dark on "Off" and lit on the other
                // choices. A list without "Off" is lit throughout.
                button->setToggleState (button->getButtonText() != "Off", juce::dontSendNotification);
                button->repaint();
            });
        auto* attachment = c.buttonAttachment.get();
        auto* p = &param;
        button->onClick = [p, attachment, hasOff]
        {
            // getValue() runs from 0 to 1, so with three choices the middle one reads 0.5 and has
            // to be converted back to index 1.
            const int index = juce::jlimit (0, 2, juce::roundToInt (p->convertFrom0to1 (p->getValue())));
            // Indexed by the current choice: a list with "Off" steps 0, 2, 1, 0 and the plain one
            // 0, 1, 2, 0.
            static constexpr int nextWithOff[] = { 2, 0, 1 };
            static constexpr int nextPlain[] = { 1, 2, 0 };
            attachment->setValueAsCompleteGesture ((float) (hasOff ? nextWithOff[index] : nextPlain[index]));
        };
        attachment->sendInitialUpdate();
    }

    void makeKnob (Control& c, juce::RangedAudioParameter& param, juce::juce_wchar marker, const juce::String& switchID)
    {
        // A switch ID that names no parameter leaves a plain knob, reported like any other missing ID.
        auto* switchParam = switchID.isNotEmpty() ? findParameter (switchID) : nullptr;

        const bool fader = marker == '|';
        c.slider = std::make_unique<juce::Slider> (fader ? juce::Slider::LinearVertical
                                                         : juce::Slider::RotaryHorizontalVerticalDrag,
                                                   juce::Slider::TextBoxBelow);
        auto* slider = c.slider.get();
        // The slider builds its value box from the look it has at that moment and keeps it until its own look or
        // colours change; joining the editor does not rebuild it. So it joins first, and the box is made (by the
        // colours and the style below) with the editor's look: cream text, no outline.
        addAndMakeVisible (*slider);
        if (fader)
        {
            slider->setColour (juce::Slider::trackColourId, kCyan);
            slider->setColour (juce::Slider::backgroundColourId, juce::Colour (0xff3a3f4d));
            slider->setColour (juce::Slider::thumbColourId, kCream);
        }
        // A knob with a switch gets no value box, since its button shows the value instead.
        slider->setTextBoxStyle (switchParam != nullptr ? juce::Slider::NoTextBox : juce::Slider::TextBoxBelow, false,
                                 76, 18);
        // Comes before addKnobSwitch(): the attachment sets the slider's range, its current value
        // and its text conversion, and the switch's caption is read from those straight away.
        c.sliderAttachment =
            std::make_unique<juce::SliderParameterAttachment> (param, *slider, valueTreeState.undoManager);

        if (marker == '?')
        {
            c.dormant = true;
            slider->setAlpha (0.38f);
            c.label.setAlpha (0.55f);
            // With clicks passed through, a press on the faded knob lands on the editor, where
            // mouseDown() wakes it.
            slider->setInterceptsMouseClicks (false, false);
        }

        if (switchParam != nullptr)
            addKnobSwitch (c, *switchParam);
    }

    void addKnobSwitch (Control& c, juce::RangedAudioParameter& switchParam)
    {
        c.button = std::make_unique<juce::TextButton>();
        auto* button = c.button.get();
        button->setColour (juce::TextButton::buttonOnColourId, kBlue);
        button->setColour (juce::TextButton::textColourOnId, juce::Colour (0xffffffff));
        c.hasSwitch = true;
        addAndMakeVisible (*button);
        // Lets mouseDown() find the switch when the switched-off knob is clicked.
        c.switchParam = &switchParam;

        // The caption shown while the knob is off. A choice parameter with the choices "On" and
        // "Off" gives "OFF"; a parameter of another type gives "BYPASS".
        juce::String offText ("BYPASS");
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&switchParam);
            choice != nullptr && choice->choices.size() >= 2)
            offText = choice->choices[1].toUpperCase();
        // A plain "OFF" gets a grey button with dimmed text in place of the blue one.
        if (offText == "OFF")
        {
            button->setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff3a4050));
            button->setColour (juce::TextButton::textColourOnId, kCream.withAlpha ((juce::uint8) 0xcc));
        }

        auto* slider = c.slider.get();
        auto* sw = &switchParam;
        // The one place that brings button and knob in line with the switch. Copies of it serve
        // the switch's attachment and the slider, and it reads the current state itself, so it
        // does not matter which of the two called.
        auto refresh = [button, slider, sw, offText]
        {
            const bool off = sw->getValue() > 0.5f;
            // While off, clicks on the knob fall through to the editor, whose mouseDown() switches
            // it on again.
            slider->setInterceptsMouseClicks (! off, ! off);
            setTextIfChanged (*button, off ? offText : slider->getTextFromValue (slider->getValue()));
            button->setToggleState (off, juce::dontSendNotification);
            slider->setAlpha (off ? 0.35f : 1.0f);
        };

        c.buttonAttachment =
            std::make_unique<juce::ParameterAttachment> (switchParam, [refresh] (float) { refresh(); });
        auto* attachment = c.buttonAttachment.get();
        button->onClick = [sw, attachment]
        {
            attachment->setValueAsCompleteGesture (sw->getValue() > 0.5f ? 0.0f : 1.0f);
        };
        // Keeps the value on the button current while the knob turns. The slider's attachment
        // listens separately, so this hook does not displace it.
        slider->onValueChange = refresh;
        // Stands in for sendInitialUpdate(), as the callback ignores the value it is given.
        refresh();
    }

    //==========================================================================
    void paintSections (juce::Graphics& g) const
    {
        // The heading starts 6 px into the grid and ends 6 px before its right edge, hence 12 less
        // than the columns.
        const int width = columns * cellWidth - 12;
        for (auto& s : sections)
        {
            g.setColour (kCyan);
            g.setFont (juce::FontOptions (15.0f, juce::Font::bold));
            g.drawText (s.title.toUpperCase(),
                        juce::Rectangle<float> (196.0f, (float) (header + s.y), (float) width, 24.0f),
                        juce::Justification::centredLeft, true);
            g.setColour (kCyan.withAlpha ((juce::uint8) 89));
            // The rule lies 23 px into the 30 px band, leaving 6 px before the first row.
            g.fillRect (juce::Rectangle<int> (196, header + s.y + 23, width, 1));
        }
    }

    /** True when a group is a knob followed only by button-only controls (switches, action buttons). */
    bool isKnobWithSwitches (int first, int last) const
    {
        // A group of one gets the plain box, as does one starting with a switch or with a
        // parameter that was not found.
        if (last <= first || controls[first]->slider == nullptr)
            return false;
        for (int i = first + 1; i <= last; ++i)
            if (controls[i]->button == nullptr || controls[i]->slider != nullptr)
                return false;
        return true;
    }

    void paintGroups (juce::Graphics& g) const
    {
        for (auto [first, last] : groups)
        {
            const auto* c1 = controls[first];
            const auto* c2 = controls[last];
            // The box starts 3 px into the first cell and ends 3 px before the last one's right
            // edge: 98 + 3 + 3 = 104. Top and height come from the first control alone, so a group
            // has to fit within one row.
            const float left = 193.0f + (float) c1->x, top = 47.0f + (float) c1->y;
            const float width = (float) (c2->x - c1->x + 98), height = (float) (c1->height + 10);

            juce::Path path;
            if (isKnobWithSwitches (first, last))
            {
                const float right = left + width, bottom = top + height;
                // The middle of the space below the label, where resized() centres the buttons.
                // The narrow part runs from 46 px above to 26 px below it, which takes in the
                // label (from 36 above) and the button (to 14 below).
                const float cy = (float) (header + c1->y + 18) + (float) (c1->height - 18) * 0.5f;
                const float bt = cy - 46.0f, bb = cy + 26.0f;
                // Full height as far as `a`, 8 px before the knob's cell ends, and narrow from
                // `b`, 40 px on. Control points at the midpoint `m` make both curves level where
                // they meet the straight edges.
                const float a = (float) (leftPanel + c1->x + cellWidth - 8), b = a + 40.0f, m = a + 20.0f;
                // Runs clockwise from the top left corner; the outer corners are rounded by 8 px.
                path.startNewSubPath (left + 8.0f, top);
                path.lineTo (a, top);
                path.cubicTo (m, top, m, bt, b, bt);
                path.lineTo (right - 8.0f, bt);
                path.quadraticTo (right, bt, right, bt + 8.0f);
                path.lineTo (right, bb - 8.0f);
                path.quadraticTo (right, bb, right - 8.0f, bb);
                path.lineTo (b, bb);
                path.cubicTo (m, bb, m, bottom, a, bottom);
                path.lineTo (left + 8.0f, bottom);
                path.quadraticTo (left, bottom, left, bottom - 8.0f);
                path.lineTo (left, top + 8.0f);
                path.quadraticTo (left, top, left + 8.0f, top);
                path.closeSubPath();
            }
            else
            {
                path.addRoundedRectangle (left, top, width, height, 8.0f);
            }

            g.setColour (kCyan.withAlpha ((juce::uint8) 8));
            g.fillPath (path);
            g.setColour (kCyan.withAlpha ((juce::uint8) 46));
            g.strokePath (path, juce::PathStrokeType (1.0f));
        }
    }

    /** Half the gain meter's span in dB: the caller's range, at least 1. */
    float meterScale() const { return juce::jmax (gainRange ? gainRange() : 1.0f, 1.0f); }

    void paintGainMeter (juce::Graphics& g) const
    {
        const auto well = gainMeterBounds.toFloat();
        const float x = well.getX(), y = well.getY(), w = well.getWidth(), h = well.getHeight();

        g.setColour (kPanel);
        g.fillRoundedRectangle (well, 4.0f);

        const float scale = meterScale();
        // A fraction of half the bar, held to -1 to 1 so that a reading beyond the range fills its
        // half and no more. The scale is at least 1, which rules out a division by zero.
        const float r = juce::jlimit (-1.0f, 1.0f, gainShown / scale);
        // Zero is in the middle. A gain of -6 on a scale of 12 gives r = -0.5, so in a 216 px bar
        // 54 px are filled downwards from the centre, in orange.
        const float half = h * 0.5f, centre = y + half, len = std::abs (r) * half;
        g.setColour (r < 0.0f ? kOrange : kCyan);
        if (r >= 0.0f)
            g.fillRect (juce::Rectangle<float> (x, centre - len, w, len));
        else
            g.fillRect (juce::Rectangle<float> (x, centre, w, len));

        g.setColour (kCream);
        g.fillRect (juce::Rectangle<float> (x - 5.0f, centre - 1.0f, w + 10.0f, 2.0f));

        const auto s = gainText ? gainText() : juce::String();
        // A text of two lines supplies value and caption: the first goes above the bar, the second
        // below it in place of the fixed caption.
        const int newline = s.indexOfChar ('\n');
        const auto value = newline < 0 ? s : s.substring (0, newline);
        const auto caption = newline < 0 ? gainCaption : s.substring (newline + 1);
        g.setFont (juce::FontOptions (12.0f, juce::Font::plain));
        // 24 px more on each side than the bar, which fills the 70 px meter column.
        const float textWidth = juce::jmax (0.0f, w + 48.0f);
        g.drawText (caption, juce::Rectangle<float> (x - 24.0f, y + h + 2.0f, textWidth, 16.0f),
                    juce::Justification::centred, true);
        g.drawText (value, juce::Rectangle<float> (x - 24.0f, y - 18.0f, textWidth, 16.0f),
                    juce::Justification::centred, true);
    }

    //==========================================================================
    // Neon backdrop: drawn once into a 2x image, then only that image is drawn until the size changes.
    static inline const juce::Colour violet { 0xffb45cff };

    void paintNeon (juce::Graphics& g, juce::Rectangle<int> area)
    {
        // Twice the size in both directions, so the picture stays sharp on a display scaled by
        // two.
        const int cacheW = area.getWidth() * 2, cacheH = area.getHeight() * 2;
        const bool valid =
            backdropCache.isValid() && backdropCache.getWidth() == cacheW && backdropCache.getHeight() == cacheH;
        if (! valid)
        {
            if (cacheW <= 0 || cacheH <= 0)
            {
                backdropCache = juce::Image();   // nothing to show at no size
                return;
            }
            backdropCache = juce::Image (juce::Image::ARGB, cacheW, cacheH, true);
            juce::Graphics ig (backdropCache);
            // Lets renderNeon() work in editor pixels while the image has twice as many.
            ig.addTransform (juce::AffineTransform::scale (2.0f));
            renderNeon (ig, area.toFloat());
        }

        // Comes to 0.5, undoing the doubling.
        const float sx = (float) area.getWidth() / (float) backdropCache.getWidth();
        const float sy = (float) area.getHeight() / (float) backdropCache.getHeight();
        g.drawImageTransformed (
            backdropCache, juce::AffineTransform::scale (sx, sy).translated ((float) area.getX(), (float) area.getY()));
    }

    static void renderNeon (juce::Graphics& g, juce::Rectangle<float> area)
    {
        const float X = area.getX(), Y = area.getY(), W = area.getWidth(), H = area.getHeight();
        const float R = X + W, B = Y + H;

        glow (g, area, { X - 40.0f, B - 125.0f }, 200.0f, kCyan, 0.18f * 0.55f);
        glow (g, area, { X + 30.0f, B - 35.0f }, 230.0f, violet, 0.32f * 0.55f);
        glow (g, area, { R - 90.0f, Y - 40.0f }, 250.0f, violet, 0.24f * 0.55f);
        glow (g, area, { R - 300.0f, Y - 60.0f }, 200.0f, kCyan, 0.08f * 0.55f);

        // Fades the glows into the background over the bottom 44 px. It is drawn before the
        // strands, so they are not dimmed by it.
        g.setGradientFill (juce::ColourGradient (kBg.withAlpha (0.0f), X, B - 44.0f, kBg, X, B - 2.0f, false));
        g.fillRect (juce::Rectangle<float> (X, B - 44.0f, W, 44.0f));

        strands (g, { X - 50.0f, B - 90.0f }, { X + 186.0f, B - 14.0f }, 10.0f, 0.62f, 2.5f, 6, 34.0f, 0.85f * 0.55f);
        strands (g, { R - 330.0f, Y + 34.0f }, { R + 40.0f, Y + 2.0f }, 11.0f, 1.0f, 0.3f, 6, 16.0f, 0.8f * 0.55f);

        // Darkens a disc around the middle of the 190 px left panel, so the logo drawn there later
        // stands out. It comes last in order to cover the strands as well.
        juce::ColourGradient shade (kBg.withAlpha ((juce::uint8) 0xeb), X + 95.0f, Y + H / 2.0f,
                                    kBg.withAlpha ((juce::uint8) 0), X + 95.0f + 135.0f, Y + H / 2.0f, true);
        shade.addColour (0.62, kBg.withAlpha ((juce::uint8) 0xcc));
        g.setGradientFill (shade);
        g.fillRect (area);
    }

    static void glow (juce::Graphics& g, juce::Rectangle<float> area, juce::Point<float> centre, float radius,
                      juce::Colour c, float opacity)
    {
        juce::ColourGradient gradient (c.withAlpha (opacity), centre, c.withAlpha (0.0f),
                                       centre.translated (radius, 0.0f), true);
        // At half the radius 30 % of the opacity is left, where a straight fade would have 50 %;
        // this gives a bright core and a long faint edge.
        gradient.addColour (0.5, c.withAlpha (0.3f * opacity));
        g.setGradientFill (gradient);
        g.fillRect (area);
    }

    static void strands (juce::Graphics& g, juce::Point<float> a, juce::Point<float> b, float amplitude, float cycles,
                         float phase, int n, float spread, float opacity)
    {
        constexpr float pi = juce::MathConstants<float>::pi;
        const auto d = b - a;
        const float length = std::hypot (d.x, d.y);
        // Unit vector across the line from a to b, along which the strands are displaced. The
        // lower limit of 1 avoids dividing by zero when the two points coincide.
        const juce::Point<float> normal = juce::Point<float> (-d.y, d.x) / juce::jmax (length, 1.0f);

        auto point = [&] (int i, float t)
        {
            // The strand's place across the bundle, from 0 to 1; a single strand takes 0 rather
            // than dividing by zero.
            const float u = n > 1 ? (float) i / (float) (n - 1) : 0.0f;
            // Zero at both ends and 1 in the middle, so the strands meet at a and b. In float,
            // sin(pi) can come out slightly below zero, and a negative base with a fractional
            // exponent would give NaN, hence the clamp.
            const float env = std::pow (juce::jmax (std::sin (pi * t), 0.0f), 1.3f);
            // A wave common to the bundle, slightly shifted from strand to strand, plus a fan that
            // spreads the strands to either side of the centre line.
            const float offset = env * amplitude * std::sin (0.9f * u + 2.0f * pi * cycles * t + phase) +
                                 (u - 0.5f) * spread * env * (1.0f + 0.35f * std::sin (5.0f * t + 2.0f * u));
            return a + d * t + normal * offset;
        };

        // Fills the space between strands 0 and 1, 2 and 3, and so on; with an odd number the last
        // strand has no band.
        for (int j = 0; j + 1 < n; j += 2)
        {
            juce::Path band;
            band.startNewSubPath (point (j, 0.0f));
            for (int k = 1; k <= 120; ++k)
                band.lineTo (point (j, (float) k / 120.0f));
            // Returns along the neighbouring strand, so the outline closes around the space
            // between the two.
            for (int k = 120; k >= 0; --k)
                band.lineTo (point (j + 1, (float) k / 120.0f));
            band.closeSubPath();
            juce::ColourGradient fill (kCyan.withAlpha (0.1f * opacity), a, violet.withAlpha (0.16f * opacity), b,
                                       false);
            g.setGradientFill (fill);
            g.fillPath (band);
        }

        const auto middle = violet.interpolatedWith (kCyan, 0.35f);
        for (int i = 0; i < n; ++i)
        {
            juce::Path strand;
            strand.startNewSubPath (point (i, 0.0f));
            for (int k = 1; k <= 160; ++k)
                strand.lineTo (point (i, (float) k / 160.0f));

            const bool lit = i == 0 || i == 3;
            juce::ColourGradient stroke (kCyan.withAlpha ((lit ? 0.9f : 0.45f) * opacity), a,
                                         violet.withAlpha ((lit ? 1.0f : 0.6f) * opacity), b, false);
            stroke.addColour (0.45, middle.withAlpha ((lit ? 1.0f : 0.5f) * opacity));

            if (lit)
            {
                // The halo is the same gradient with its opacities cut to 16 %, so an alpha of 200
                // becomes 32. It is stroked first and wider, leaving the thin bright line on top.
                auto faint = stroke;
                for (int s = 0; s < faint.getNumColours(); ++s)
                {
                    const auto col = faint.getColour (s);
                    faint.setColour (s, col.withAlpha ((juce::uint8) juce::jmin (
                                            255, juce::roundToInt ((float) col.getAlpha() * 0.16f))));
                }
                g.setGradientFill (faint);
                g.strokePath (strand, juce::PathStrokeType (5.0f));
            }
            g.setGradientFill (stroke);
            g.strokePath (strand, juce::PathStrokeType (lit ? 1.3f : 0.7f));
        }
    }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Editor)
};
}   // namespace zem
