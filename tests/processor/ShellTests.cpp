// The processor as a host sees it: identity, parameters, buses and the saved state.
#include "ProcessorFixture.h"

using namespace testing_support;

namespace
{
// Each call fills a new block, so two saves can be compared byte for byte.
juce::MemoryBlock saveState (TarmenoProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// Reads the raw values in the order of parameters::all, so two snapshots compare element by
// element, and exactly.
std::vector<float> values (TarmenoProcessor& p)
{
    std::vector<float> v;
    for (const auto* spec : parameters::all)
        v.push_back (p.apvts.getRawParameterValue (spec->id)->load());
    return v;
}

// The text has to be well-formed XML, because it is parsed before it is wrapped and the parsed
// result is dereferenced. Blocks the parser should not see first are built by hand in
// RestoreAvoidsTheXmlReadersTraps.
juce::MemoryBlock wrapXml (const juce::String& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xml), block);
    return block;
}
}   // namespace

// VST3 hosts bypass with the parameter a plug-in names, or the wrapper adds a second "Bypass" whose switch skips
// processBlock and is saved outside the state; LV2's wrapper would overwrite a named one at every block from
// its host's "enabled" port. So "bypass" is named in the VST3 build only.
TEST (Shell, HostsBypassWithOurOwnParameterInVst3Only)
{
    using W = juce::AudioProcessor::WrapperType;
    const struct
    {
        W wrapper;
        const char* named;
    } cases[] = { { W::wrapperType_VST3, "bypass" },
                  { W::wrapperType_LV2, nullptr },
                  { W::wrapperType_Standalone, nullptr },
                  { W::wrapperType_Undefined, nullptr } };
    for (const auto& c : cases)
    {
        // A processor takes its wrapper type while it is being constructed, so the type is set
        // just before. It is put back to undefined right after, so that processors made later in
        // this test program do not inherit it.
        juce::AudioProcessor::setTypeOfNextNewPlugin (c.wrapper);
        TarmenoProcessor p;
        juce::AudioProcessor::setTypeOfNextNewPlugin (W::wrapperType_Undefined);
        // The base class has no parameter ID, hence the cast. A null result from
        // getBypassParameter stays null through it.
        auto* named = dynamic_cast<juce::RangedAudioParameter*> (p.getBypassParameter());
        if (c.named == nullptr)
            EXPECT_EQ (named, nullptr) << juce::AudioProcessor::getWrapperTypeDescription (c.wrapper);
        else
        {
            ASSERT_NE (named, nullptr);
            EXPECT_EQ (named->getParameterID(), c.named);
            // Comparing pointers proves the host gets the very parameter the tree holds and not a
            // second one with the same ID.
            EXPECT_EQ (named, p.apvts.getParameter (c.named));
        }
    }
}

TEST (Shell, FreshInstanceReportsItsIdentityAndParameters)
{
    TarmenoProcessor p;
    EXPECT_EQ (p.getName(), "ZEM Tarmeno");
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_TRUE (p.hasEditor());
    // No wrapper type is set for this instance, so it falls under the undefined case of the test
    // above.
    EXPECT_EQ (p.getBypassParameter(), nullptr);
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getMainBusNumInputChannels(), 2);

    struct Row
    {
        const char* id;
        const char* name;
        float start, end, interval, def;
        const char* label;
    };
    // Rows follow the host's parameter index, since the loop pairs row i with params[i]. A
    // parameter that is added or moved must be added or moved here too.
    const Row table[] = {
        { "bypass", "Bypass", 0, 1, 1, 0, "" },       { "target", "Target", -36, -8, 0.1f, -18, "LUFS" },
        { "tol", "Tolerance", 0, 8, 0.1f, 3, "dB" },  { "range", "Range", 0, 12, 0.1f, 3, "dB" },
        { "speed", "Speed", 30, 1000, 1, 250, "ms" }, { "auto", "Auto Target", 0, 1, 1, 1, "" },
    };
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 6);
    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE (table[i].id);
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->getParameterID(), table[i].id);
        EXPECT_EQ (ranged->getVersionHint(), 1);
        EXPECT_EQ (ranged->getName (100), table[i].name);
        EXPECT_EQ (ranged->getLabel(), table[i].label);
        EXPECT_TRUE (ranged->isAutomatable());
        EXPECT_FALSE (ranged->isMetaParameter());
        EXPECT_FLOAT_EQ (ranged->getNormalisableRange().start, table[i].start);
        EXPECT_FLOAT_EQ (ranged->getNormalisableRange().end, table[i].end);
        EXPECT_FLOAT_EQ (ranged->getNormalisableRange().interval, table[i].interval);
        // The default is checked twice: as the normalised default turned back into real units, and
        // as the raw value the tree holds before anything is set.
        EXPECT_FLOAT_EQ (ranged->convertFrom0to1 (ranged->getDefaultValue()), table[i].def);
        EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (table[i].id)->load(), table[i].def);
    }
    // Bypass at its default of 0 reads "Active", and the automatic target at its default of 1
    // reads "On".
    EXPECT_EQ (params[0]->getCurrentValueAsText(), "Active");
    EXPECT_EQ (params[5]->getCurrentValueAsText(), "On");

    // Latency is read after preparing, at a rate and block size other than the fixture's usual
    // ones.
    p.prepareToPlay (44100.0, 256);
    EXPECT_EQ (p.getLatencySamples(), 0);
}

