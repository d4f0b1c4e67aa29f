#include "memory/hook/threads.hpp"

#include "memory/hook/process_exit.hpp"

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstring>

namespace
{
constexpr std::size_t kMaxThreads = 4096;
// Listing passes before the freeze gives up: each pass holds every thread the one before found, so only a
// thread that a not-yet-held thread started in between can be new; a second pass normally finds none.
constexpr int kMaxListings = 64;
// Walks over the thread list that may start again because the thread they stood on ended.
constexpr int kMaxWalks = 8;
// Whole freezes tried before one counts as failed.
constexpr int kMaxAttempts = 20;

// A thread as the listing found it: its id and TEB come from one query, made once per thread (under Wine
// every such query is a call to the Wine server).
struct ListedThread
{
    HANDLE handle;
    DWORD id;
    const void* teb; // null when not known
};

struct FrozenThread
{
    HANDLE handle;
    DWORD id;
    const void* teb;
    std::uintptr_t rip; // 0 when the context could not be read
    std::uintptr_t rsp;
    std::uintptr_t stackBase; // top of the stack rsp lies in; 0 when not known
    bool notStarted;          // has not run its first instruction: nothing to read, nothing on its stack
};

// Static, because the freeze must not allocate. Guarded by freezeLock.
SRWLOCK freezeLock = SRWLOCK_INIT;
ListedThread listed[kMaxThreads]; // the other threads, opened before any is suspended
std::size_t listedCount = 0;
FrozenThread frozen[kMaxThreads];
std::size_t frozenCount = 0;
CONTEXT scratchContext; // CONTEXT carries its own 16-byte alignment
volatile LONG64 threadsMoved = 0;

constexpr DWORD kThreadAccess =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;
constexpr LONG kStatusNoMoreEntries = static_cast<LONG>(0x8000001A);

// ntdll's walk over the threads of one process, handle by handle (Windows Vista and later, and Wine).
// It costs a fraction of a Toolhelp snapshot, which lists every thread of every process.
using NtGetNextThreadFunction = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                             ULONG attributes, ULONG flags, HANDLE* next);

// Where a thread's TEB is, which starts with the NT_TIB that holds its stack's bounds.
struct ThreadBasicInformation
{
    LONG exitStatus;
    void* tebBaseAddress;
    void* uniqueProcess;
    void* uniqueThread;
    ULONG_PTR affinityMask;
    LONG priority;
    LONG basePriority;
};
using NtQueryInformationThreadFunction = LONG(NTAPI*)(HANDLE thread, int informationClass, void* information,
                                                      ULONG length, ULONG* returnLength);
constexpr int kThreadBasicInformation = 0;

FARPROC NtdllFunction(const char* name)
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name);
}

using NtQuerySystemInformationFunction = LONG(NTAPI*)(SYSTEM_INFORMATION_CLASS, void*, ULONG, ULONG*);
using LdrLockLoaderLockFunction = LONG(NTAPI*)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
using LdrUnlockLoaderLockFunction = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);

// Looked up once, on the first freeze, before anything is suspended.
struct NtdllFunctions
{
    NtGetNextThreadFunction nextThread;
    NtQueryInformationThreadFunction queryThread;
    NtQuerySystemInformationFunction querySystem;
    LdrLockLoaderLockFunction lockLoader;
    LdrUnlockLoaderLockFunction unlockLoader;
};

const NtdllFunctions& Ntdll()
{
    static const NtdllFunctions functions{
        reinterpret_cast<NtGetNextThreadFunction>(reinterpret_cast<void*>(NtdllFunction("NtGetNextThread"))),
        reinterpret_cast<NtQueryInformationThreadFunction>(
            reinterpret_cast<void*>(NtdllFunction("NtQueryInformationThread"))),
        reinterpret_cast<NtQuerySystemInformationFunction>(
            reinterpret_cast<void*>(NtdllFunction("NtQuerySystemInformation"))),
        reinterpret_cast<LdrLockLoaderLockFunction>(
            reinterpret_cast<void*>(NtdllFunction("LdrLockLoaderLock"))),
        reinterpret_cast<LdrUnlockLoaderLockFunction>(
            reinterpret_cast<void*>(NtdllFunction("LdrUnlockLoaderLock")))};
    return functions;
}

