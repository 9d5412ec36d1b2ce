#pragma once

// One way for tests and benchmarks to start programs: posix_spawn, with each standard stream inherited,
// sent to a file or captured, and a working folder. Plain C++, no framework.
#include <sys/types.h>

#include <string>
#include <vector>

namespace support
{
/** Where a child's standard output or error goes. */
struct Stream
{
    enum class Kind
    {
        inherit,   // the parent's stream
        file,      // a file, created or truncated
        capture    // read back by run() into Finished::said
    };
    Kind kind = Kind::inherit;
    std::string path;

    static Stream inherited() { return {}; }
    static Stream toFile (std::string where) { return { Kind::file, std::move (where) }; }
    static Stream discarded() { return toFile ("/dev/null"); }
    static Stream captured() { return { Kind::capture, {} }; }
};

struct Finished;

struct Launch
{
    std::vector<std::string> args;   // args[0] is looked for on PATH unless it holds a '/'
    Stream output, errors;
    std::string folder;   // the child's working folder; empty: the parent's
};

/** A program running in the background. It is killed and reaped if it is still running when this goes away. */
class ChildProcess
{
public:
    /** Starts the program; `output` and `errors` may not be captured here (use run()). */
    explicit ChildProcess (const Launch& launch);
    ~ChildProcess();
    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    bool started() const { return pid > 0; }
    pid_t id() const { return pid; }
    bool running() const;
    /** Sends a signal; false when the program is not running. */
    bool signal (int number) const;
    /** Waits for the end: the exit status, or -1 when it did not exit by itself (or never started). */
    int wait();

    /** Why the program did not start (an errno value), or 0. */
    int startError() const { return spawnError; }
    /** The signal that ended the program, once wait() saw it end so; else 0. */
    int endedBySignal() const { return endSignal; }

private:
    friend Finished run (const Launch& launch);
    ChildProcess (const Launch& launch, int captureInto);
    pid_t pid = -1;
    int spawnError = 0, endSignal = 0;
};

/** How a program run to its end went. */
struct Finished
{
    int exitCode = -1;    // -1: did not start, or ended by a signal
    std::string said;     // what the captured streams got, in order
    int spawnError = 0;   // why it did not start (errno), or 0
    int signal = 0;       // the signal that ended it, or 0

    /** "did not start (...)" or "ended by signal N", for a failing test's message; empty after a normal end. */
    std::string howItEnded() const;
};

/** Runs the program to its end, reading what its captured streams say. */
Finished run (const Launch& launch);
}   // namespace support