TEST (Shell, FreshInstanceHoldsAndSavesExactlyItsDefaults)
{
    // The audio thread reads the raw values: a default one step off (249.99998 ms for the skewed speed) would be
    // leveled with and saved, and the first save would differ from every later one.
    TarmenoProcessor p;
    const std::pair<const char*, float> defaults[] = { { "bypass", 0.0f }, { "target", -18.0f }, { "tol", 3.0f },
                                                       { "range", 3.0f },  { "speed", 250.0f },  { "auto", 1.0f } };
    for (const auto& [id, def] : defaults)
    {
        SCOPED_TRACE (id);
        auto* param = p.apvts.getParameter (id);
        // EXPECT_EQ is deliberate here: EXPECT_FLOAT_EQ accepts neighbouring floats and would let
        // 249.99998 pass as 250.
        EXPECT_EQ (p.apvts.getRawParameterValue (id)->load(), def);
        // The normalised value is checked as well, as 250 has to survive the way into the skewed
        // range and back.
        EXPECT_EQ (param->convertFrom0to1 (param->getValue()), def);
    }

    const auto first = saveState (p);
    const auto second = saveState (p);
    // On failure the XML of both saves is printed; adding 8 skips the four magic bytes and the
    // four-byte length.
    EXPECT_TRUE (first == second) << juce::String::fromUTF8 ((const char*) first.getData() + 8) << "\n"
                                  << juce::String::fromUTF8 ((const char*) second.getData() + 8);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (first.getData(), (int) first.getSize());
    ASSERT_NE (xml, nullptr);
    // The text in the file must read back as exactly the default, so a value written with a
    // rounding tail fails.
    for (const auto& [id, def] : defaults)
        EXPECT_EQ (xml->getChildByAttribute ("id", id)->getDoubleAttribute ("value"), (double) def) << id;
}

// On an even scale from 30 to 1000 halfway would be 515 ms. The skew gives the short times more of
// the travel, and the 1 ms step leaves a whole number.
TEST (Shell, SpeedIsSkewedSoHalfwayIs201Milliseconds)
{
    TarmenoProcessor p;
    auto* speed = p.apvts.getParameter (parameters::speed.id);
    speed->setValueNotifyingHost (0.5f);
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::speed.id)->load(), 201.0f);
}

TEST (Shell, HostValueIsWhatTheTreeHoldsAfterAHostSetsAValue)
{
    // Whoever drives the engine without the tree (the file tool, the engine's tests) levels with hostValue(): it
    // must give the raw value the audio thread reads here, bit for bit, for any value a host or a user sends.
    TarmenoProcessor p;
    juce::Random random (22);
    for (const auto* spec : parameters::all)
    {
        SCOPED_TRACE (spec->id);
        const float span = spec->max - spec->min;
        // Besides the default and both ends, these try values outside the range and just beside a
        // half step. For the target, -36 + 0.049 should snap back to -36, while -8 - 0.051 should
        // go to -8.1.
        std::vector<float> values {
            spec->defaultValue, spec->min,          spec->max,          spec->min - 1.0f,
            spec->max + 5.0f,   spec->min + 0.049f, spec->max - 0.051f, spec->min + span / 3.0f
        };
        // The generator has a fixed seed, so a failing value comes up again on the next run.
        for (int i = 0; i < 200; ++i)
            values.push_back (spec->min + span * random.nextFloat());
        for (const float value : values)
        {
            // One processor takes all values in turn, so the result must not depend on the value
            // held before.
            setParameter (p, spec->id, value);
            const float held = p.apvts.getRawParameterValue (spec->id)->load();
            const float expected = parameters::hostValue (*spec, value);
            // The bytes are compared because == treats -0 and +0 as equal.
            EXPECT_EQ (std::memcmp (&held, &expected, sizeof held), 0)
                << "set " << value << ": the tree holds " << held << ", hostValue gives " << expected;
        }
    }
}

