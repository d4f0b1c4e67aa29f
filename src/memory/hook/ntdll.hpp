#pragma once
// The thin layer over ntdll that the thread freezer stands on: ntdll's functions, looked up once, and what
// it asks of them (the next thread of the process, a thread's basic information, the count of this
// process's threads, the loader's lock).
#include <windows.h>

#include <cstdint>

// Looks ntdll's functions up, if not done yet. The lookup takes the loader's lock: before anything is
// suspended.
void LookUpNtdllFunctions();

// Whether ntdll walks the threads of one process (NtGetNextThread).
bool HasNextThreadWalk();
// The thread of this process after `current` (null: the first), opened with `access`; ntdll's status
// (0, or STATUS_NO_MORE_ENTRIES past the last). Only when HasNextThreadWalk().
LONG NextThread(HANDLE current, ACCESS_MASK access, HANDLE* next);

// Where a thread's TEB is, which starts with the NT_TIB that holds its stack's bounds.
struct BasicThreadInformation
{
    LONG exitStatus;
    void* tebBaseAddress;
    void* uniqueProcess;
    void* uniqueThread;
    ULONG_PTR affinityMask;
    LONG priority;
    LONG basePriority;
};
bool QueryBasicInformation(HANDLE thread, BasicThreadInformation& information);

// The number of threads of this process, from one system-wide query into `buffer`; 0 when it cannot be
// had (the buffer too small for the system's processes, say).
ULONG ThreadsOfThisProcess(BYTE* buffer, ULONG size);

// Whether this thread holds the loader's lock (a hook removed while the plugin is unloaded by FreeLibrary).
// A thread started now would wait for that lock before its first instruction.
bool HoldsLoaderLock();
// Takes the loader's lock; false when ntdll cannot (then there is nothing to let go).
bool LockLoaderLock(ULONG_PTR& cookie);
void UnlockLoaderLock(ULONG_PTR cookie);