bool IsReader(DWORD id);

void CloseListed()
{
    for (std::size_t i = 0; i < listedCount; ++i)
        CloseHandle(listed[i].handle);
    listedCount = 0;
}

bool QueryBasicInformation(HANDLE thread, ThreadBasicInformation& information)
{
    const NtQueryInformationThreadFunction query = Ntdll().queryThread;
    return query && query(thread, kThreadBasicInformation, &information, sizeof(information), nullptr) == 0;
}

ListedThread Describe(HANDLE thread)
{
    ThreadBasicInformation information{};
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
    ThreadBasicInformation information{};
    if (!QueryBasicInformation(thread, information)) return false;
    teb = information.tebBaseAddress;
    return !teb;
}

bool IsOwn(DWORD id)
{
    return id == GetCurrentThreadId() || IsReader(id);
}

// Adds a thread to the list unless it is this thread or a reader. False when the list is full.
bool AddListed(const ListedThread& thread)
{
    if (IsOwn(thread.id))
    {
        CloseHandle(thread.handle);
        return true;
    }
    if (listedCount == kMaxThreads)
    {
        CloseHandle(thread.handle);
        return false;
    }
    listed[listedCount++] = thread;
    return true;
}

// One walk from the first thread on. False when it stopped early (the thread it stood on has ended, say).
bool WalkWithNextThread(NtGetNextThreadFunction nextThread, bool& full)
{
    HANDLE current = nullptr;
    HANDLE skipped = nullptr; // this thread or a reader: kept open only until the walk has gone on from it
    LONG status;
    for (;;)
    {
        HANDLE next = nullptr;
        status = nextThread(GetCurrentProcess(), current, kThreadAccess, 0, 0, &next);
        if (skipped && current == skipped)
        {
            CloseHandle(skipped);
            skipped = nullptr;
        }
        if (status != 0) break;
        const ListedThread thread = Describe(next);
        if (IsOwn(thread.id))
            skipped = next;
        else if (listedCount < kMaxThreads)
            listed[listedCount++] = thread;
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
bool ListWithNextThread()
{
    const NtGetNextThreadFunction nextThread = Ntdll().nextThread;
    if (!nextThread) return false;
    bool full = false;
    for (int walk = 0; walk < kMaxWalks && !full; ++walk)
        if (WalkWithNextThread(nextThread, full) && !full) return true;
    CloseListed();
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
bool ListWithSnapshot()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    const DWORD process = GetCurrentProcessId();
    bool complete = true;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more && complete; more = Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID != process || IsOwn(entry.th32ThreadID)) continue;
        if (HANDLE thread = OpenThread(kThreadAccess, FALSE, entry.th32ThreadID))
            complete = AddListed(Describe(thread));
        else
            complete = !StillExists(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return complete;
}

// Opens every other thread of this process, before anything is suspended. False when one may be missing.
bool ListOtherThreads()
{
    listedCount = 0;
    Ntdll();
    // The Toolhelp snapshot allocates from the heap: only while no thread is held, since a held thread may
    // own the heap's lock.
    return ListWithNextThread() || (frozenCount == 0 && ListWithSnapshot());
}

bool HasExited(HANDLE thread)
{
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) && code != STILL_ACTIVE;
}

// The top of the stack that `rsp` lies in, from the thread's TEB; 0 when rsp is not in that stack (a stack
// the game switched to on its own) or the TEB is not known.
std::uintptr_t StackBase(const void* teb, std::uintptr_t rsp)
{
    if (!teb) return 0;
    const auto* tib = static_cast<const NT_TIB*>(teb);
    const auto base = reinterpret_cast<std::uintptr_t>(tib->StackBase);
    const auto limit = reinterpret_cast<std::uintptr_t>(tib->StackLimit);
    return rsp >= limit && rsp < base ? base : 0;
}

// Reading a suspended thread's context can wait for ever under Wine: the thread must acknowledge the
// suspension itself, and a thread whose creator was suspended in the middle of creating it cannot start.
// So contexts are read by threads of the kit's own, which the freeze leaves running, and the freezer waits
// for each read only so long; the attempt then fails, every thread is let go, and the next attempt uses a
// reader that is free again, or starts another (at most a few). A reader reads all the threads held in one
// pass at once (one hand-over instead of one per thread), into buffers of its own: one that timed out and
// finishes late writes nothing the freeze still uses.
//
// Readers live only as long as the freeze that needs them, or, after PrepareThreadFreeze, until
// FinishThreadFreezes: a game or loader may wait for every thread a plugin started, and nothing of the
// kit may run once its work is done.
struct ReadResult
{
    std::uintptr_t rip; // 0: not read
    std::uintptr_t rsp;
};

struct ContextReader
{
    HANDLE thread = nullptr; // null: a free slot
    DWORD id = 0;
    HANDLE wake = nullptr;      // auto-reset: reads are asked for, or the end
    HANDLE done = nullptr;      // auto-reset: they have finished
    bool busy = false;          // reads that timed out may still finish
    volatile LONG ending = 0;   // asked to end: returns when it next wakes
    volatile LONG counting = 0; // the task asked for: count the process's threads, else read contexts
    ULONG threadCount = 0;      // what the last count found (0: not known)
    std::size_t count = 0;
    volatile LONG progress = 0;  // reads finished so far
    volatile LONG cancelled = 0; // the freeze gave up on these reads: stop
    CONTEXT context;
    HANDLE targets[kMaxThreads];
    ReadResult results[kMaxThreads];
    alignas(8) BYTE processList[256 * 1024]; // the system's process listing, for a count
};
constexpr DWORD kContextReadTimeoutMs = 200; // for one read: the wait goes on while reads make progress
constexpr DWORD kReaderStartTimeoutMs = 5000;
constexpr DWORD kReaderEndTimeoutMs = 5000;
constexpr DWORD kCountTimeoutMs = 50; // about 1.5 ms under Wine; beyond this, the count is given up
constexpr int kMaxReaders = 4;
ContextReader readers[kMaxReaders];
bool keepReaders = false; // PrepareThreadFreeze was called and FinishThreadFreezes not yet

// A null handle: a thread that has not started, with nothing to read.
ReadResult ReadOne(HANDLE thread, CONTEXT& context)
{
    if (!thread) return {0, 0};
    context.ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(thread, &context) ? ReadResult{context.Rip, context.Rsp} : ReadResult{0, 0};
}

// The number of threads of this process, from one system-wide query into `buffer`; 0 when it cannot be
// had (the buffer too small for the system's processes, say).
ULONG ThreadsOfThisProcess(BYTE* buffer, ULONG size)
{
    const NtQuerySystemInformationFunction query = Ntdll().querySystem;
    if (!query || query(SystemProcessInformation, buffer, size, nullptr) != 0) return 0;
    const auto self = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentProcessId()));
    for (std::size_t at = 0;;)
    {
        const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer + at);
        if (process->UniqueProcessId == self) return process->NumberOfThreads;
        if (process->NextEntryOffset == 0 || at + process->NextEntryOffset >= size) return 0;
        at += process->NextEntryOffset;
    }
}

