// State blocks from the past and from careless hosts: a block saved by version 1.0.0 is kept as a fixture and
// must keep loading to the same values, and a block that lacks a parameter gives that parameter its default,
// so a block always restores to the same settings whatever the instance held before.
#include "plugin/Processor.h"
#include "tests/support/Parameters.h"

#include <gtest/gtest.h>

namespace
{
const char* const ids[] = { "bypass", "target", "tol", "range", "speed", "auto" };

std::map<std::string, float> valuesOf (TarmenoProcessor& p)
{
    std::map<std::string, float> v;
    for (auto* id : ids)
        v[id] = p.apvts.getRawParameterValue (id)->load();
    return v;
}

using support::setParameter;

juce::File fixture()
{
    return juce::File (TARMENO_SOURCE_DIR).getChildFile ("tests/hardening/fixtures/state-v1.bin");
}

/** The values the fixture was saved with: none of them a default. */
const std::map<std::string, float> fixtureValues { { "bypass", 1.0f }, { "target", -23.5f }, { "tol", 2.2f },
                                                   { "range", 7.5f },  { "speed", 420.0f },  { "auto", 0.0f } };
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
    const std::map<std::string, float> moved { { "bypass", 0.0f }, { "target", -30.0f }, { "tol", 6.0f },
                                               { "range", 1.5f },  { "speed", 77.0f },   { "auto", 1.0f } };

    // Each parameter in turn, left out of the block in three ways.
    enum class Lack
    {
        element,
        valueAttribute,
        finiteValue
    };
    for (auto* missing : ids)
        for (auto lack : { Lack::element, Lack::valueAttribute, Lack::finiteValue })
        {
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
    EXPECT_FLOAT_EQ (valuesOf (p).at ("tol"), 8.0f);
    EXPECT_FLOAT_EQ (valuesOf (p).at ("range"), 0.0f);

    // And that save restores to itself byte for byte.
    TarmenoProcessor q;
    q.setStateInformation (saved.getData(), (int) saved.getSize());
    juce::MemoryBlock again;
    q.getStateInformation (again);
    EXPECT_EQ (again, saved);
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
