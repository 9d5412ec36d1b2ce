#include "plugin/StateCodec.h"

#include <cmath>

namespace state_codec
{
namespace
{
/** True if the text up to `size` bytes or its first zero byte is well-formed UTF-8: every lead byte followed by
    as many continuation bytes (10xxxxxx) as it announces, none cut off by the end. */
bool isWellFormedUtf8 (const char* text, int size) noexcept
{
    for (int i = 0; i < size && text[i] != 0;)
    {
        const auto lead = (unsigned char) text[i];
        const int extra = lead < 0x80                    ? 0
                          : lead >= 0xc2 && lead < 0xe0  ? 1
                          : lead >= 0xe0 && lead < 0xf0  ? 2
                          : lead >= 0xf0 && lead <= 0xf4 ? 3
                                                         : -1;
        if (extra < 0 || i + extra >= size)
            return false;
        for (int k = 1; k <= extra; ++k)
            if (((unsigned char) text[i + k] & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

void dropTextElements (juce::XmlElement& element)
{
    element.deleteAllTextElements();
    for (auto* child : element.getChildIterator())
        dropTextElements (*child);
}
}   // namespace

void write (const juce::ValueTree& state, juce::MemoryBlock& block)
{
    if (! state.isValid())
        return;
    if (const auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary (*xml, block);
}

// The framework's own reader has known traps, avoided here. Text that is not well-formed UTF-8 can make it run
// past its end; a processing instruction between an element's children followed by text makes it loop for
// ever; a document type can define entities that expand without bound. The processor writes none of these, so
// a block with a DTD or bad UTF-8 is ignored whole, and processing instructions (which carry nothing the state
// needs) are taken out before the text is parsed.
std::unique_ptr<juce::XmlElement> parse (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= headerBytes)
        return {};
    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != magic)
        return {};
    const auto stored = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (stored <= 0)
        return {};
    const int textBytes = std::min (stored, sizeInBytes - headerBytes);
    if (! isWellFormedUtf8 (bytes + headerBytes, textBytes))
        return {};

    auto text = juce::String::fromUTF8 (bytes + headerBytes, textBytes);
    if (text.containsIgnoreCase ("<!DOCTYPE") || text.containsIgnoreCase ("<!ENTITY"))
        return {};
    for (int start = text.indexOf ("<?"); start >= 0; start = text.indexOf (start, "<?"))
    {
        const int end = text.indexOf (start + 2, "?>");
        if (end < 0)
            return {};
        text = text.replaceSection (start, end + 2 - start, {});
    }
    auto xml = juce::parseXML (text);
    // Text between elements means nothing in a state, and a value tree has no place for it.
    if (xml != nullptr)
        dropTextElements (*xml);
    return xml;
}

juce::ValueTree rebuild (const juce::XmlElement& stored, juce::AudioProcessorValueTreeState& parameters)
{
    if (! stored.getTagName().equalsIgnoreCase (parameters.state.getType().toString()))
        return {};

    const auto storedTree = juce::ValueTree::fromXml (stored);
    juce::ValueTree restored (parameters.state.getType());
    for (const auto& own : parameters.copyState())
    {
        const auto id = own.getProperty ("id").toString();
        auto* ranged = parameters.getParameter (id);
        if (ranged == nullptr)
            continue;
        float value = ranged->convertFrom0to1 (ranged->getDefaultValue());
        const auto child = storedTree.getChildWithProperty ("id", id);
        if (child.isValid() && child.hasProperty ("value"))
        {
            const auto v = (double) child.getProperty ("value");
            if (std::isfinite (v))
            {
                const auto& range = ranged->getNormalisableRange();
                value = ranged->convertFrom0to1 (
                    ranged->convertTo0to1 ((float) juce::jlimit ((double) range.start, (double) range.end, v)));
            }
        }
        juce::ValueTree element ("PARAM");
        element.setProperty ("id", id, nullptr);
        element.setProperty ("value", value, nullptr);
        restored.appendChild (element, nullptr);
    }
    return restored;
}
}   // namespace state_codec
