#pragma once
// Listing the process's threads: opening every other thread of the process, before anything is suspended,
// and what one query tells of each (its id, its TEB, whether it has started).
#include <windows.h>

#include <cstddef>

constexpr std::size_t kMaxThreads = 4096;

// A thread as the listing found it: its id and TEB come from one query, made once per thread (under Wine
// every such query is a call to the Wine server).
struct ListedThread
{
    HANDLE handle;
    DWORD id;
    const void* teb; // null when not known
};

// The other threads, opened; whoever takes a handle over from here sets `count` back.
struct ThreadList
{
    ListedThread threads[kMaxThreads] = {};
    std::size_t count = 0;
};

// The lister's own threads, which it leaves out (this thread, and what else its caller runs).
using OwnThreadQuery = bool (*)(DWORD id);

// Opens every other thread of this process into `list`, which it empties first, before anything is
// suspended. The fallback, a Toolhelp snapshot, only when `mayAllocate`. False when one may be missing.
bool ListOtherThreads(ThreadList& list, OwnThreadQuery isOwn, bool mayAllocate);

// A thread's id and TEB, from one query (the TEB null when not known).
ListedThread Describe(HANDLE thread);

// Whether a suspended thread whose TEB was not known at the listing has still not run its first
// instruction; `teb` gets the TEB as the system now knows it.
bool HasNotStarted(HANDLE thread, const void*& teb);
