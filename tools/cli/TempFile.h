#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <sys/types.h>

namespace cli
{
/** A file being written beside its target under a name that says what it is and who writes it,
    ".NAME.tarmeno-PID-N.tmp", so that a later run can tell a stale one from a live one. It replaces the
    target only through commit(); destroyed without commit, it removes itself. */
class TempFile final
{
public:
    /** Creates the file (never an existing one). `mode` is the permission bits to create it with. */
    TempFile (const juce::File& target, mode_t mode = 0666);
    ~TempFile();

    TempFile (const TempFile&) = delete;
    TempFile& operator= (const TempFile&) = delete;

    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }
    const juce::File& file() const { return temp; }

    /** Pushes the contents to the disk, gives it `mode` (and `owner`/`group` where the user may), closes it
        and renames it over the target. False (the target untouched) on any failure. */
    bool commit (mode_t mode, uid_t owner = (uid_t) -1, gid_t group = (gid_t) -1);

    /** Pushes the contents to the disk and closes the file without moving it (for files copied elsewhere). */
    bool finish();

    /** The prefix every temporary file for `target` starts with. */
    static juce::String prefixFor (const juce::File& target);

    /** Removes temporary files for `target` whose writing process no longer runs; returns their names. */
    static juce::StringArray removeStale (const juce::File& target);

private:
    juce::File target, temp;
    int fd = -1;
    bool committed = false;
};

/** A file in the temporary folder that has no name (removed as soon as it is made), open for reading and
    writing; -1 on failure. Whatever happens to the process, nothing is left behind. */
int anonymousFile();

/** Copies everything from `from` (read to its end) to `to`; false on a read or write failure. */
bool copyAll (int from, int to);

/** Writes what `write` puts into the stream to `file` through a TempFile; false (and `file` untouched)
    on any failure. */
bool replaceFileAtomically (const juce::File& file, const std::function<bool (juce::OutputStream&)>& write);

/** The permission bits new files get from the process's umask. */
mode_t defaultFileMode();
}   // namespace cli
