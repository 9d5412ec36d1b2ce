#include "plugin/StateCodec.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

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

/** Just past the first `close` at or after `p`, or null when the text ends first. */
const char* skipPast (const char* p, const char* close) noexcept
{
    const char* found = std::strstr (p, close);
    return found != nullptr ? found + std::strlen (close) : nullptr;
}

/** The characters the XML reader takes into a name, as bytes: any byte of a multi-byte character counts, which
    can only make the count below take more for a name than the reader does. */
bool isNameByte (char c) noexcept
{
    const auto b = (unsigned char) c;
    return b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
           b == '-' || b == ':' || b == '.';
}

bool isSpace (char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/** Just past a reference that starts at the '&' at `p` ("&amp;", "&#60;", "&name;"), or null when no ';' ends it
    first: the reader would then take everything up to the next ';' anywhere, markup included. */
const char* skipReference (const char* p) noexcept
{
    ++p;
    while (isNameByte (*p) || *p == '#')
        ++p;
    return *p == ';' ? p + 1 : nullptr;
}

/** Just past the tag whose name starts at `p` (after its '<'): its attributes, then "/>" or '>'. Null for
    anything else, or a tag the text ends in. `selfClosing` says which end it had. */
const char* skipTag (const char* p, bool& selfClosing) noexcept
{
    while (isNameByte (*p))
        ++p;
    for (;;)
    {
        while (isSpace (*p))
            ++p;
        if (p[0] == '/' && p[1] == '>')
        {
            selfClosing = true;
            return p + 2;
        }
        if (*p == '>')
        {
            selfClosing = false;
            return p + 1;
        }
        if (! isNameByte (*p))
            return nullptr;
        while (isNameByte (*p))
            ++p;
        while (isSpace (*p))
            ++p;
        if (*p++ != '=')
            return nullptr;
        while (isSpace (*p))
            ++p;
        const char quote = *p++;
        if (quote != '"' && quote != '\'')
            return nullptr;
        while (*p != quote)
        {
            if (*p == 0 || *p == '<')
                return nullptr;
            p = *p == '&' ? skipReference (p) : p + 1;
            if (p == nullptr)
                return nullptr;
        }
        ++p;
    }
}

void dropTextElements (juce::XmlElement& element)
{
    element.deleteAllTextElements();
    for (auto* child : element.getChildIterator())
        dropTextElements (*child);
}

/** The text with every processing instruction ("<?...?>") taken out, in one pass; nothing when one is never
    closed. */
std::optional<std::string> withoutProcessingInstructions (const std::string& text)
{
    std::string kept;
    kept.reserve (text.size());
    for (size_t p = 0;;)
    {
        const auto start = text.find ("<?", p);
        kept.append (text, p, start == std::string::npos ? std::string::npos : start - p);
        if (start == std::string::npos)
            return kept;
        const auto end = text.find ("?>", start + 2);
        if (end == std::string::npos)
            return std::nullopt;
        p = end + 2;
    }
}

/** The number a stored value's text starts with, read as the framework's reader reads it (leading spaces and a
    '+' skipped, anything after the number ignored, no number at all is 0), except that a value too large or too
    small for a double gives NaN: the framework's reader sums the exponent's digits in an int, which overflows
    (undefined behaviour) on an exponent of ten digits or more. Independent of the locale. */
double storedNumber (const juce::String& text)
{
    const auto utf8 = text.trimStart().toStdString();
    const char* first = utf8.data();
    const char* last = first + utf8.size();
    if (first != last && *first == '+' && (last - first < 2 || first[1] != '-'))
        ++first;
    double value = 0.0;
    const auto [end, error] = std::from_chars (first, last, value);
    juce::ignoreUnused (end);
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<double>::quiet_NaN();
    return error == std::errc() ? value : 0.0;
}

/** True if the text holds a document type or an entity declaration, in any letter case. */
bool declaresEntities (std::string text)
{
    for (auto& c : text)
        c = (char) std::tolower ((unsigned char) c);
    return text.find ("<!doctype") != std::string::npos || text.find ("<!entity") != std::string::npos;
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
// ever; a document type can define entities that expand without bound; it recurses once per level of nesting,
// so a deep enough block overflows the stack (and the value tree built from it takes time that grows with the
// square of the depth). The processor writes none of these, so a block with a DTD, bad UTF-8 or more than a few
// levels is ignored whole, size and depth are bounded before anything is parsed, and processing instructions
// (which carry nothing the state needs) are taken out first.
std::unique_ptr<juce::XmlElement> parse (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= headerBytes || sizeInBytes > maxBlockBytes)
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

    // Up to the first zero byte, as the reader would take it; everything up to the parse works on these bytes.
    const auto* textStart = bytes + headerBytes;
    const auto* zero = static_cast<const char*> (std::memchr (textStart, 0, (size_t) textBytes));
    const std::string text (textStart, zero != nullptr ? zero : textStart + textBytes);
    if (declaresEntities (text))
        return {};
    const auto plain = withoutProcessingInstructions (text);
    if (! plain.has_value() || ! nestingWithin (plain->c_str(), maxDepth))
        return {};
    auto xml = juce::parseXML (juce::String::fromUTF8 (plain->data(), (int) plain->size()));
    // Text between elements means nothing in a state, and a value tree has no place for it.
    if (xml != nullptr)
        dropTextElements (*xml);
    return xml;
}

bool nestingWithin (const char* text, int limit) noexcept
{
    int depth = 0;
    const char* p = text;
    while (p != nullptr && *p != 0)
    {
        if (*p == '&')
        {
            p = skipReference (p);
            continue;
        }
        if (*p != '<')
        {
            ++p;
            continue;
        }
        if (std::strncmp (p, "<!--", 4) == 0)
            p = skipPast (p + 4, "-->");
        else if (std::strncmp (p, "<![CDATA[", 9) == 0)
            p = skipPast (p + 9, "]]>");
        else if (p[1] == '?')
            p = skipPast (p + 2, "?>");
        else if (p[1] == '/')
        {
            if (depth == 0)
                return false;
            p = skipPast (p + 2, ">");
            // The reader reads one element; whatever follows it is never parsed.
            if (--depth == 0)
                return p != nullptr;
        }
        else if (isNameByte (p[1]))
        {
            if (++depth > limit)
                return false;
            bool selfClosing = false;
            p = skipTag (p + 1, selfClosing);
            if (selfClosing && --depth == 0)
                return true;
        }
        else
            return false;
    }
    // Left open at the end, or no element at all: the reader would make no document of it either.
    return false;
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
            const auto v = storedNumber (child.getProperty ("value").toString());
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
