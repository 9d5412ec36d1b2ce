#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace support
{
/** How many times the process's threads other than the caller went to sleep (their voluntary context
    switches, Linux): each such sleep ended in a wake-up, so a difference over a second counts the wake-ups of
    a process that should be at rest. */
inline long long sleepsOfOtherThreads()
{
    long long sleeps = 0;
    const auto self = std::to_string (gettid());
    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        if (task.path().filename() == self)
            continue;
        std::ifstream status (task.path() / "status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                sleeps += std::stoll (line.substr (line.find (':') + 1));
    }
    return sleeps;
}
}   // namespace support
