#include "tools/cli/io/TempFile.h"

#include "tools/cli/io/Paths.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{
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

    bool failed = false;

private:
    const int fd;
    juce::int64 position = 0;
};
}   // namespace

mode_t defaultFileMode()
{
    const auto mask = ::umask (022);
    ::umask (mask);
    return (mode_t) (0666 & ~mask);
}

juce::String TempFile::prefixFor (const juce::File& target)
{
    // A folder entry holds 255 bytes. Room is kept for ".tarmeno-PID-N.tmp" (at most 42 bytes); a longer name
    // keeps its first 180 bytes, cut between characters, and a hash of the whole name tells such names apart.
    const auto name = target.getFileName();
    constexpr size_t longest = 255 - 42 - 1;
    if (name.getNumBytesAsUTF8() <= longest)
        return "." + name + ".tarmeno-";
    juce::String cut;
    for (auto p = name.getCharPointer(); ! p.isEmpty() && cut.getNumBytesAsUTF8() + 4 <= 180;)
        cut += juce::String::charToString (p.getAndAdvance());
    std::uint64_t hash = 1469598103934665603ULL;   // FNV-1a over the name's bytes
    for (const char* b = name.toRawUTF8(); *b != 0; ++b)
        hash = (hash ^ (unsigned char) *b) * 1099511628211ULL;
    return "." + cut + "~" + juce::String::toHexString ((juce::int64) hash) + ".tarmeno-";
}

TempFile::TempFile (const juce::File& t, mode_t mode)
    : target (t)
{
    const auto folder = target.getParentDirectory();
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        temp = folder.getChildFile (prefixFor (target) + juce::String ((int) ::getpid()) + "-" +
                                    juce::String (counter.fetch_add (1)) + ".tmp");
        fd = ::open (pathOf (temp).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        failed = fd < 0 ? errno : 0;
        if (fd < 0 && errno != EEXIST)
            break;
    }
}

TempFile::~TempFile()
{
    if (fd >= 0)
        ::close (fd);
    if (! committed)
        ::unlink (pathOf (temp).c_str());
}

bool TempFile::finish()
{
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    return ::close (std::exchange (fd, -1)) == 0 && ok;
}

bool TempFile::copyExtendedAttributes (const juce::File& original, juce::String& which)
{
    const auto path = pathOf (original);
    const auto listed = ::listxattr (path.c_str(), nullptr, 0);
    if (listed < 0)
        return errno == ENOTSUP;   // a file system without them has none to keep
    std::vector<char> names ((size_t) listed + 1, 0);
    const auto got = ::listxattr (path.c_str(), names.data(), names.size());
    if (got < 0)
        return false;
    for (const char* name = names.data(); name < names.data() + got; name += std::strlen (name) + 1)
    {
        which = juce::String::fromUTF8 (name);
        const auto size = ::getxattr (path.c_str(), name, nullptr, 0);
        std::vector<char> value ((size_t) std::max<ssize_t> (size, 0) + 1);
        const auto read = size < 0 ? -1 : ::getxattr (path.c_str(), name, value.data(), value.size());
        if (read < 0 || ::fsetxattr (fd, name, value.data(), (size_t) read, 0) != 0)
        {
            failed = errno;
            return false;
        }
    }
    which.clear();
    return true;
}

