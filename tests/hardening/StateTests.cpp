// State blocks from the past and from careless hosts: a block saved by version 1.0.0 is kept as a fixture and
// must keep loading to the same values, and a block that lacks a parameter gives that parameter its default,
// so a block always restores to the same settings whatever the instance held before.
#include "plugin/Processor.h"
#include "plugin/StateCodec.h"
#include "tests/support/Parameters.h"

#include <gtest/gtest.h>

namespace
{
std::map<std::string, float> valuesOf (TarmenoProcessor& p)
{
    std::map<std::string, float> v;
    for (const auto* spec : parameters::all)
        v[spec->id] = p.apvts.getRawParameterValue (spec->id)->load();
    return v;
}

using support::setParameter;

juce::File fixture()
{
    return juce::File (TARMENO_SOURCE_DIR).getChildFile ("tests/hardening/fixtures/state-v1.bin");
}

/** The values the fixture was saved with: none of them a default. */
const std::map<std::string, float> fixtureValues {
    { parameters::bypass.id, 1.0f }, { parameters::target.id, -23.5f }, { parameters::tol.id, 2.2f },
    { parameters::range.id, 7.5f },  { parameters::speed.id, 420.0f },  { parameters::autoTarget.id, 0.0f }
};
}   // namespace

TEST (Compatibility, StateSavedByVersionOneKeepsLoadingToTheSameValues)
{
    juce::MemoryBlock block;
    ASSERT_TRUE (fixture().loadFileAsData (block)) << fixture().getFullPathName();
    ASSERT_EQ (juce::String::fromUTF8 ((const char*) block.getData(), 4), "VC2!");

    TarmenoProcessor p;
    p.setStateInformation (block.getData(), (int) block.getSize());
    const auto loaded = valuesOf (p);
    for (const auto& [id, value] : fixtureValues)
        EXPECT_FLOAT_EQ (loaded.at (id), value) << id;

    // Saved again and restored into another instance, the values stay.
    juce::MemoryBlock again;
    p.getStateInformation (again);
    TarmenoProcessor q;
    q.setStateInformation (again.getData(), (int) again.getSize());
    EXPECT_EQ (valuesOf (q), loaded);
}

TEST (Compatibility, BlockLackingAParameterRestoresItsDefaultWhateverWasHeldBefore)
{
    juce::MemoryBlock block;
    ASSERT_TRUE (fixture().loadFileAsData (block));
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    ASSERT_NE (xml, nullptr);

    // Two instances that held different settings: a fresh one, and one with values that differ from both the
    // defaults and the fixture's.
    const std::map<std::string, float> moved { { parameters::bypass.id, 0.0f }, { parameters::target.id, -30.0f },
                                               { parameters::tol.id, 6.0f },    { parameters::range.id, 1.5f },
                                               { parameters::speed.id, 77.0f }, { parameters::autoTarget.id, 1.0f } };

    // Each parameter in turn, left out of the block in three ways.
    enum class Lack
    {
        element,
        valueAttribute,
        finiteValue
    };
    for (const auto* spec : parameters::all)
        for (auto lack : { Lack::element, Lack::valueAttribute, Lack::finiteValue })
        {
            const char* const missing = spec->id;
            SCOPED_TRACE (std::string (missing) + (lack == Lack::element          ? ": no PARAM"
                                                   : lack == Lack::valueAttribute ? ": no value"
                                                                                  : ": value nan"));
            auto trimmed = *xml;
            for (auto* child = trimmed.getFirstChildElement(); child != nullptr; child = child->getNextElement())
                if (child->getStringAttribute ("id") == missing)
                {
                    if (lack == Lack::element)
                        trimmed.removeChildElement (child, true);
                    else if (lack == Lack::valueAttribute)
                        child->removeAttribute ("value");
                    else
                        child->setAttribute ("value", "nan");
                    break;
                }
            juce::MemoryBlock trimmedBlock;
            juce::AudioProcessor::copyXmlToBinary (trimmed, trimmedBlock);

            TarmenoProcessor fresh, changed;
            for (const auto& [id, value] : moved)
                setParameter (changed, id.c_str(), value);
            for (auto* p : { &fresh, &changed })
                p->setStateInformation (trimmedBlock.getData(), (int) trimmedBlock.getSize());

            EXPECT_EQ (valuesOf (fresh), valuesOf (changed));
            for (const auto& [id, value] : valuesOf (changed))
            {
                auto* param = changed.apvts.getParameter (id);
                if (id == missing)
                    EXPECT_EQ (value, param->convertFrom0to1 (param->getDefaultValue())) << id;
                else
                    EXPECT_FLOAT_EQ (value, fixtureValues.at (id)) << id;
            }
        }
}