DWORD WINAPI ReaderThread(void* parameter)
{
    auto& reader = *static_cast<ContextReader*>(parameter);
    SetEvent(reader.done); // started: past the loader's thread start-up, which takes its lock and the heap's
    for (;;)
    {
        WaitForSingleObject(reader.wake, INFINITE);
        if (reader.ending) return 0;
        if (reader.counting)
        {
            reader.threadCount = ThreadsOfThisProcess(reader.processList, sizeof(reader.processList));
            SetEvent(reader.done);
            continue;
        }
        for (std::size_t i = 0; i < reader.count && !reader.cancelled; ++i)
        {
            reader.results[i] = ReadOne(reader.targets[i], reader.context);
            InterlockedIncrement(&reader.progress);
        }
        SetEvent(reader.done);
    }
}

ContextReader* FreeReader()
{
    for (ContextReader& reader : readers)
    {
        if (!reader.thread || reader.ending) continue;
        if (reader.busy && WaitForSingleObject(reader.done, 0) == WAIT_OBJECT_0) reader.busy = false;
        if (!reader.busy) return &reader;
    }
    return nullptr;
}

// Whether this thread holds the loader's lock (a hook removed while the plugin is unloaded by FreeLibrary).
// A thread started now would wait for that lock before its first instruction.
bool HoldsLoaderLock()
{
    static RTL_CRITICAL_SECTION* const lock = []() -> RTL_CRITICAL_SECTION*
    {
        using GetPebFunction = const std::uint8_t*(NTAPI*)();
        const auto currentPeb =
            reinterpret_cast<GetPebFunction>(reinterpret_cast<void*>(NtdllFunction("RtlGetCurrentPeb")));
        if (!currentPeb) return nullptr;
        constexpr std::size_t kLoaderLockInPeb = 0x110; // PEB.LoaderLock on x64, a critical section
        RTL_CRITICAL_SECTION* loaderLock = nullptr;
        std::memcpy(&loaderLock, currentPeb() + kLoaderLockInPeb, sizeof(loaderLock));
        return loaderLock;
    }();
    return lock &&
           lock->OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

// Before anything is suspended: starting a thread takes the loader's and the heap's locks.
void EnsureReader()
{
    if (FreeReader() || HoldsLoaderLock()) return;
    for (ContextReader& reader : readers)
    {
        if (reader.thread) continue;
        if (!reader.wake) reader.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!reader.done) reader.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!reader.wake || !reader.done) return;
        ResetEvent(reader.done);
        reader.thread = CreateThread(nullptr, 64 * 1024, ReaderThread, &reader, 0, &reader.id);
        if (!reader.thread) return;
        // A thread still starting holds the loader's lock and may wait for the heap's: it must be past that
        // before any thread is suspended, or it may wait for a held thread while the freezer waits for it.
        if (WaitForSingleObject(reader.done, kReaderStartTimeoutMs) != WAIT_OBJECT_0) reader.busy = true;
        return;
    }
}