bool TempFile::commit (mode_t mode, uid_t owner, gid_t group, Replace replace)
{
    if (fd < 0)
        return false;
    // Owner first: changing it may clear set-ID bits that the mode then puts back. Not being allowed to
    // give the file away is expected for most users and not an error.
    if (owner != (uid_t) -1 || group != (gid_t) -1)
        if (::fchown (fd, owner, group) != 0)
            (void) ::fchown (fd, (uid_t) -1, group);
    if (::fchmod (fd, mode) != 0 || ! finish())
    {
        failed = errno;
        return false;
    }
    const auto from = pathOf (temp), to = pathOf (target);
    if (replace == Replace::never)
    {
        // Atomically, or not at all: a target another run made meanwhile is never replaced.
        if (::renameat2 (AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        {
            if (errno != EINVAL && errno != ENOSYS)
            {
                failed = errno;
                return false;
            }
            // A file system without that rename: a new link fails just as atomically when the name is taken.
            if (::link (from.c_str(), to.c_str()) != 0)
            {
                failed = errno;
                return false;
            }
            ::unlink (from.c_str());
        }
    }
    else if (::rename (from.c_str(), to.c_str()) != 0)
    {
        failed = errno;
        return false;
    }
    committed = true;
    // The rename itself reaches the disk with the folder.
    const int dir = ::open (pathOf (target.getParentDirectory()).c_str(), O_RDONLY | O_DIRECTORY);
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
    for (const auto& f : fs::filesIn (target.getParentDirectory(), true))
    {
        if (! f.getFileName().startsWith (prefix) || ! f.getFileName().endsWith (".tmp"))
            continue;
        // ".NAME.tarmeno-PID-N.tmp": the writer's process ID comes right after the prefix.
        const auto rest = f.getFileName().substring (prefix.length());
        const auto pid = rest.upToFirstOccurrenceOf ("-", false, false).getIntValue();
        if (pid <= 0 || ! rest.upToFirstOccurrenceOf ("-", false, false).containsOnly ("0123456789"))
            continue;
        if (pid == (int) ::getpid() || ::kill ((pid_t) pid, 0) == 0 || errno != ESRCH)
            continue;   // its writer is still running (or is not ours to judge)
        if (fs::remove (f))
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

namespace
{
/** Waits until `fd` can be read (`events` POLLIN) or written (POLLOUT); false when `stop` turned true first.
    A pipe can wait for ever, so the wait wakes every 100 ms to look at `stop`. */
bool ready (int fd, short events, const std::atomic<bool>* stop)
{
    for (;;)
    {
        if (stop != nullptr && stop->load())
            return false;
        pollfd p { fd, events, 0 };
        const int n = ::poll (&p, 1, stop != nullptr ? 100 : -1);
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;   // ready, or an error the read or write itself will report
    }
}
}   // namespace

bool copyAll (int from, int to, const std::atomic<bool>* stop)
{
    // Writes of at most PIPE_BUF bytes never block once poll() says a pipe has room; a file takes whole buffers.
    struct stat target
    {};
    const bool pipe = ::fstat (to, &target) == 0 && (S_ISFIFO (target.st_mode) || S_ISSOCK (target.st_mode));
    std::vector<char> buffer (1 << 16);
    for (;;)
    {
        if (! ready (from, POLLIN, stop))
            return false;
        const auto n = ::read (from, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t done = 0; done < n;)
        {
            if (! ready (to, POLLOUT, stop))
                return false;
            const auto chunk = stop != nullptr && pipe ? std::min<ssize_t> (n - done, PIPE_BUF) : n - done;
            const auto w = ::write (to, buffer.data() + done, (size_t) chunk);
            if (w < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

bool replaceFileAtomically (const juce::File& file, const std::function<bool (juce::OutputStream&)>& write,
                            TempFile::Replace replace)
{
    TempFile temp (file, defaultFileMode());
    if (! temp.isOpen())
        return false;
    DescriptorStream stream (temp.descriptor());
    if (! write (stream) || stream.failed)
        return false;
    return temp.commit (defaultFileMode(), (uid_t) -1, (gid_t) -1, replace);
}

Occupant occupantOf (const juce::File& file)
{
    struct stat st
    {};
    if (::stat (pathOf (file).c_str(), &st) != 0)
    {
        // A link that leads nowhere is still something in the way.
        return ::lstat (pathOf (file).c_str(), &st) == 0 ? Occupant::other : Occupant::none;
    }
    return S_ISREG (st.st_mode) ? Occupant::regularFile : Occupant::other;
}

//==============================================================================
FileLock::FileLock (const juce::File& file)
{
    fd = ::open (pathOf (file).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        heldElsewhere = errno == EWOULDBLOCK;
        ::close (std::exchange (fd, -1));
    }
}

bool FileLock::holds (const juce::File& file) const
{
    struct stat mine
    {};
    return fd >= 0 && ::fstat (fd, &mine) == 0 && fs::identity (file) == fs::Identity { mine.st_dev, mine.st_ino };
}

FileLock::~FileLock()
{
    if (fd >= 0)
        ::close (fd);   // releases the lock
}
}   // namespace cli