TEST (Shell, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    using Set = juce::AudioChannelSet;
    struct Row
    {
        Set in, out;
        bool ok;
    };
    // Equal input and output is not enough: 5.1, quadraphonic and disabled pairs match as well and
    // must still be refused.
    const Row table[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
        { Set::disabled(), Set::disabled(), false },
        { Set::stereo(), Set::disabled(), false },
    };
    TarmenoProcessor p;
    for (const auto& row : table)
    {
        // The layout carries one bus per direction, as the processor does. The check only asks and
        // does not apply the layout, so one processor serves all rows.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (row.in);
        layout.outputBuses.add (row.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), row.ok)
            << row.in.getDescription() << " -> " << row.out.getDescription();
    }
}

// Each parameter is moved off its default, so a restore that merely resets to defaults cannot
// pass.
TEST (Shell, StateRoundTripsAndHasTheWrappedXmlFormat)
{
    TarmenoProcessor p;
    setParameter (p, parameters::bypass.id, 1.0f);
    setParameter (p, parameters::target.id, -23.4f);
    setParameter (p, parameters::tol.id, 1.5f);
    setParameter (p, parameters::range.id, 9.0f);
    setParameter (p, parameters::speed.id, 600.0f);
    setParameter (p, parameters::autoTarget.id, 0.0f);
    const auto saved = saveState (p);
    const auto expected = values (p);

    // The block is four magic bytes, a four-byte length, the text and a closing zero, which makes
    // 9 bytes around the text. This guard must come first because the checks below read at fixed
    // offsets.
    ASSERT_GT (saved.getSize(), 9u);
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) saved.getData(), 4), "VC2!");
    // The length is stored low byte first and leaves out the closing zero: a text of 300 bytes
    // gives a block of 309 and a stored 300.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (saved.getData(), 4)), saved.getSize() - 9);
    EXPECT_EQ (((const char*) saved.getData())[saved.getSize() - 1], 0);
    const auto xml = juce::String::fromUTF8 ((const char*) saved.getData() + 8);
    EXPECT_FALSE (xml.containsChar ('\n'));
    const auto parsed = juce::parseXML (xml);
    ASSERT_NE (parsed, nullptr);
    EXPECT_EQ (parsed->getTagName(), "ZEMTarmeno");
    EXPECT_EQ (parsed->getNumChildElements(), 6);
    EXPECT_FLOAT_EQ ((float) parsed->getChildByAttribute ("id", parameters::target.id)->getDoubleAttribute ("value"),
                     -23.4f);

    // 0.3 is a normalised position and gives, for example, a range near 3.6 dB instead of the
    // saved 9. The assertion below makes sure there is something to restore; without it the test
    // could pass with a restore that does nothing.
    for (const auto* spec : parameters::all)
        p.apvts.getParameter (spec->id)->setValueNotifyingHost (0.3f);
    ASSERT_NE (values (p), expected);
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (values (p), expected);
    const auto again = saveState (p);   // byte-identical after save, restore, save
    // The texts are compared first so that a failure shows readable XML. The comparison after it
    // also covers the header and the closing zero.
    EXPECT_EQ (juce::String::fromUTF8 ((const char*) again.getData() + 8),
               juce::String::fromUTF8 ((const char*) saved.getData() + 8));
    EXPECT_TRUE (again == saved);
}