// After the freeze, every thread let go: each reader finishes what it reads (if anything) and returns.
// One that does not end in time stays asked to, is never used again and is waited for at the next end.
void EndReaders()
{
    for (ContextReader& reader : readers)
        if (reader.thread)
        {
            InterlockedExchange(&reader.ending, 1);
            SetEvent(reader.wake);
        }
    for (ContextReader& reader : readers)
    {
        if (!reader.thread || WaitForSingleObject(reader.thread, kReaderEndTimeoutMs) != WAIT_OBJECT_0)
            continue;
        CloseHandle(reader.thread);
        reader.thread = nullptr;
        reader.id = 0;
        reader.busy = false;
        reader.ending = 0;
    }
}

// When the plugin is unloaded while the game runs with a reader left (one that never came back from a
// read), it goes with the plugin. At process exit it has been ended already.
struct ReadersEnd
{
    ~ReadersEnd()
    {
        if (ProcessIsExiting()) return;
        for (ContextReader& reader : readers)
            if (reader.thread)
            {
                TerminateThread(reader.thread, 0);
                CloseHandle(reader.thread);
                reader.thread = nullptr;
            }
    }
} readersEnd;

bool IsReader(DWORD id)
{
    for (const ContextReader& reader : readers)
        if (reader.thread && reader.id == id) return true;
    return false;
}

