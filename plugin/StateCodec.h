#pragma once

// The processor's saved state: the framework's binary wrapper around the parameter tree's XML, read back with
// every check a block from an unknown host or an older build needs. Free functions, no processor: the message
// thread calls them from getStateInformation and setStateInformation.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace state_codec
{
/** The wrapper's first four bytes, "VC2!" read as a little-endian integer. */
constexpr juce::uint32 magic = 0x21324356;
/** Bytes before the text: the magic, then the text's length in bytes as a little-endian 32-bit integer. */
constexpr int headerBytes = 8;

/** The block the framework writes for `state`: the header, the tree's XML text and a terminating zero byte.
    Writes nothing when the tree is invalid. */
void write (const juce::ValueTree& state, juce::MemoryBlock& block);

/** The XML element of a state block, or null when the block is rejected. A block is rejected whole when:
      - the data pointer is null, or the block holds no byte past the header (size <= 8);
      - its first four bytes are not the magic;
      - the stored text length is zero or negative (taken as a signed 32-bit integer);
      - its text (up to the stored length, the block's end or the first zero byte) is not well-formed UTF-8:
        a stray continuation byte, an overlong or out-of-range lead byte, a sequence cut off by the end;
      - its text holds a document type or an entity declaration ("<!DOCTYPE", "<!ENTITY", in any case);
      - a processing instruction ("<?") is never closed by "?>";
      - what is left is not one well-formed XML element.
    A stored length beyond the block is cut at the block's end. Processing instructions are taken out before the
    text is parsed, and text between elements is dropped from the result. */
std::unique_ptr<juce::XmlElement> parse (const void* data, int sizeInBytes);

/** The tree to restore from a parsed block, in the parameter tree's own form, or an invalid tree when the
    block's tag differs from the tree's type (compared without regard to letter case). The result holds one PARAM
    per parameter, in the tree's order, each with the value the parameter takes from the block: clamped to its
    range and put on its steps. A missing PARAM, a missing value or one that is not a finite number gives the
    parameter its default, so a block restores to the same settings whatever the parameters held before; unknown
    elements, repeated attributes and repeated PARAMs are left out, so the next save restores to itself. */
juce::ValueTree rebuild (const juce::XmlElement& stored, juce::AudioProcessorValueTreeState& parameters);
}   // namespace state_codec