TEST (Shell, RestoreAcceptsTheRootTagInAnyLetterCase)
{
    TarmenoProcessor p;
    // The temporary block lives until the end of this statement, so its data stays valid during
    // the call. The 3 expected below is the default tolerance.
    p.setStateInformation (wrapXml (R"(<zemtarmeno><PARAM id="tol" value="6.5"/></zemtarmeno>)").getData(), 60);
    // the size above is smaller than the block: the text is cut, so nothing changes
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::tol.id)->load(), 3.0f);

    // Held in a variable so that the pointer and the full size come from the same block.
    const auto block = wrapXml (R"(<zemtarmeno><PARAM id="tol" value="6.5"/></zemtarmeno>)");
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::tol.id)->load(), 6.5f);
    EXPECT_EQ (p.apvts.state.getType().toString(), "ZEMTarmeno");   // later saves keep the proper tag
}

// All rows go to the same processor, and after each one every parameter must still have its
// earlier value.
TEST (Shell, RejectedBlocksChangeNothing)
{
    TarmenoProcessor p;
    // 7 differs from the default of 3 and from the 1 in the foreign block, so both a reset and a
    // wrongly accepted block would show.
    setParameter (p, parameters::range.id, 7.0f);
    const auto before = values (p);
    // A valid block to start from: the spoiled copies below each differ from it in one place, so
    // the rejection can only come from that place.
    const auto good = saveState (p);

    juce::Random random (1234);
    juce::MemoryBlock randomBytes (500);
    random.fillBitsRandomly (randomBytes.getData(), randomBytes.getSize());
    juce::MemoryBlock wrongMagic (good);
    ((char*) wrongMagic.getData())[0] = 'X';
    // Bytes 4 to 7 hold the text length; the text itself stays intact behind a length of zero.
    juce::MemoryBlock zeroCount (good);
    std::memset (juce::addBytesToPointer (zeroCount.getData(), 4), 0, 4);

    struct Row
    {
        const char* what;
        juce::MemoryBlock block;
    };
    // The first row ends right after the header. The foreign block is well formed and differs in
    // its root tag. The last one is 4 magic bytes, a length of 5, 7 letters and the literal's own
    // zero, 16 bytes in all.
    const Row table[] = {
        { "8 bytes", juce::MemoryBlock (good.getData(), 8) },
        { "wrong magic", wrongMagic },
        { "random bytes", randomBytes },
        { "zero count", zeroCount },
        { "other root tag", wrapXml (R"(<OtherPlugin><PARAM id="range" value="1"/></OtherPlugin>)") },
        { "not XML", juce::MemoryBlock ("VC2!\x05\0\0\0garbage", 16) },
    };
    for (const auto& row : table)
    {
        p.setStateInformation (row.block.getData(), (int) row.block.getSize());
        EXPECT_EQ (values (p), before) << row.what;
    }
    // A null pointer with size zero must be turned away before anything is read from it.
    p.setStateInformation (nullptr, 0);
    EXPECT_EQ (values (p), before);
}

TEST (Shell, RestoreAvoidsTheXmlReadersTraps)
{
    // Builds the block by hand, since wrapXml would parse the text first and these texts must
    // reach setStateInformation unaltered.
    auto raw = [] (const juce::String& text)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        // writeInt puts the low byte first, so the bytes come out as 0x56, 0x43, 0x32, 0x21, which
        // spell the "VC2!" that the format test reads.
        out.writeInt (0x21324356);
        // The length written here counts the closing zero as well.
        out.writeInt ((int) text.getNumBytesAsUTF8() + 1);
        out << text;
        out.writeByte (0);
        return block;
    };
    TarmenoProcessor p;

    // A processing instruction between children, followed by text, used to make the reader loop for ever.
    const auto looping =
        raw (R"(<ZEMTarmeno><PARAM id="tol" value="5"/><?pi x?>text<PARAM id="range" value="6"/></ZEMTarmeno>)");
    p.setStateInformation (looping.getData(), (int) looping.getSize());
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::tol.id)->load(),
                     5.0f);   // instructions carry nothing: the rest loads
    // The range stands after both the instruction and the loose text, so 6 proves that reading
    // went on past them.
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::range.id)->load(), 6.0f);

    // Entities from a document type could expand without bound: such a block is ignored.
    const auto entities =
        raw (R"(<!DOCTYPE ZEMTarmeno [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>)"
             R"(<ZEMTarmeno><PARAM id="tol" value="1"/><PARAM id="speed" value="&b;"/></ZEMTarmeno>)");
    // Here b stands for six times ten letters, and further levels would multiply that again. The
    // tolerance stays at the 5 loaded before; a 1 would mean the block was read.
    p.setStateInformation (entities.getData(), (int) entities.getSize());
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::tol.id)->load(), 5.0f);

    // The instruction has no end, so the whole block is refused, including the tolerance of 2 that
    // stands before it.
    const auto unterminated = raw (R"(<ZEMTarmeno><PARAM id="tol" value="2"/><?pi never closed</ZEMTarmeno>)");
    p.setStateInformation (unterminated.getData(), (int) unterminated.getSize());
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::tol.id)->load(), 5.0f);
}