HANDLE ReadTarget(const FrozenThread& thread)
{
    return thread.notStarted ? nullptr : thread.handle;
}

// Under the loader's lock no reader can be started: this thread reads the contexts itself. A thread the
// game has just started waits for that lock too, and can be stopped and read there; only one whose
// creator was held in the very middle of creating it could still make a read wait (a hook removed while
// the plugin is unloaded in a running game, which is rare).
ReadResult directResults[kMaxThreads];

const ReadResult* ReadContextsHere(std::size_t first, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        directResults[i] = ReadOne(ReadTarget(frozen[first + i]), scratchContext);
    }
    return directResults;
}

// Reads the contexts of frozen[first, first + count) through a free reader; their results in the order
// given, or null when there is no reader or its reads stopped making progress.
const ReadResult* ReadContexts(std::size_t first, std::size_t count)
{
    ContextReader* reader = FreeReader();
    if (!reader) return HoldsLoaderLock() ? ReadContextsHere(first, count) : nullptr;
    for (std::size_t i = 0; i < count; ++i)
        reader->targets[i] = ReadTarget(frozen[first + i]);
    reader->count = count;
    reader->progress = 0;
    reader->cancelled = 0;
    reader->counting = 0;
    SetEvent(reader->wake);
    for (LONG seen = 0; WaitForSingleObject(reader->done, kContextReadTimeoutMs) != WAIT_OBJECT_0;)
    {
        const LONG now = reader->progress;
        if (now == seen)
        {
            InterlockedExchange(&reader->cancelled, 1);
            reader->busy = true;
            return nullptr;
        }
        seen = now;
    }
    return reader->results;
}

bool StackPointsInto(std::uintptr_t rsp, std::uintptr_t stackBase, std::uintptr_t begin, std::uintptr_t end)
{
    const auto* word = reinterpret_cast<const std::uintptr_t*>((rsp + 7) & ~std::uintptr_t{7});
    const auto* top = reinterpret_cast<const std::uintptr_t*>(stackBase);
    for (; word < top; ++word)
        if (*word >= begin && *word < end) return true;
    return false;
}

bool IsFrozen(DWORD id)
{
    for (std::size_t i = 0; i < frozenCount; ++i)
        if (frozen[i].id == id) return true;
    return false;
}

// Suspends one listed thread and adds it to the held ones (its context not read yet). False when it is
// alive but could not be suspended.
bool Suspend(const ListedThread& thread)
{
    if (SuspendThread(thread.handle) == static_cast<DWORD>(-1))
    {
        const bool gone = HasExited(thread.handle);
        CloseHandle(thread.handle);
        return gone;
    }
    FrozenThread& held = frozen[frozenCount++];
    held = FrozenThread{thread.handle, thread.id, thread.teb, 0, 0, 0, false};
    // A TEB known at the listing means the thread has started; one not known then may have been since.
    if (!held.teb) held.notStarted = HasNotStarted(held.handle, held.teb);
    return true;
}

// Reads the contexts of the held threads from `first` on; one that has ended meanwhile is dropped. False
// when a live one could not be read.
bool ReadHeldFrom(std::size_t first)
{
    if (first == frozenCount) return true;
    const ReadResult* results = ReadContexts(first, frozenCount - first);
    if (!results) return false;
    bool readAll = true;
    std::size_t kept = first;
    for (std::size_t i = first; i < frozenCount; ++i)
    {
        FrozenThread held = frozen[i];
        const ReadResult& result = results[i - first];
        if (held.notStarted)
        {
            frozen[kept++] = held;
            continue;
        }
        if (!result.rip && HasExited(held.handle))
        {
            CloseHandle(held.handle);
            continue;
        }
        held.rip = result.rip;
        held.rsp = result.rsp;
        held.stackBase = result.rip ? StackBase(held.teb, held.rsp) : 0;
        readAll = readAll && result.rip != 0;
        frozen[kept++] = held;
    }
    frozenCount = kept;
    return readAll;
}

