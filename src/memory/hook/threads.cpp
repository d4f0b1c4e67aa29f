// Holding every other thread of the process still: suspending the listed threads, reading where they
// stand through the context readers, listing again until none is new, under the loader's lock; then
// what ThreadFreeze answers about them, and letting them go.
#include "memory/hook/threads.hpp"

#include "memory/hook/context_reader.hpp"
#include "memory/hook/ntdll.hpp"
#include "memory/hook/thread_list.hpp"

#include <windows.h>

namespace
{
static_assert(kMaxThreads <= kMaxContextReads, "every held thread's context is read in one hand-over");

// Listing passes before the freeze gives up: each pass holds every thread the one before found, so only a
// thread that a not-yet-held thread started in between can be new; a second pass normally finds none.
constexpr int kMaxListings = 64;
// Whole freezes tried before one counts as failed.
constexpr int kMaxAttempts = 20;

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
ThreadList listed; // the other threads, opened before any is suspended
FrozenThread frozen[kMaxThreads];
std::size_t frozenCount = 0;
HANDLE readTargets[kMaxThreads]; // the handles of frozen[] whose contexts are read next
CONTEXT scratchContext;          // CONTEXT carries its own 16-byte alignment
volatile LONG64 threadsMoved = 0;
bool keepReaders = false; // PrepareThreadFreeze was called and FinishThreadFreezes not yet

bool IsOwn(DWORD id)
{
    return id == GetCurrentThreadId() || IsReader(id);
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

// The contexts of frozen[first, frozenCount), in that order; null when they could not be read.
const ReadResult* ReadHeldContexts(std::size_t first)
{
    const std::size_t count = frozenCount - first;
    for (std::size_t i = 0; i < count; ++i)
        readTargets[i] = frozen[first + i].notStarted ? nullptr : frozen[first + i].handle;
    return ReadContexts(readTargets, count);
}

// Reads the contexts of the held threads from `first` on; one that has ended meanwhile is dropped. False
// when a live one could not be read.
bool ReadHeldFrom(std::size_t first)
{
    if (first == frozenCount) return true;
    const ReadResult* results = ReadHeldContexts(first);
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
    for (std::size_t i = 0; i < listed.count; ++i)
    {
        if (IsFrozen(listed.threads[i].id))
            CloseHandle(listed.threads[i].handle);
        else if (!Suspend(listed.threads[i]))
            failed = true;
    }
    listed.count = 0;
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
    loaderLocked = LockLoaderLock(loaderCookie);
}

void LetLoaderLockGo()
{
    if (loaderLocked) UnlockLoaderLock(loaderCookie);
    loaderLocked = false;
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
        const bool complete = ListOtherThreads(listed, IsOwn, frozenCount == 0);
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
    ReadFreeReadersContext();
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
