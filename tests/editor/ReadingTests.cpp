// Reading the list of control strings: cells, rows, headings, groups and the editor size that follows from them.
#include "EditorFixture.h"

using namespace editor_testing;

namespace
{
// Where one control of a list is expected to land. Positions count from the top left of the grid,
// not of the editor, so the first cell is (0, 0).
struct Placed
{
    // Empty for an action button, which has no parameter of its own, and for the lone "]".
    const char* id;
    int x, y, height;
    // Stays false for an action button even when a group's index range spans it.
    bool grouped;
};

// One list of control strings and all that reading it must yield. The rows below fill the fields
// by position, so a new field needs a value in each row unless it goes last.
struct ReadCase
{
    const char* name;
    std::vector<const char*> specs;
    // Follows the cells of the whole list, spacers included, from 1 for an empty list up to 5. The
    // list with two headings expects 3, though its widest row holds only two cells.
    int columns;
    std::vector<Placed> controls;
    // Title and y of each heading, in list order.
    std::vector<std::pair<const char*, int>> sections;
    // First and last index into the controls, both inclusive. Spacers have no index: "[target",
    // "_", "*Reset:tol", "range]" covers four cells but gives { 0, 2 }.
    std::vector<std::pair<int, int>> groups;
    // Bottom of the last row, including the 4 px that follow each row.
    int contentHeight;
    std::vector<const char*> missing;   // IDs reported as naming no parameter
};

// A plain row takes 122 + 4 = 126 px, a row with a fader 206 + 4 = 210. A heading adds 30, and a
// later one also a gap of 10. With two headings, the first row ends at 30 + 126 = 156, the second
// heading sits at 166, its row at 196, and the content ends at 322.
const ReadCase readCases[] = {
    { "empty list", {}, 1, {}, {}, {}, 0, {} },
    { "six controls wrap into a second row",
      { "target", "tol", "range", "speed", "auto", "mode" },
      5,
      { { "target", 0, 0, 122, false },
        { "tol", 104, 0, 122, false },
        { "range", 208, 0, 122, false },
        { "speed", 312, 0, 122, false },
        { "auto", 416, 0, 122, false },
        { "mode", 0, 126, 122, false } },
      {},
      {},
      252,
      {} },
    { "spacer takes a cell",
      { "target", "_", "tol" },
      3,
      { { "target", 0, 0, 122, false }, { "tol", 208, 0, 122, false } },
      {},
      {},
      126,
      {} },
    { "bare heading at the top",
      { "#", "target" },
      1,
      { { "target", 0, 30, 122, false } },
      { { "", 0 } },
      {},
      156,
      {} },
    { "second heading closes the row and gets a gap",
      { "#Main", "target", "tol", "#More", "range" },
      3,
      { { "target", 0, 30, 122, false }, { "tol", 104, 30, 122, false }, { "range", 0, 196, 122, false } },
      { { "Main", 0 }, { "More", 166 } },
      {},
      322,
      {} },
    { "closed group",
      { "[target", "tol", "range]" },
      3,
      { { "target", 0, 0, 122, true }, { "tol", 104, 0, 122, true }, { "range", 208, 0, 122, true } },
      {},
      { { 0, 2 } },
      126,
      {} },
    { "group of one", { "[target]" }, 1, { { "target", 0, 0, 122, true } }, {}, { { 0, 0 } }, 126, {} },
    { "unclosed group runs to the end",
      { "tol", "[target", "range", "speed" },
      4,
      { { "tol", 0, 0, 122, false },
        { "target", 104, 0, 122, true },
        { "range", 208, 0, 122, true },
        { "speed", 312, 0, 122, true } },
      {},
      { { 1, 3 } },
      126,
      {} },
    { "second opening starts a new group",
      { "[target", "[tol", "range]", "speed" },
      4,
      { { "target", 0, 0, 122, true },
        { "tol", 104, 0, 122, true },
        { "range", 208, 0, 122, true },
        { "speed", 312, 0, 122, false } },
      {},
      { { 0, 0 }, { 1, 2 } },
      126,
      {} },
    { "spacer and action button inside a group",
      { "[target", "_", "*Reset:tol", "range]" },
      4,
      { { "target", 0, 0, 122, true }, { "", 208, 0, 122, false }, { "range", 312, 0, 122, true } },
      {},
      { { 0, 2 } },
      126,
      {} },
    { "closing bracket alone is a control with an empty ID",
      { "]" },
      1,
      { { "", 0, 0, 122, false } },
      {},
      {},
      126,
      { "" } },
    { "closing bracket without a group is dropped",
      { "target]" },
      1,
      { { "target", 0, 0, 122, false } },
      {},
      {},
      126,
      {} },
    { "fader makes its row 210 high",
      { "|target", "tol", "range", "speed", "auto", "mode" },
      5,
      { { "target", 0, 0, 206, false },
        { "tol", 104, 0, 122, false },
        { "range", 208, 0, 122, false },
        { "speed", 312, 0, 122, false },
        { "auto", 416, 0, 122, false },
        { "mode", 0, 210, 122, false } },
      {},
      {},
      336,
      {} },
    { "only the first marker counts",
      { "~|target" },
      1,
      { { "|target", 0, 0, 122, false } },
      {},
      {},
      126,
      { "|target" } },
    { "bypass takes no cell",
      { "target", "!bypass", "tol" },
      2,
      { { "target", 0, 0, 122, false }, { "tol", 104, 0, 122, false } },
      {},
      {},
      126,
      {} },
    { "action button without colon", { "*Reset all" }, 1, { { "", 0, 0, 122, false } }, {}, {}, 126, {} },
    { "the plug-in's list",
      { "!bypass", "target", "tol", "range", "speed", "auto" },
      5,
      { { "target", 0, 0, 122, false },
        { "tol", 104, 0, 122, false },
        { "range", 208, 0, 122, false },
        { "speed", 312, 0, 122, false },
        { "auto", 416, 0, 122, false } },
      {},
      {},
      126,
      {} },
};
}   // namespace

