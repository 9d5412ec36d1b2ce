// libFuzzer target for setStateInformation. Whatever the bytes, every parameter must afterwards hold either
// its value from before or a finite value inside its range, nothing may crash or hang, a block that is taken
// gives the same settings whatever the instance held before, and the state then saved must restore to itself
// byte for byte (save, restore, save).
#include "plugin/Processor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
struct Fixture
{
    juce::ScopedJuceInitialiser_GUI framework;
    TarmenoProcessor processor, other;
};

[[noreturn]] void broken (const char* what, const juce::String& detail = {})
{
    std::fprintf (stderr, "state fuzzer: %s %s\n", what, detail.toRawUTF8());
    std::abort();   // libFuzzer keeps the input as a crash artifact
}

juce::String textOf (const juce::MemoryBlock& block)
{
    return block.getSize() > 9 ? juce::String::fromUTF8 ((const char*) block.getData() + 8, (int) block.getSize() - 9)
                               : juce::String();
}

std::vector<float> values (TarmenoProcessor& p)
{
    std::vector<float> v;
    for (auto* param : p.getParameters())
        v.push_back (dynamic_cast<juce::RangedAudioParameter&> (*param).convertFrom0to1 (param->getValue()));
    return v;
}
}   // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static auto* fixture = new Fixture();   // lives for the whole run; libFuzzer exits without tearing down
    auto& p = fixture->processor;

    // Start each input from values that differ from the defaults, chosen by the input's first byte.
    const float start = size > 0 ? (float) data[0] / 255.0f : 0.5f;
    for (auto* param : p.getParameters())
        param->setValueNotifyingHost (start);
    const auto before = values (p);

    // A second instance that held other values before takes the same bytes.
    auto& q = fixture->other;
    for (auto* param : q.getParameters())
        param->setValueNotifyingHost (start < 0.5f ? start + 0.5f : start - 0.5f);
    const auto otherBefore = values (q);

    const int bytes = (int) std::min<size_t> (size, (size_t) std::numeric_limits<int>::max());
    p.setStateInformation (data, bytes);
    q.setStateInformation (data, bytes);

    const auto after = values (p);
    if (after != values (q) && (after != before || values (q) != otherBefore))
        broken ("the settings a block restores depend on what the instance held before");
    const auto& params = p.getParameters();
    for (int i = 0; i < params.size(); ++i)
    {
        auto& ranged = dynamic_cast<juce::RangedAudioParameter&> (*params[i]);
        const auto range = ranged.getNormalisableRange();
        const float raw = p.apvts.getRawParameterValue (ranged.getParameterID())->load();
        const bool unchanged = after[(size_t) i] == before[(size_t) i];
        const bool sound = std::isfinite (raw) && raw >= range.start && raw <= range.end;
        if (! unchanged && ! sound)
            broken ("parameter out of range:", ranged.getParameterID() + " = " + juce::String (raw));
        if (! std::isfinite (raw))
            broken ("parameter not finite:", ranged.getParameterID());
    }

    juce::MemoryBlock saved, again;
    p.getStateInformation (saved);
    p.setStateInformation (saved.getData(), (int) saved.getSize());
    p.getStateInformation (again);
    if (saved != again)
        broken ("a saved state does not round-trip:", textOf (saved) + "\n  saved again: " + textOf (again));
    if (values (p) != after)
        broken ("restoring a saved state changed the values");
    return 0;
}
