/*
 * Replaces files so that a reader sees either the old content or the complete new one. A TempFile
 * is created in the target's folder, filled through its descriptor, then synced, given its mode,
 * closed and renamed over the target; until that rename succeeds, its destructor deletes the
 * temporary. replaceFileAtomically runs this sequence around a caller's write function, with
 * DescriptorStream turning stream calls into write(2) calls. The process ID in each name lets
 * removeStale tell abandoned files from live ones.
 */
#include "tools/cli/TempFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{
// Atomic so that threads of one process, which share its ID, still get different names.
std::atomic<int> counter { 0 };

/** An output stream over a descriptor that remembers whether any write failed. */
class DescriptorStream final : public juce::OutputStream
{
public:
    explicit DescriptorStream (int descriptor)
        : fd (descriptor)
    {}

    void flush() override {}
    bool setPosition (juce::int64 p) override
    {
        position = p;
        return ::lseek (fd, (off_t) p, SEEK_SET) == (off_t) p;
    }
    juce::int64 getPosition() override { return position; }
    bool write (const void* data, size_t bytes) override
    {
        const auto* p = static_cast<const char*> (data);
        // write(2) may take fewer bytes than asked, so the loop continues from where it stopped; a
        // call interrupted by a signal is repeated.
        while (bytes > 0)
        {
            const auto n = ::write (fd, p, bytes);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                failed = true;
                return false;
            }
            p += n;
            bytes -= (size_t) n;
            position += n;
        }
        return true;
    }

    // Stays true once set, so a write function that ignores write()'s result still cannot get its
    // file committed.
    bool failed = false;

private:
    const int fd;
    juce::int64 position = 0;
};
}   // namespace

mode_t defaultFileMode()
{
    // The mask can only be read by setting it, so the old one goes straight back. With a mask of
    // 077 the result is 0600.
    const auto mask = ::umask (022);
    ::umask (mask);
    return (mode_t) (0666 & ~mask);
}

juce::String TempFile::prefixFor (const juce::File& target)
{
    return "." + target.getFileName() + ".tarmeno-";
}

TempFile::TempFile (const juce::File& t, mode_t mode)
    : target (t)
{
    const auto folder = target.getParentDirectory();
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        temp = folder.getChildFile (prefixFor (target) + juce::String ((int) ::getpid()) + "-" +
                                    juce::String (counter.fetch_add (1)) + ".tmp");
        fd = ::open (temp.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Only a taken name is worth another number; an error such as a missing folder would just
        // repeat.
        if (fd < 0 && errno != EEXIST)
            break;
    }
}

TempFile::~TempFile()
{
    if (fd >= 0)
        ::close (fd);
    // A file closed by finish() is removed here too, so it must be copied before the object goes.
    if (! committed)
        ::unlink (temp.getFullPathName().toRawUTF8());
}

bool TempFile::finish()
{
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    // fd becomes -1 before close runs, so the destructor cannot close the same number again, even
    // when close fails.
    return ::close (std::exchange (fd, -1)) == 0 && ok;
}

bool TempFile::commit (mode_t mode, uid_t owner, gid_t group)
{
    if (fd < 0)
        return false;
    // Owner first: changing it may clear set-ID bits that the mode then puts back. Not being allowed to
    // give the file away is expected for most users and not an error.
    if (owner != (uid_t) -1 || group != (gid_t) -1)
        if (::fchown (fd, owner, group) != 0)
            (void) ::fchown (fd, (uid_t) -1, group);
    if (::fchmod (fd, mode) != 0 || ! finish())
        return false;
    if (::rename (temp.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        return false;
    committed = true;
    // The rename itself reaches the disk with the folder.
    const int dir = ::open (target.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0)
    {
        (void) ::fsync (dir);
        ::close (dir);
    }
    return true;
}

juce::StringArray TempFile::removeStale (const juce::File& target)
{
    juce::StringArray removed;
    const auto prefix = prefixFor (target);
    for (const auto& f : target.getParentDirectory().findChildFiles (juce::File::findFiles, false, prefix + "*.tmp"))
    {
        // ".NAME.tarmeno-PID-N.tmp": the writer's process ID comes right after the prefix.
        const auto rest = f.getFileName().substring (prefix.length());
        const auto pid = rest.upToFirstOccurrenceOf ("-", false, false).getIntValue();
        // kill() takes zero and negative numbers as process groups, so such names are passed over.
        if (pid <= 0 || ! rest.upToFirstOccurrenceOf ("-", false, false).containsOnly ("0123456789"))
            continue;
        // Signal 0 delivers nothing and only tests for the process. EPERM means it exists under
        // another user, so ESRCH alone counts as gone.
        if (pid == (int) ::getpid() || ::kill ((pid_t) pid, 0) == 0 || errno != ESRCH)
            continue;   // its writer is still running (or is not ours to judge)
        if (f.deleteFile())
            removed.add (f.getFullPathName());
    }
    return removed;
}

int anonymousFile()
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    const int fd = ::open (folder.toRawUTF8(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // Without O_TMPFILE: a name that is removed at once.
    auto pattern = (folder + "/.tarmeno-stream-XXXXXX").toStdString();
    const int named = ::mkstemp (pattern.data());
    if (named >= 0)
        ::unlink (pattern.c_str());
    return named;
}

bool copyAll (int from, int to)
{
    std::vector<char> buffer (1 << 16);
    for (;;)
    {
        const auto n = ::read (from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t done = 0; done < n;)
        {
            const auto w = ::write (to, buffer.data() + done, (size_t) (n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

bool replaceFileAtomically (const juce::File& file, const std::function<bool (juce::OutputStream&)>& write)
{
    TempFile temp (file, defaultFileMode());
    if (! temp.isOpen())
        return false;
    DescriptorStream stream (temp.descriptor());
    if (! write (stream) || stream.failed)
        return false;
    // commit() uses fchmod, which ignores the umask, so the mode passed must already have it
    // applied.
    return temp.commit (defaultFileMode());
}
}   // namespace cli