TEST (Reading, ListsBecomeCellsHeadingsAndGroups)
{
    for (auto& tc : readCases)
    {
        SCOPED_TRACE (tc.name);
        // Made before the Rig, because the IDs are reported while the editor is being built from
        // the list. A new one for each row keeps reports from carrying over.
        MissingIds missing;
        juce::StringArray specs;
        for (auto* s : tc.specs)
            specs.add (juce::CharPointer_UTF8 (s));
        Rig rig (specs);
        auto& e = rig.editor;

        EXPECT_EQ (e.columns, tc.columns);
        // An assertion rather than an expectation, since the loop indexes both lists. A failure
        // leaves the whole test, so later rows do not run.
        ASSERT_EQ (e.controls.size(), (int) tc.controls.size());
        for (size_t i = 0; i < tc.controls.size(); ++i)
        {
            SCOPED_TRACE (i);
            const auto& want = tc.controls[i];
            const auto* c = e.controls[(int) i];
            EXPECT_EQ (c->paramID, want.id);
            EXPECT_EQ (c->x, want.x);
            EXPECT_EQ (c->y, want.y);
            EXPECT_EQ (c->height, want.height);
            EXPECT_EQ (c->grouped, want.grouped);
        }
        ASSERT_EQ (e.sections.size(), tc.sections.size());
        for (size_t i = 0; i < tc.sections.size(); ++i)
        {
            EXPECT_EQ (e.sections[i].title, tc.sections[i].first);
            EXPECT_EQ (e.sections[i].y, tc.sections[i].second);
        }
        EXPECT_EQ (e.groups, tc.groups);
        // A group that is never closed may leave the flag set, so it must be false only where the
        // row expects no groups.
        EXPECT_FALSE (e.groupOpen && tc.groups.empty());

        // The content height only shows through the editor's size.
        const int expectedHeight = std::max (tc.contentHeight + 56 + (tc.groups.empty() ? 0 : 7), 220);
        // Five columns give 5 * 104 + 260 = 780. Two plain rows give 252 + 56 = 308 in height,
        // while a single one gives 182 and is raised to the minimum of 220.
        EXPECT_EQ (e.getWidth(), tc.columns * 104 + 260);
        EXPECT_EQ (e.getHeight(), expectedHeight);

        juce::StringArray expectedMissing;
        for (auto* id : tc.missing)
            expectedMissing.add (id);
        // Compares order and repeats as well as the names.
        EXPECT_EQ (missing.ids, expectedMissing);
    }
}

