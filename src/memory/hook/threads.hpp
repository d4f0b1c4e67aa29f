#pragma once
// Holding every other thread of the process still while code bytes change under them.
#include <cstddef>
#include <cstdint>

// Lists the process's threads, suspends each other thread and reads its instruction and stack pointers,
// then lists again until a listing finds no thread that is not held (a listed thread may have started one
// before it was suspended); the destructor resumes them. One freeze at a time (a second waits for the first
// to end).
//
// While frozen, a suspended thread may hold any lock of the heap, the loader or the C run-time: between
// construction and destruction the caller must not allocate, log, load libraries or do CRT I/O. The freeze
// itself uses static storage only.
//
// A thread that cannot be opened, suspended or read (access refused, or more threads than the table holds)
// is not held, and AllFrozen() says false: the caller must then write nothing that a running thread could
// be executing.
class ThreadFreeze
{
  public:
    // `ownFrame` is an address in the frame of the kit's entry point on this thread (a local of the routine
    // the caller called): this thread's stack counts from there up, so that the kit's own stack buffers,
    // which hold addresses of hook memory, do not count as uses.
    explicit ThreadFreeze(const void* ownFrame = nullptr);
    ~ThreadFreeze();
    ThreadFreeze(const ThreadFreeze&) = delete;
    ThreadFreeze& operator=(const ThreadFreeze&) = delete;

    bool AllFrozen() const { return allFrozen_; }
    std::size_t Count() const; // threads held
    std::uintptr_t InstructionPointer(std::size_t i) const;
    bool MoveInstructionPointer(std::size_t i, std::uintptr_t rip);
    bool AnyInstructionPointerIn(std::uintptr_t begin, std::uintptr_t end) const;
    // Whether code in [begin, end) may still be in use: a held thread executes there, or a word on its stack
    // between rsp and the stack base points there (a call made from there has not come back yet), or a
    // thread's stack could not be located. The freezing thread's own stack counts too: it may be running a
    // callback of the hook it removes. Stale words make it answer yes for longer, never no too early.
    bool AnyThreadMayBeIn(std::uintptr_t begin, std::uintptr_t end) const;
    // The same for the held threads only, leaving out the freezing thread's own stack.
    bool AnyOtherThreadMayBeIn(std::uintptr_t begin, std::uintptr_t end) const;

  private:
    bool allFrozen_ = true;
};

// Gets the first freeze's one-time costs over with, for a caller whose other threads need no system calls
// for a while (scanning, say): starts the kit's context reader and reads one context (the reader's own,
// held for that moment). Under Wine the first context read in a while makes the Wine server, when that
// thread is let go, rewrite its debug registers through the kernel, a call that can take tens of
// milliseconds the first time, during which the server answers no thread of the process. Optional.
// The reader then stays for the freezes that follow, until FinishThreadFreezes.
void PrepareThreadFreeze();

// Ends every thread the kit started for its freezes and waits until they have ended (a freeze without
// PrepareThreadFreeze ends its own as it ends). After it, nothing of the kit runs but hook code on the
// game's threads; a later freeze starts what it needs again.
void FinishThreadFreezes();

// Threads moved by MoveInstructionPointer since the process started (for tests and diagnostics).
std::uint64_t ThreadsMovedSoFar();
