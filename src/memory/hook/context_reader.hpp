#pragma once
// The kit's context readers: threads of its own that read held threads' instruction and stack pointers,
// and count the process's threads, for a freezer that waits for each only so long.
#include <windows.h>

#include <cstddef>
#include <cstdint>

// The most reads handed over at once.
constexpr std::size_t kMaxContextReads = 4096;

struct ReadResult
{
    std::uintptr_t rip; // 0: not read
    std::uintptr_t rsp;
};

// Starts a reader unless one is free (or none can start: under the loader's lock). Before anything is
// suspended: starting a thread takes the loader's and the heap's locks.
void EnsureReader();
// Asks every reader to end and waits for each so long; one that does not end in time is waited for again
// at the next end.
void EndReaders();
bool IsReader(DWORD id);
ULONG LiveReaders();

// Reads the contexts of `threads` (a null handle: a thread that has not started, with nothing to read),
// through a free reader, or on this thread under the loader's lock; their results in the order given, or
// null when there is no reader or its reads stopped making progress. The results stay until the next call.
const ReadResult* ReadContexts(const HANDLE* threads, std::size_t count);

// The threads of this process, counted by a free reader; 0 when not known (no reader, or it took too long).
ULONG CountThreadsThroughReader();

// Suspends a free reader, reads its context and lets it go again: one context read, of a thread idle in its
// wait, past its start, so that the read cannot wait for ever.
void ReadFreeReadersContext();
