// The kit's context readers: their threads, the reads and counts handed over to them, and their end.
//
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
#include "memory/hook/context_reader.hpp"

#include "memory/hook/ntdll.hpp"
#include "memory/hook/process_exit.hpp"

namespace
{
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
    HANDLE targets[kMaxContextReads];
    ReadResult results[kMaxContextReads];
    alignas(8) BYTE processList[256 * 1024]; // the system's process listing, for a count
};
constexpr DWORD kContextReadTimeoutMs = 200; // for one read: the wait goes on while reads make progress
constexpr DWORD kReaderStartTimeoutMs = 5000;
constexpr DWORD kReaderEndTimeoutMs = 5000;
constexpr DWORD kCountTimeoutMs = 50; // about 1.5 ms under Wine; beyond this, the count is given up
constexpr int kMaxReaders = 4;
ContextReader readers[kMaxReaders];
CONTEXT hereContext; // for reads on this thread; CONTEXT carries its own 16-byte alignment

// A null handle: a thread that has not started, with nothing to read.
ReadResult ReadOne(HANDLE thread, CONTEXT& context)
{
    if (!thread) return {0, 0};
    context.ContextFlags = CONTEXT_CONTROL;
    return GetThreadContext(thread, &context) ? ReadResult{context.Rip, context.Rsp} : ReadResult{0, 0};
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

// Under the loader's lock no reader can be started: this thread reads the contexts itself. A thread the
// game has just started waits for that lock too, and can be stopped and read there; only one whose
// creator was held in the very middle of creating it could still make a read wait (a hook removed while
// the plugin is unloaded in a running game, which is rare).
ReadResult directResults[kMaxContextReads];

const ReadResult* ReadContextsHere(const HANDLE* threads, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        directResults[i] = ReadOne(threads[i], hereContext);
    }
    return directResults;
}

// Hands the reads over and waits while they make progress; false when they stopped (the reader is then
// busy until it comes back).
bool AwaitReads(ContextReader& reader)
{
    SetEvent(reader.wake);
    for (LONG seen = 0; WaitForSingleObject(reader.done, kContextReadTimeoutMs) != WAIT_OBJECT_0;)
    {
        const LONG now = reader.progress;
        if (now == seen)
        {
            InterlockedExchange(&reader.cancelled, 1);
            reader.busy = true;
            return false;
        }
        seen = now;
    }
    return true;
}
} // namespace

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

bool IsReader(DWORD id)
{
    for (const ContextReader& reader : readers)
        if (reader.thread && reader.id == id) return true;
    return false;
}

ULONG LiveReaders()
{
    ULONG live = 0;
    for (const ContextReader& reader : readers)
        live += reader.thread != nullptr;
    return live;
}

const ReadResult* ReadContexts(const HANDLE* threads, std::size_t count)
{
    ContextReader* reader = FreeReader();
    if (!reader) return HoldsLoaderLock() ? ReadContextsHere(threads, count) : nullptr;
    for (std::size_t i = 0; i < count; ++i)
        reader->targets[i] = threads[i];
    reader->count = count;
    reader->progress = 0;
    reader->cancelled = 0;
    reader->counting = 0;
    return AwaitReads(*reader) ? reader->results : nullptr;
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

void ReadFreeReadersContext()
{
    if (const ContextReader* reader = FreeReader())
        if (SuspendThread(reader->thread) != static_cast<DWORD>(-1))
        {
            hereContext.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(reader->thread, &hereContext);
            ResumeThread(reader->thread);
        }
}