// Holds every listed thread that is not held yet; how many were new, or -1 when one could not be held.
// All are asked to stop before any context is read: SuspendThread only asks, reading a context waits until
// that thread has really stopped, and this way they stop at the same time rather than one after another.
int FreezeListed()
{
    const std::size_t first = frozenCount;
    bool failed = false;
    for (std::size_t i = 0; i < listedCount; ++i)
    {
        if (IsFrozen(listed[i].id))
            CloseHandle(listed[i].handle);
        else if (!Suspend(listed[i]))
            failed = true;
    }
    listedCount = 0;
    if (!ReadHeldFrom(first) || failed) return -1;
    return static_cast<int>(frozenCount - first);
}

// This thread's stack from the kit's entry frame up, read when a freeze begins. This thread is never
// suspended, but it may be inside hook code itself (a callback that removes a hook).
std::uintptr_t ownStackFrom = 0;
std::uintptr_t ownStackBase = 0;

void ThawAll()
{
    for (std::size_t i = 0; i < frozenCount; ++i)
    {
        ResumeThread(frozen[i].handle);
        CloseHandle(frozen[i].handle);
    }
    frozenCount = 0;
}

// The loader's lock, held from before the first thread is suspended until the last is let go. A game
// thread that ends the process (ExitProcess) takes this lock before it kills the other threads: without
// it, the game's thread could be suspended in the middle of its exit, the freezing thread then killed by
// it, and the game's thread would stay suspended for ever, the game never ending. With it, the exit waits
// until the freeze is over. (Starting a thread takes this lock too: the readers are started first.)
ULONG_PTR loaderCookie = 0;
bool loaderLocked = false;

void HoldLoaderLock()
{
    const NtdllFunctions& ntdll = Ntdll();
    loaderLocked = ntdll.lockLoader && ntdll.unlockLoader && ntdll.lockLoader(0, nullptr, &loaderCookie) == 0;
}

void LetLoaderLockGo()
{
    if (loaderLocked) Ntdll().unlockLoader(0, loaderCookie);
    loaderLocked = false;
}

// The threads of this process, counted while threads are held. The system's listing allocates, under Wine
// on the Unix side, and a held thread may hold that allocator's lock: so a reader counts, and the freezer
// waits for it only so long (a reader that did not come back is busy until it does). 0 when not known.
ULONG CountThreadsThroughReader()
{
    ContextReader* reader = FreeReader();
    if (!reader) return 0;
    reader->counting = 1;
    SetEvent(reader->wake);
    if (WaitForSingleObject(reader->done, kCountTimeoutMs) != WAIT_OBJECT_0)
    {
        reader->busy = true;
        return 0;
    }
    return reader->threadCount;
}

ULONG LiveReaders()
{
    ULONG live = 0;
    for (const ContextReader& reader : readers)
        live += reader.thread != nullptr;
    return live;
}

// True when every thread of the process is held, is this one or is a reader: then no thread can have
// started since the list was taken, and a second walk over the threads (a handle opened and closed for
// each, costly under Wine with many threads) is not needed. The count itself lists every process of the
// system (about 1.5 ms under Wine here), so it is only asked for after a listing of many threads.
constexpr std::size_t kCountAfterListingOf = 32;

bool AllThreadsCounted()
{
    const ULONG threads = CountThreadsThroughReader();
    return threads != 0 && threads == frozenCount + 1 + LiveReaders();
}

// A listed thread can start another before it is itself suspended: list again until a pass finds no
// thread that is not held (or a count shows there is none). Only then is every thread of the process
// still.
bool HoldEveryThread()
{
    for (int pass = 0; pass < kMaxListings; ++pass)
    {
        const bool complete = ListOtherThreads();
        const int fresh = FreezeListed();
        if (!complete || fresh < 0) return false;
        if (fresh == 0 || (static_cast<std::size_t>(fresh) >= kCountAfterListingOf && AllThreadsCounted()))
            return true;
    }
    return false;
}
} // namespace

