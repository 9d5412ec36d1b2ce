/*
 * Starts programs with posix_spawnp and collects how they end. The constructor turns a Launch into
 * file actions, which the child carries out in the order they were added before the program
 * starts. run() puts a pipe around this, reads it to its end and only then calls wait(), which
 * reaps the child and gives up its pid.
 */
#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace support
{
namespace
{
/** Points `fd` of the child at `stream`; a captured stream goes to `captureInto` (-1: not allowed). */
void redirect (posix_spawn_file_actions_t& actions, int fd, const Stream& stream, int captureInto)
{
    switch (stream.kind)
    {
        case Stream::Kind::inherit: break;
        case Stream::Kind::file:
            posix_spawn_file_actions_addopen (&actions, fd, stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            break;
        // The pipe's own descriptors close on exec; the copy adddup2 makes under `fd` stays open
        // in the program.
        case Stream::Kind::capture:
            if (captureInto >= 0)
                posix_spawn_file_actions_adddup2 (&actions, captureInto, fd);
            else
                posix_spawn_file_actions_addopen (&actions, fd, "/dev/null", O_WRONLY, 0);
            break;
    }
}
}   // namespace

ChildProcess::ChildProcess (const Launch& launch)
    : ChildProcess (launch, -1)
{}

ChildProcess::ChildProcess (const Launch& launch, int captureInto)
{
    if (launch.args.empty())
        return;
    std::vector<std::string> strings = launch.args;
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // Added before the redirections, so a relative stream path is resolved in the child's folder.
    if (! launch.folder.empty())
        posix_spawn_file_actions_addchdir_np (&actions, launch.folder.c_str());
    redirect (actions, STDOUT_FILENO, launch.output, captureInto);
    redirect (actions, STDERR_FILENO, launch.errors, captureInto);
    if (captureInto >= 0)
        posix_spawn_file_actions_addclose (&actions, captureInto);
    // A busy machine can refuse a new process for a moment (no memory or process slot free, the program
    // still held open by a child of another thread): try again for a while before giving up.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        spawnError = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
        if (spawnError != EAGAIN && spawnError != ENOMEM && spawnError != ETXTBSY && spawnError != EINTR)
            break;
        ::usleep (20000);
    }
    // A failed spawn leaves the pid unspecified, while started() and running() rely on it being
    // positive only for a real child.
    if (spawnError != 0)
        pid = -1;
    posix_spawn_file_actions_destroy (&actions);
}

ChildProcess::~ChildProcess()
{
    if (running())
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }
}

bool ChildProcess::running() const
{
    // WNOWAIT leaves an ended child to wait(), which still gets its status.
    siginfo_t info {};
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid, zeroed above, then stays
    // 0 and means still running.
    return pid > 0 && ::waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool ChildProcess::signal (int number) const
{
    // After wait() the pid is -1, and kill() with -1 would signal every process it may reach;
    // running() rules that out first.
    return running() && ::kill (pid, number) == 0;
}

int ChildProcess::wait()
{
    if (pid <= 0)
        return -1;
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid (pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    pid = -1;
    if (waited > 0 && WIFSIGNALED (status))
        endSignal = WTERMSIG (status);
    return waited > 0 && WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

std::string Finished::howItEnded() const
{
    if (spawnError != 0)
        return "did not start (" + std::string (std::strerror (spawnError)) + ")";
    if (signal != 0)
        return "ended by signal " + std::to_string (signal);
    return {};
}

Finished run (const Launch& launch)
{
    Finished finished;
    int ends[2] = { -1, -1 };
    // Close-on-exec keeps children started by other threads from holding the write end open, which
    // would delay the end of file below.
    if (::pipe2 (ends, O_CLOEXEC) != 0)
    {
        finished.spawnError = errno;
        return finished;
    }
    // The parent's copy of the write end must close before the loop, or read() would never return
    // 0.
    ChildProcess child (launch, ends[1]);
    ::close (ends[1]);
    char chunk[4096];
    for (ssize_t n; (n = ::read (ends[0], chunk, sizeof chunk)) != 0;)
        if (n > 0)
            finished.said.append (chunk, (size_t) n);
        else if (errno != EINTR)
            break;
    ::close (ends[0]);
    // Waiting before the pipe is drained could hang: a child blocks once the pipe is full.
    finished.exitCode = child.wait();
    finished.spawnError = child.spawnError;
    finished.signal = child.endSignal;
    return finished;
}
}   // namespace support
