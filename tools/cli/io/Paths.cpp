/*
 * Translates file names between the system's bytes and the framework's text, and asks the system
 * about paths. textFromBytes() tests each position with validSequence() and either copies the
 * sequence or carries its bytes as private-use characters; bytesOf() undoes this. The fs functions
 * send paths out through pathOf(), which rests on bytesOf(), while filesIn() and workingFolder()
 * bring names in through textFromBytes(). Both directions must agree on the carrier range, or a
 * file that was listed could not be opened again.
 */
#include "tools/cli/io/Paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{
// The byte 0xe9, for example, travels as U+10FEE9.
constexpr juce::juce_wchar rawByteBase = 0x10fe00;   // + the byte (0x80 to 0xff)

/** The length of the valid UTF-8 sequence at `p` (of at most `left` bytes) and its code point; 0 when the
    bytes there are not one (a stray byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF). */
int validSequence (const unsigned char* p, size_t left, juce::juce_wchar& code)
{
    // Read before `left` is looked at, so the caller must have at least one byte.
    const unsigned char b = p[0];
    const int length = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || (size_t) length > left)
        return 0;
    // Strips the length marker from the first byte; each later byte adds six bits. For 0xc3 0xa9
    // that is 0x03, then (0x03 << 6) | 0x29 = 0xe9.
    juce::juce_wchar c = length == 1 ? b : length == 2 ? (b & 0x1f) : length == 3 ? (b & 0x0f) : (b & 0x07);
    for (int i = 1; i < length; ++i)
    {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3f);
    }
    static constexpr juce::juce_wchar smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    // The table is indexed by length. The pair 0xc0 0xaf decodes to 0x2f, below the 0x80 a
    // two-byte form must reach; if accepted, it would come back from bytesOf() as the single byte
    // 0x2f, a different name.
    if (c < smallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    code = c;
    return length;
}

void appendUtf8 (std::string& out, juce::juce_wchar c)
{
    // Always writes the shortest form and checks no range; that is left to the callers.
    const auto u = (juce::uint32) c;
    if (u < 0x80)
        out += (char) u;
    else if (u < 0x800)
    {
        out += (char) (0xc0 | (u >> 6));
        out += (char) (0x80 | (u & 0x3f));
    }
    else if (u < 0x10000)
    {
        out += (char) (0xe0 | (u >> 12));
        out += (char) (0x80 | ((u >> 6) & 0x3f));
        out += (char) (0x80 | (u & 0x3f));
    }
    else
    {
        // The carrier U+10FEE9 becomes F4 8F BB A9 here.
        out += (char) (0xf0 | (u >> 18));
        out += (char) (0x80 | ((u >> 12) & 0x3f));
        out += (char) (0x80 | ((u >> 6) & 0x3f));
        out += (char) (0x80 | (u & 0x3f));
    }
}

bool statOf (const juce::File& file, struct stat& st)
{
    // Follows links, so a link answers for what it leads to. `st` means something only when this
    // is true.
    return ::stat (pathOf (file).c_str(), &st) == 0;
}
}   // namespace

juce::String textFromBytes (const char* bytes, size_t count)
{
    // Built as UTF-8 bytes that are valid by construction, then handed to the framework whole.
    std::string valid;
    // Only a starting size: a carried byte takes four bytes, so the string may grow past it.
    valid.reserve (count + 8);
    const auto* p = reinterpret_cast<const unsigned char*> (bytes);
    for (size_t i = 0; i < count;)
    {
        juce::juce_wchar code = 0;
        if (const int n = validSequence (p + i, count - i, code);
            n > 0 && ! (code >= rawByteBase + 0x80 && code <= rawByteBase + 0xff))
        {
            valid.append (bytes + i, (size_t) n);
            i += (size_t) n;
        }
        else
        {
            // A stray byte (or, rarer than rare, a name holding one of the carrier characters itself, which
            // then goes through as its bytes, so that every name comes back as it was).
            const int take = n > 0 ? n : 1;
            // A carrier already in the name, such as F4 8F BB A9, becomes four carriers, one for
            // each byte. Copied unchanged, it would come back as the one byte 0xe9.
            for (int k = 0; k < take; ++k)
                appendUtf8 (valid, p[i + (size_t) k] >= 0x80 ? rawByteBase + p[i + (size_t) k]
                                                             : (juce::juce_wchar) p[i + (size_t) k]);
            i += (size_t) take;
        }
    }
    return juce::String::fromUTF8 (valid.data(), (int) valid.size());
}