TEST (Compatibility, MalformedValuesAreSavedAgainAsTheValuesTheParametersTook)
{
    // Found by the state fuzzer: such values used to stay in the tree as text and come back differently.
    const char* xml =
        R"(<ZEMTarmeno><PARAM id="bypass" value="1x" value="nan"/><PARAM id="tol" value="1e39"/>)"
        R"(<PARAM id="range" value="-5"/><PARAM id="speed" value="99.6"/><PARAM id="target" value="-20.04"/></ZEMTarmeno>)";
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (juce::String (xml)), block);

    TarmenoProcessor p;
    p.setStateInformation (block.getData(), (int) block.getSize());
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    const auto tree = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (tree, nullptr);
    for (auto* child : tree->getChildIterator())
        EXPECT_EQ ((float) child->getDoubleAttribute ("value"),
                   valuesOf (p).at (child->getStringAttribute ("id").toStdString()))
            << child->getStringAttribute ("id");
    EXPECT_FLOAT_EQ (valuesOf (p).at (parameters::tol.id), 8.0f);
    EXPECT_FLOAT_EQ (valuesOf (p).at (parameters::range.id), 0.0f);

    // And that save restores to itself byte for byte.
    TarmenoProcessor q;
    q.setStateInformation (saved.getData(), (int) saved.getSize());
    juce::MemoryBlock again;
    q.getStateInformation (again);
    EXPECT_EQ (again, saved);
}

namespace
{
/** A state block around `text` exactly as the framework's wrapper lays it out: "VC2!", the text's length,
    the text and a zero byte. */
juce::MemoryBlock blockAround (const std::string& text)
{
    juce::MemoryOutputStream out;
    out.write ("VC2!", 4);
    out.writeInt ((int) text.size() + 1);
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

std::string repeated (const std::string& piece, int times)
{
    std::string s;
    s.reserve (piece.size() * (size_t) times);
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

/** The writer's own text for the fixture's values, with `inside` placed among the PARAM elements. */
std::string fixtureTextWith (const std::string& inside)
{
    return R"(<ZEMTarmeno><PARAM id="bypass" value="1.0"/><PARAM id="target" value="-23.5"/>)"
           R"(<PARAM id="tol" value="2.2"/><PARAM id="range" value="7.5"/>)" +
           inside + R"(<PARAM id="speed" value="420.0"/><PARAM id="auto" value="0.0"/></ZEMTarmeno>)";
}

/** `levels` elements, each inside the one before. */
std::string nested (int levels)
{
    return repeated ("<a>", levels) + repeated ("</a>", levels);
}
}   // namespace

// A block is bounded before any XML is parsed: the framework's reader recurses once per level and overflowed
// the stack at 30,000 levels, and 15,000 to 20,000 levels took 10 to 26 s to refuse. Every block here is
// refused whole, the host survives it, and the instance keeps what it held.
TEST (Compatibility, StoredNumbersOutsideADoubleGiveTheDefault)
{
    // Found by the state fuzzer: an exponent of ten digits overflowed the framework's number reader.
    const std::pair<const char*, float> cases[] = {
        { "-20.5", -20.5f },         { "  -20.5", -20.5f },
        { "-2e1", -20.0f },          { "+-2e1", -8.0f },
        { "-20.5dB", -20.5f },       { "words", -8.0f },
        { "-1e3000000476", -18.0f }, { "-1e3000000476EMT16", -18.0f },
        { "1e3000000476", -18.0f },  { "-1e400", -18.0f },
        { "-1e-400", -18.0f },
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE (text);
        juce::XmlElement root ("ZEMTarmeno");
        auto* param = root.createNewChildElement ("PARAM");
        param->setAttribute ("id", "target");
        param->setAttribute ("value", text);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (root, block);

        TarmenoProcessor p;
        setParameter (p, "target", -30.0f);
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_FLOAT_EQ (valuesOf (p).at ("target"), expected);
    }
}

TEST (StateBounds, BlocksDeeperOrLargerThanTheWriterMakesChangeNothing)
{
    const auto padding = (size_t) state_codec::maxBlockBytes - blockAround (fixtureTextWith ({})).getSize();
    // Values that differ from the fixture's, which every well-formed case below would restore.
    const std::map<std::string, float> held { { parameters::bypass.id, 0.0f }, { parameters::target.id, -30.0f },
                                              { parameters::tol.id, 6.0f },    { parameters::range.id, 1.5f },
                                              { parameters::speed.id, 77.0f }, { parameters::autoTarget.id, 1.0f } };
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "30,000 levels (210 KB)", "<ZEMTarmeno>" + nested (30000) + "</ZEMTarmeno>" },
        { "20,000 levels (140 KB)", "<ZEMTarmeno>" + nested (20000) + "</ZEMTarmeno>" },
        { "21,000 levels inside the size bound", "<ZEMTarmeno>" + repeated ("<a>", 21000) },
        // the root and maxDepth levels inside it
        { "one level over the depth bound", fixtureTextWith (nested (state_codec::maxDepth)) },
        { "one byte over the size bound", fixtureTextWith (std::string (padding + 1, ' ')) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TarmenoProcessor p;
        for (const auto& [id, value] : held)
            setParameter (p, id.c_str(), value);
        const auto before = valuesOf (p);

        const auto block = blockAround (c.text);
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (valuesOf (p), before);
    }
}

// The bounds refuse nothing the writer could make: a block at exactly the size bound, and one holding an
// unknown element whose nesting reaches exactly the depth bound, still restore.
TEST (StateBounds, BlocksAtTheBoundsStillRestore)
{
    const auto writer = blockAround (fixtureTextWith ({}));
    const auto padding = (size_t) state_codec::maxBlockBytes - writer.getSize();
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "exactly the size bound", fixtureTextWith (std::string (padding, ' ')) },
        // the root and maxDepth - 1 levels inside it
        { "exactly the depth bound", fixtureTextWith (nested (state_codec::maxDepth - 1)) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto block = blockAround (c.text);
        TarmenoProcessor p;
        p.setStateInformation (block.getData(), (int) block.getSize());
        for (const auto& [id, value] : fixtureValues)
            EXPECT_FLOAT_EQ (valuesOf (p).at (id), value) << id;
    }
    EXPECT_EQ ((int) blockAround (fixtureTextWith (std::string (padding, ' '))).getSize(), state_codec::maxBlockBytes);
}

