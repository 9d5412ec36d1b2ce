#pragma once

// Counts the allocations a piece of code makes on the calling thread. Include it in exactly one source file of
// a test program: it replaces that program's operator new and delete (the process's other allocations pass
// through uncounted).
#include <atomic>
#include <cstdlib>
#include <new>

namespace allocation_counter
{
inline thread_local bool counting = false;   // only the thread under test counts
inline std::atomic<int> count { 0 };

/** The number of allocations `code` made on this thread. */
template <typename Code>
int allocationsIn (Code&& code)
{
    count = 0;
    counting = true;
    code();
    counting = false;
    return count.load();
}
}   // namespace allocation_counter

void* operator new (std::size_t size)
{
    if (allocation_counter::counting)
        allocation_counter::count.fetch_add (1);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size)
{
    return operator new (size);
}
void operator delete (void* p) noexcept
{
    std::free (p);
}
void operator delete[] (void* p) noexcept
{
    std::free (p);
}
void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}
void operator delete[] (void* p, std::size_t) noexcept
{
    std::free (p);
}