TEST (Reading, MarkersAreWholeCodePoints)
{
    // A multi-byte character after "[" and before "]" must leave the ID intact apart from the brackets.
    MissingIds missing;
    // Each \xc3\xa9 pair is one character of two bytes, so the string has 5 characters in 7 bytes.
    // Taking one character off each end must leave 3.
    Rig rig (juce::StringArray (juce::String (juce::CharPointer_UTF8 ("[\xc3\xa9t\xc3\xa9]"))));
    ASSERT_EQ (rig.editor.controls.size(), 1);
    EXPECT_EQ (rig.editor.controls[0]->paramID, juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9")));
    EXPECT_EQ (missing.ids.size(), 1);
}

TEST (Reading, MissingParametersLeaveTheirCellEmptyAndAreReported)
{
    MissingIds missing;
    Rig rig ({ "!nobypass", "target", "ghost", "tol>noswitch", "*Reset:ghost,tol" });
    auto& e = rig.editor;

    // In list order. The action button names "ghost" as well, yet that adds no second entry.
    EXPECT_EQ (missing.ids, juce::StringArray ({ "nobypass", "ghost", "noswitch" }));
    EXPECT_EQ (e.bypassButton, nullptr);
    EXPECT_EQ (e.bypassAttachment, nullptr);

    // The missing control keeps its cell, so the next control does not move into it.
    auto* ghost = e.controls[1];
    // Index 1, because the bypass entry before it makes no control.
    EXPECT_EQ (ghost->paramID, "ghost");
    EXPECT_EQ (ghost->x, 104);
    EXPECT_EQ (ghost->slider, nullptr);
    EXPECT_EQ (ghost->button, nullptr);
    EXPECT_EQ (ghost->comboBox, nullptr);
    // The label exists but was never added to the editor, so nothing shows in the cell.
    EXPECT_EQ (ghost->label.getParentComponent(), nullptr);
    EXPECT_EQ (e.controls[2]->x, 208);

    // A missing switch leaves a plain knob that still shows its value.
    auto* tol = e.controls[2];
    ASSERT_NE (tol->slider, nullptr);
    EXPECT_FALSE (tol->hasSwitch);
    EXPECT_EQ (tol->switchParam, nullptr);
    EXPECT_EQ (tol->slider->getTextBoxPosition(), juce::Slider::TextBoxBelow);

    // Painting, ticking and a click on the empty cell all pass over it: the click reaches no parameter and
    // wakes or switches nothing.
    e.setVisible (true);
    paintEditor (e);
    e.timerCallback();
    // Created after the paint and the tick, so that only what the click causes is logged.
    HostLog log (rig.processor);
    // The point is (344, 108): the grid starts at (190, 48) and the second cell spans x 294 to
    // 398, so the click lands in the middle of the empty cell.
    e.mouseDown (mouseAt (e, { 190 + 104 + 50, 48 + 60 }));
    EXPECT_TRUE (log.events.empty());
    EXPECT_EQ (ghost->slider, nullptr);
    // These are the neighbours on either side, which would change if the click were credited to
    // the wrong cell.
    EXPECT_FLOAT_EQ (rig.processor.value ("tol"), 3.0f);
    EXPECT_FLOAT_EQ (rig.processor.value ("target"), -18.0f);
}