// A thread that is just starting or ending can refuse to be suspended or read for a moment: let everything
// go and try again a few times before giving up.
ThreadFreeze::ThreadFreeze(const void* ownFrame)
{
    AcquireSRWLockExclusive(&freezeLock);
    frozenCount = 0;
    const int onOwnStack = 0;
    ownStackFrom = reinterpret_cast<std::uintptr_t>(ownFrame ? ownFrame : &onOwnStack);
    ownStackBase = StackBase(Describe(GetCurrentThread()).teb, ownStackFrom);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt)
    {
        EnsureReader();
        HoldLoaderLock();
        allFrozen_ = HoldEveryThread();
        if (allFrozen_) return;
        ThawAll();
        LetLoaderLockGo();
        Sleep(attempt < kMaxAttempts / 2 ? 0 : 1);
    }
}

ThreadFreeze::~ThreadFreeze()
{
    ThawAll();
    LetLoaderLockGo();
    if (!keepReaders) EndReaders();
    ReleaseSRWLockExclusive(&freezeLock);
}

std::size_t ThreadFreeze::Count() const
{
    return frozenCount;
}

std::uintptr_t ThreadFreeze::InstructionPointer(std::size_t i) const
{
    return frozen[i].rip;
}

bool ThreadFreeze::MoveInstructionPointer(std::size_t i, std::uintptr_t rip)
{
    scratchContext.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(frozen[i].handle, &scratchContext)) return false;
    scratchContext.Rip = rip;
    if (!SetThreadContext(frozen[i].handle, &scratchContext)) return false;
    frozen[i].rip = rip;
    InterlockedIncrement64(&threadsMoved);
    return true;
}

bool ThreadFreeze::AnyInstructionPointerIn(std::uintptr_t begin, std::uintptr_t end) const
{
    for (std::size_t i = 0; i < frozenCount; ++i)
        if (frozen[i].rip >= begin && frozen[i].rip < end) return true;
    return false;
}

bool ThreadFreeze::AnyThreadMayBeIn(std::uintptr_t begin, std::uintptr_t end) const
{
    // Without the stack's bounds, this thread must be assumed to be inside.
    if (!ownStackBase || StackPointsInto(ownStackFrom, ownStackBase, begin, end)) return true;
    return AnyOtherThreadMayBeIn(begin, end);
}

bool ThreadFreeze::AnyOtherThreadMayBeIn(std::uintptr_t begin, std::uintptr_t end) const
{
    for (std::size_t i = 0; i < frozenCount; ++i)
    {
        const FrozenThread& thread = frozen[i];
        if (thread.notStarted) continue;
        if ((thread.rip >= begin && thread.rip < end) || !thread.stackBase ||
            StackPointsInto(thread.rsp, thread.stackBase, begin, end))
            return true;
    }
    return false;
}

// The reader is idle in its wait, past its start, so reading its context cannot wait for ever.
void PrepareThreadFreeze()
{
    AcquireSRWLockExclusive(&freezeLock);
    keepReaders = true;
    EnsureReader();
    if (const ContextReader* reader = FreeReader())
        if (SuspendThread(reader->thread) != static_cast<DWORD>(-1))
        {
            scratchContext.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(reader->thread, &scratchContext);
            ResumeThread(reader->thread);
        }
    ReleaseSRWLockExclusive(&freezeLock);
}

void FinishThreadFreezes()
{
    AcquireSRWLockExclusive(&freezeLock);
    keepReaders = false;
    EndReaders();
    ReleaseSRWLockExclusive(&freezeLock);
}

std::uint64_t ThreadsMovedSoFar()
{
    return static_cast<std::uint64_t>(threadsMoved);
}
