// Listing the process's threads: ntdll's walk over them, a Toolhelp snapshot when the walk is not there,
// and what one query tells of each thread.
#include "memory/hook/thread_list.hpp"

#include "memory/hook/ntdll.hpp"

#include <tlhelp32.h>

namespace
{
// Walks over the thread list that may start again because the thread they stood on ended.
constexpr int kMaxWalks = 8;

constexpr DWORD kThreadAccess =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;
constexpr LONG kStatusNoMoreEntries = static_cast<LONG>(0x8000001A);

void CloseListed(ThreadList& list)
{
    for (std::size_t i = 0; i < list.count; ++i)
        CloseHandle(list.threads[i].handle);
    list.count = 0;
}

// Adds a thread to the list unless it is one of the lister's own. False when the list is full.
bool AddListed(ThreadList& list, const ListedThread& thread, OwnThreadQuery isOwn)
{
    if (isOwn(thread.id))
    {
        CloseHandle(thread.handle);
        return true;
    }
    if (list.count == kMaxThreads)
    {
        CloseHandle(thread.handle);
        return false;
    }
    list.threads[list.count++] = thread;
    return true;
}

// One walk from the first thread on. False when it stopped early (the thread it stood on has ended, say).
bool WalkWithNextThread(ThreadList& list, OwnThreadQuery isOwn, bool& full)
{
    HANDLE current = nullptr;
    HANDLE skipped = nullptr; // one of the lister's own: kept open only until the walk has gone on from it
    LONG status;
    for (;;)
    {
        HANDLE next = nullptr;
        status = NextThread(current, kThreadAccess, &next);
        if (skipped && current == skipped)
        {
            CloseHandle(skipped);
            skipped = nullptr;
        }
        if (status != 0) break;
        const ListedThread thread = Describe(next);
        if (isOwn(thread.id))
            skipped = next;
        else if (list.count < kMaxThreads)
            list.threads[list.count++] = thread;
        else
        {
            CloseHandle(next);
            full = true;
            break;
        }
        current = next;
    }
    if (skipped) CloseHandle(skipped);
    return status == kStatusNoMoreEntries;
}

// False when the walk is not available or did not reach the end; the list is then empty. A walk that
// stopped early starts again from the first thread: threads listed twice are held once.
bool ListWithNextThread(ThreadList& list, OwnThreadQuery isOwn)
{
    if (!HasNextThreadWalk()) return false;
    bool full = false;
    for (int walk = 0; walk < kMaxWalks && !full; ++walk)
        if (WalkWithNextThread(list, isOwn, full) && !full) return true;
    CloseListed(list);
    return false;
}

// Whether a thread that could not be opened may still run: only a thread whose id no longer names a
// thread has ended. Any other refusal (access denied: a game or its anti-tamper code guarding its
// threads) leaves a live thread that cannot be held, and nothing may be written.
bool StillExists(DWORD id)
{
    if (GetLastError() == ERROR_INVALID_PARAMETER) return false;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!thread) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool running = !GetExitCodeThread(thread, &code) || code == STILL_ACTIVE;
    CloseHandle(thread);
    return running;
}

// The same list from a Toolhelp snapshot. False when it may be incomplete.
bool ListWithSnapshot(ThreadList& list, OwnThreadQuery isOwn)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    const DWORD process = GetCurrentProcessId();
    bool complete = true;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more && complete; more = Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID != process || isOwn(entry.th32ThreadID)) continue;
        if (HANDLE thread = OpenThread(kThreadAccess, FALSE, entry.th32ThreadID))
            complete = AddListed(list, Describe(thread), isOwn);
        else
            complete = !StillExists(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return complete;
}
} // namespace

bool ListOtherThreads(ThreadList& list, OwnThreadQuery isOwn, bool mayAllocate)
{
    list.count = 0;
    LookUpNtdllFunctions();
    // The Toolhelp snapshot allocates from the heap: only while no thread is held, since a held thread may
    // own the heap's lock.
    return ListWithNextThread(list, isOwn) || (mayAllocate && ListWithSnapshot(list, isOwn));
}

ListedThread Describe(HANDLE thread)
{
    BasicThreadInformation information{};
    if (QueryBasicInformation(thread, information))
        return {thread, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(information.uniqueThread)),
                information.tebBaseAddress};
    return {thread, GetThreadId(thread), nullptr};
}

// Under Wine a thread exists for the system before it runs: its creator asks the Wine server for it, then
// starts it, and the thread tells the server its TEB with its first request. A thread whose creator was
// suspended in between cannot start, so it can never acknowledge a suspension, and reading its context would
// wait for ever (FreeLibrary's thread holding the loader's lock, the game never coming back from it). Asked
// once the thread is suspended: a TEB still unknown then means it has run nothing, and when it starts it
// stops at once, before its first instruction, because it is suspended. (Windows knows every thread's TEB
// from its creation on.)
bool HasNotStarted(HANDLE thread, const void*& teb)
{
    BasicThreadInformation information{};
    if (!QueryBasicInformation(thread, information)) return false;
    teb = information.tebBaseAddress;
    return !teb;
}