TEST (Shell, RestoredValuesAreFiniteClampedOrTheDefault)
{
    // A value that is missing or not finite gives the parameter its default, not what it held before.
    TarmenoProcessor p;
    // These four start away from their defaults, so a default found after the restore cannot be a
    // leftover.
    setParameter (p, parameters::target.id, -25.0f);
    setParameter (p, parameters::tol.id, 6.0f);
    setParameter (p, parameters::range.id, 7.0f);
    setParameter (p, parameters::speed.id, 500.0f);
    // The speed is left out on purpose, the target and tolerance are not finite, and the range
    // lies above its maximum of 12.
    const auto block = wrapXml (R"(<ZEMTarmeno>
        <PARAM id="bypass" value="0"/> <PARAM id="target" value="nan"/> <PARAM id="tol" value="inf"/>
        <PARAM id="range" value="99"/> <PARAM id="auto" value="0"/></ZEMTarmeno>)");
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::target.id)->load(), -18.0f);   // not finite: the default
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::tol.id)->load(), 3.0f);
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::range.id)->load(), 12.0f);    // clamped to the range
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::speed.id)->load(), 250.0f);   // missing: the default
    // A valid value is taken as it is: 0 replaces the default of 1.
    EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (parameters::autoTarget.id)->load(), 0.0f);
}

TEST (Shell, AccessorsFormatTheMeterForTheEditor)
{
    auto p = makeProcessor();
    struct Row
    {
        float gain;
        const char* text;
    };
    for (const auto& row :
         { Row { 2.5f, "+2.5 dB" }, Row { 0.0f, "+0.0 dB" }, Row { -3.0f, "-3.0 dB" }, Row { -0.04f, "-0.0 dB" } })
    {
        // The meter value is written directly, so the formatting is tested without running audio.
        // Zero gets a plus sign, and -0.04 keeps its minus although it rounds to 0.0.
        p->meterGainDb = row.gain;
        EXPECT_EQ (p->meterGainText(), row.text);
        EXPECT_EQ (p->meterGain(), row.gain);
    }

    // The meter's scale does not shrink below 1 dB: a range of 0.5 gives 1, while 6 is used as it
    // is.
    setParameter (*p, parameters::range.id, 0.5f);
    EXPECT_EQ (p->meterGainRange(), 1.0f);
    setParameter (*p, parameters::range.id, 6.0f);
    EXPECT_EQ (p->meterGainRange(), 6.0f);

    // The automatic target appears in the label with one decimal, so -19.43 reads -19.4. With the
    // manual target the label carries no number.
    p->meterTarget = -19.43f;
    EXPECT_FALSE (p->targetIsManual());
    EXPECT_EQ (p->targetLabel(), "Target (auto) -19.4");
    setParameter (*p, parameters::autoTarget.id, 0.0f);
    EXPECT_TRUE (p->targetIsManual());
    EXPECT_EQ (p->targetLabel(), "Target");
}

TEST (Shell, ThirdChannelIsNeitherMeasuredNorKept)
{
    auto p = makeProcessor ({ { parameters::autoTarget.id, 0.0f } });
    // The processor is set up for stereo but gets a buffer with three channels. The first two are
    // silent, so any measured level could only come from the third.
    juce::AudioBuffer<float> buffer (3, 4800);
    buffer.clear();
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (2, i, 0.9f);
    juce::MidiBuffer midi;
    p->processBlock (buffer, midi);
    // This is the loudness of an average of exactly zero: the floor of 1e-12 gives -120, and the
    // offset of -0.691 is added.
    EXPECT_NEAR (toLufs (Probe::fast (*p)), -120.691f, 1e-3f);
    EXPECT_EQ (buffer.getMagnitude (2, 0, buffer.getNumSamples()), 0.0f);
}
