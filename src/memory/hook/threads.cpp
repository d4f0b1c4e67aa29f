#include "memory/hook/threads.hpp"

#include <windows.h>
#include <tlhelp32.h>

namespace
{
constexpr std::size_t kMaxThreads = 4096;

struct FrozenThread
{
    HANDLE handle;
    std::uintptr_t rip; // 0 when the context could not be read
};

// Static, because the freeze must not allocate. Guarded by freezeLock.
SRWLOCK freezeLock = SRWLOCK_INIT;
DWORD threadIds[kMaxThreads];
std::size_t threadIdCount = 0;
FrozenThread frozen[kMaxThreads];
std::size_t frozenCount = 0;
CONTEXT scratchContext; // CONTEXT carries its own 16-byte alignment
volatile LONG64 threadsMoved = 0;

constexpr DWORD kThreadAccess =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;

// Fills threadIds with the other threads of this process, before anything is suspended. False when the
// list may be incomplete.
bool ListOtherThreads()
{
    threadIdCount = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    bool complete = true;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self)
            continue;
        if (threadIdCount == kMaxThreads)
        {
            complete = false;
            break;
        }
        threadIds[threadIdCount++] = entry.th32ThreadID;
    }
    CloseHandle(snapshot);
    return complete;
}

bool HasExited(HANDLE thread)
{
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
}

std::uintptr_t ReadInstructionPointer(HANDLE thread)
{
    scratchContext.ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(thread, &scratchContext) ? scratchContext.Rip : 0;
}

// Suspends one listed thread. False when it is alive but could not be held or read.
bool Freeze(DWORD id)
{
    HANDLE thread = OpenThread(kThreadAccess, FALSE, id);
    if (!thread)
        return GetLastError() == ERROR_INVALID_PARAMETER; // it has ended since the list was taken
    if (SuspendThread(thread) == static_cast<DWORD>(-1))
    {
        const bool gone = HasExited(thread);
        CloseHandle(thread);
        return gone;
    }
    // SuspendThread only asks; reading the context waits until the thread has really stopped.
    const std::uintptr_t rip = ReadInstructionPointer(thread);
    frozen[frozenCount++] = FrozenThread{thread, rip};
    return rip != 0 || HasExited(thread);
}
} // namespace

ThreadFreeze::ThreadFreeze()
{
    AcquireSRWLockExclusive(&freezeLock);
    frozenCount = 0;
    allFrozen_ = ListOtherThreads();
    for (std::size_t i = 0; i < threadIdCount; ++i)
        if (!Freeze(threadIds[i]))
            allFrozen_ = false;
}

ThreadFreeze::~ThreadFreeze()
{
    for (std::size_t i = 0; i < frozenCount; ++i)
    {
        ResumeThread(frozen[i].handle);
        CloseHandle(frozen[i].handle);
    }
    frozenCount = 0;
    ReleaseSRWLockExclusive(&freezeLock);
}

std::size_t ThreadFreeze::Count() const { return frozenCount; }

std::uintptr_t ThreadFreeze::InstructionPointer(std::size_t i) const { return frozen[i].rip; }

bool ThreadFreeze::MoveInstructionPointer(std::size_t i, std::uintptr_t rip)
{
    scratchContext.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(frozen[i].handle, &scratchContext))
        return false;
    scratchContext.Rip = rip;
    if (!SetThreadContext(frozen[i].handle, &scratchContext))
        return false;
    frozen[i].rip = rip;
    InterlockedIncrement64(&threadsMoved);
    return true;
}

bool ThreadFreeze::AnyInstructionPointerIn(std::uintptr_t begin, std::uintptr_t end) const
{
    for (std::size_t i = 0; i < frozenCount; ++i)
        if (frozen[i].rip >= begin && frozen[i].rip < end)
            return true;
    return false;
}

std::uint64_t ThreadsMovedSoFar() { return static_cast<std::uint64_t>(threadsMoved); }
