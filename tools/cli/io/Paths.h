#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <sys/types.h>

namespace cli
{
/** File names on Linux are bytes, not text: a name that is not UTF-8 (a Latin-1 "café.wav" from an old
    recorder) must still be found, read and written. The framework's strings hold UTF-8 only, so each byte of
    a name that is not part of a valid UTF-8 sequence is carried as one private-use character, U+10FE80 to
    U+10FEFF, and turned back into that byte wherever a name reaches the system. Names in valid UTF-8 are
    unchanged both ways. Every system call on a path in this tool goes through pathOf(). */
juce::String textFromBytes (const char* bytes);
juce::String textFromBytes (const char* bytes, size_t count);

/** The bytes a text made by textFromBytes() came from (valid UTF-8 text gives its own bytes). */
std::string bytesOf (const juce::String& text);

/** The path of `file` as the system knows it. */
inline std::string pathOf (const juce::File& file)
{
    return bytesOf (file.getFullPathName());
}

/** What is at a path, asked of the system in the path's own bytes (the framework's own file queries would
    use their UTF-8 instead). */
namespace fs
{
bool exists (const juce::File& file);     // anything at all, a link that leads nowhere included
bool isFile (const juce::File& file);     // a regular file, or a link to one
bool isFolder (const juce::File& file);   // a folder, or a link to one
bool isWritableFolder (const juce::File& folder);
/** Makes the folder and any folders above it that are missing; true when it is there afterwards. */
bool makeFolders (const juce::File& folder);
bool remove (const juce::File& file);
/** A file's identity on its file system (device and inode, links followed), to see through symbolic and hard
    links; nothing when there is no file. */
struct Identity
{
    dev_t device;
    ino_t inode;
    bool operator== (const Identity& o) const { return device == o.device && inode == o.inode; }
    bool operator<(const Identity& o) const { return device != o.device ? device < o.device : inode < o.inode; }
};
std::optional<Identity> identity (const juce::File& file);
/** Two names for one file. */
inline bool sameFile (const juce::File& a, const juce::File& b)
{
    const auto x = identity (a);
    return x.has_value() && x == identity (b);
}
/** The files directly in a folder (not folders), sorted by name; names starting with '.' only when asked. */
juce::Array<juce::File> filesIn (const juce::File& folder, bool hidden = false);
/** The working folder. */
juce::File workingFolder();
}   // namespace fs
}   // namespace cli
