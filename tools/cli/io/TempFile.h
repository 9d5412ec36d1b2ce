#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <sys/types.h>

namespace cli
{
/** A file being written beside its target under a name that says what it is and who writes it,
    ".NAME.tarmeno-PID-N.tmp", so that a later run can tell a stale one from a live one (a NAME too long for
    that is cut short and followed by a hash of the whole name). It replaces the target only through commit();
    destroyed without commit, it removes itself. */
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

    /** How commit() treats a target that exists by then. */
    enum class Replace
    {
        never,     // the target did not exist when the work began: one that appeared since (another run's) stays
        existing   // the target may be replaced (it was there and the user said so, or it is the input itself)
    };

    /** Pushes the contents to the disk, gives it `mode` (and `owner`/`group` where the user may), closes it
        and renames it over the target. False (the target untouched) on any failure; failure() says why. */
    bool commit (mode_t mode, uid_t owner = (uid_t) -1, gid_t group = (gid_t) -1, Replace replace = Replace::existing);

    /** Gives the file every extended attribute of `original` (ACLs among them); false, with the attribute's
        name in `which`, when one cannot be kept. Call before commit(). */
    bool copyExtendedAttributes (const juce::File& original, juce::String& which);

    /** The errno value of the last failure; EEXIST when commit() found a target that must not be replaced. */
    int failure() const { return failed; }

    /** Pushes the contents to the disk and closes the file without moving it (for files copied elsewhere). */
    bool finish();

    /** The prefix every temporary file for `target` starts with. */
    static juce::String prefixFor (const juce::File& target);

    /** Removes temporary files for `target` whose writing process no longer runs; returns their names. */
    static juce::StringArray removeStale (const juce::File& target);

private:
    juce::File target, temp;
    int fd = -1;
    int failed = 0;
    bool committed = false;
};

/** An advisory lock (flock) on an existing file, held while a run replaces it, so that two runs never both
    replace one file and report success. */
class FileLock final
{
public:
    /** Takes the lock without waiting; isHeld() is false when the file cannot be opened or another run holds
        it (busy() then says so). */
    explicit FileLock (const juce::File& file);
    ~FileLock();

    FileLock (const FileLock&) = delete;
    FileLock& operator= (const FileLock&) = delete;

    bool isHeld() const { return fd >= 0; }
    /** True when the lock is held on the very file `file` names now (not one renamed over it since). */
    bool holds (const juce::File& file) const;
    bool busy() const { return heldElsewhere; }

private:
    int fd = -1;
    bool heldElsewhere = false;
};

/** A file in the temporary folder that has no name (removed as soon as it is made), open for reading and
    writing; -1 on failure. Whatever happens to the process, nothing is left behind. */
int anonymousFile();

/** Copies everything from `from` (read to its end) to `to`; false on a read or write failure, or as soon as
    `stop` (when given) turns true: every wait on a pipe ends within a tenth of a second of that. */
bool copyAll (int from, int to, const std::atomic<bool>* stop = nullptr);

/** Writes what `write` puts into the stream to `file` through a TempFile; false (and `file` untouched)
    on any failure. `replace` as for TempFile::commit(). */
bool replaceFileAtomically (const juce::File& file, const std::function<bool (juce::OutputStream&)>& write,
                            TempFile::Replace replace = TempFile::Replace::existing);

/** What stands at `file`: nothing, a regular file (a link to one counts as one), or something else (a folder,
    device, pipe or socket), which this tool never replaces. */
enum class Occupant
{
    none,
    regularFile,
    other
};
Occupant occupantOf (const juce::File& file);

/** The permission bits new files get from the process's umask. */
mode_t defaultFileMode();
}   // namespace cli