// The depth is counted the way the framework's reader will nest, so markup cannot hide levels from the count:
// closing tags inside a comment, a CDATA section, a processing instruction, an attribute value or a reference
// that runs on to the next ';' are not closings to the reader. Each text nests 4 deep to the reader (or is
// markup the count refuses); the bound here is 3.
TEST (StateBounds, MarkupCannotHideLevelsFromTheCount)
{
    const struct
    {
        const char* what;
        const char* text;
        bool within;
    } cases[] = {
        { "the writer's form", R"(<R><PARAM id="a" value="1"/><PARAM id="b" value="2"/></R>)", true },
        { "three levels, the last closing itself", "<a><b><c/></b></a>", true },
        { "four levels, the last closing itself", "<a><b><c><d/></c></b></a>", false },
        { "a '>' inside a quoted value", R"(<a x="/>"><b><c/></b></a>)", true },
        { "closings inside a comment", "<a><!--</a></a>--><b><c><d/></c></b></a>", false },
        { "closings inside CDATA", "<a><![CDATA[</a></a>]]><b><c><d/></c></b></a>", false },
        { "closings inside a processing instruction", "<a><? </a></a> ?><b><c><d/></c></b></a>", false },
        { "closings inside a quoted value", R"(<a x="</a></a>"><b><c><d/></c></b></a>)", false },
        { "closings inside a reference", "<a>&x</a></a>;<b><c><d/></c></b></a>", false },
        { "a reference in a value running past its quote", R"(<a x="&q"/></a><b x=";"><c><d/></c></b>)", false },
        { "a comment inside a tag", "<a <!-- /> -->><b><c/></b></a>", false },
        { "a space between '<' and the name", "<a>< b><c><d/></c></b></a>", false },
        { "left open at the end", "<a><b>", false },
        { "an unclosed comment", "<a><!-- </a>", false },
        { "a plain reference", R"(<a>&amp;&#60;<b x="&quot;"><c/></b></a>)", true },
        { "what follows the root is never read", "<a/><b><c><d><e>", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (state_codec::nestingWithin (c.text, 3), c.within) << c.what;
}

// Writes the fixture; run once by hand with --gtest_also_run_disabled_tests when the fixture must be made anew
// (never for a format change: old fixtures stay).
TEST (Compatibility, DISABLED_WriteFixture)
{
    TarmenoProcessor p;
    for (const auto& [id, value] : fixtureValues)
        setParameter (p, id.c_str(), value);
    juce::MemoryBlock block;
    p.getStateInformation (block);
    ASSERT_TRUE (fixture().replaceWithData (block.getData(), block.getSize()));
}