juce::String textFromBytes (const char* bytes)
{
    return textFromBytes (bytes, std::strlen (bytes));
}

std::string bytesOf (const juce::String& text)
{
    std::string out;
    // Enough for the whole result, since a carrier shrinks from four bytes to one and other
    // characters keep their length.
    out.reserve ((size_t) text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c >= rawByteBase + 0x80 && c <= rawByteBase + 0xff)
            out += (char) (unsigned char) (c - rawByteBase);
        else
            appendUtf8 (out, c);
    }
    return out;
}

namespace fs
{
bool exists (const juce::File& file)
{
    struct stat st
    {};
    // lstat() looks at the link itself, where the stat() behind isFile() would fail on one that
    // leads nowhere.
    return ::lstat (pathOf (file).c_str(), &st) == 0;
}

std::optional<Identity> identity (const juce::File& file)
{
    struct stat st
    {};
    if (file == juce::File() || ! statOf (file, st))
        return std::nullopt;
    // Both numbers are needed, as inode numbers repeat from one file system to another.
    return Identity { st.st_dev, st.st_ino };
}

bool isFile (const juce::File& file)
{
    struct stat st
    {};
    return statOf (file, st) && S_ISREG (st.st_mode);
}

bool isFolder (const juce::File& file)
{
    struct stat st
    {};
    return statOf (file, st) && S_ISDIR (st.st_mode);
}

bool isWritableFolder (const juce::File& folder)
{
    // Making an entry in a folder takes search permission as well as write permission.
    return isFolder (folder) && ::access (pathOf (folder).c_str(), W_OK | X_OK) == 0;
}

bool makeFolders (const juce::File& folder)
{
    if (isFolder (folder))
        return true;
    // The root is its own parent, which ends the recursion. Parents are made first: for a/b/c, a
    // comes before b.
    if (folder == folder.getParentDirectory() || ! makeFolders (folder.getParentDirectory()))
        return false;
    // Another process may make the folder between the test and mkdir(), so EEXIST is no failure in
    // itself; the last test then tells a folder from a file of that name.
    return (::mkdir (pathOf (folder).c_str(), 0777) == 0 || errno == EEXIST) && isFolder (folder);
}

bool remove (const juce::File& file)
{
    // Removes a link itself, not the file it leads to, and fails on a folder.
    return ::unlink (pathOf (file).c_str()) == 0;
}

juce::Array<juce::File> filesIn (const juce::File& folder, bool hidden)
{
    juce::Array<juce::File> found;
    DIR* dir = ::opendir (pathOf (folder).c_str());
    // A folder that cannot be read gives the same empty list as one without files.
    if (dir == nullptr)
        return found;
    std::vector<std::string> names;
    while (const auto* entry = ::readdir (dir))
    {
        // Copied, because the next readdir() may overwrite the entry.
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || (! hidden && name[0] == '.'))
            continue;
        names.push_back (name);
    }
    ::closedir (dir);
    std::sort (names.begin(), names.end());   // by bytes: the same order on every machine
    for (const auto& name : names)
    {
        const auto file = folder.getChildFile (textFromBytes (name.c_str(), name.size()));
        // Links to files are kept, while folders and links that lead nowhere drop out.
        if (isFile (file))
            found.add (file);
    }
    return found;
}

juce::File workingFolder()
{
    std::vector<char> buffer (PATH_MAX);
    while (::getcwd (buffer.data(), buffer.size()) == nullptr)
    {
        // ERANGE only means that the buffer is too small, so it is doubled and the call repeated.
        // Any other failure, such as a working folder that was deleted, falls back on the
        // framework's answer.
        if (errno != ERANGE)
            return juce::File::getCurrentWorkingDirectory();
        buffer.resize (buffer.size() * 2);
    }
    return juce::File (textFromBytes (buffer.data()));
}
}   // namespace fs
}   // namespace cli
