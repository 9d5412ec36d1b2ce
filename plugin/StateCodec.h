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
/** The largest block read, in bytes. The writer's blocks are about 300 bytes (six PARAM elements); the bound
    leaves room for far more parameters while keeping every later step short. */
constexpr int maxBlockBytes = 64 * 1024;
/** The deepest element nesting read: the writer's is 2 (the root and its PARAM elements). The framework's XML
    reader and the value tree recurse once per level, so the bound also bounds the stack they take. */
constexpr int maxDepth = 16;

/** The block the framework writes for `state`: the header, the tree's XML text and a terminating zero byte.
    Writes nothing when the tree is invalid. */
void write (const juce::ValueTree& state, juce::MemoryBlock& block);

/** The XML element of a state block, or null when the block is rejected. A block is rejected whole when:
      - the data pointer is null, or the block holds no byte past the header (size <= 8);
      - the block is larger than maxBlockBytes;
      - its first four bytes are not the magic;
      - the stored text length is zero or negative (taken as a signed 32-bit integer);
      - its text (up to the stored length, the block's end or the first zero byte) is not well-formed UTF-8:
        a stray continuation byte, an overlong or out-of-range lead byte, a sequence cut off by the end;
      - its text holds a document type or an entity declaration ("<!DOCTYPE", "<!ENTITY", in any case);
      - a processing instruction ("<?") is never closed by "?>";
      - elements nest deeper than maxDepth, or the markup is of a kind whose nesting the check cannot follow
        the way the XML reader will (see nestingWithin);
      - what is left is not one well-formed XML element.
    The size and the nesting are checked before any XML is parsed, each in one pass over the bytes.
    A stored length beyond the block is cut at the block's end. Processing instructions are taken out before the
    text is parsed, and text between elements is dropped from the result. */
std::unique_ptr<juce::XmlElement> parse (const void* data, int sizeInBytes);

/** True if the elements of `text` (UTF-8, up to its zero byte) nest no deeper than `limit` levels, read the way
    the framework's XML reader reads them: comments, CDATA sections, processing instructions and quoted attribute
    values hide their '<' and '>', "/>" closes the element it ends, "</...>" closes one level. Markup where that
    reader would take another path than this count (a '<' inside a tag, a '<' not followed by a name, '/', "!--",
    "![CDATA[" or '?', an '&' not followed by a plain reference and ';', anything left open at the end) gives
    false: none of it is well-formed XML, and a count that could come out lower than the reader's depth would be
    no bound at all. One pass, no allocation. */
bool nestingWithin (const char* text, int limit) noexcept;

/** The tree to restore from a parsed block, in the parameter tree's own form, or an invalid tree when the
    block's tag differs from the tree's type (compared without regard to letter case). The result holds one PARAM
    per parameter, in the tree's order, each with the value the parameter takes from the block: clamped to its
    range and put on its steps. A missing PARAM, a missing value or one that is not a finite number gives the
    parameter its default, so a block restores to the same settings whatever the parameters held before; unknown
    elements, repeated attributes and repeated PARAMs are left out, so the next save restores to itself. */
juce::ValueTree rebuild (const juce::XmlElement& stored, juce::AudioProcessorValueTreeState& parameters);
}   // namespace state_codec
