// The thin layer over ntdll that the thread freezer stands on: its functions, looked up once, and the
// queries and the loader's lock made through them.
#include "memory/hook/ntdll.hpp"

#include <winternl.h>

#include <cstddef>
#include <cstring>

namespace
{
// ntdll's walk over the threads of one process, handle by handle (Windows Vista and later, and Wine).
// It costs a fraction of a Toolhelp snapshot, which lists every thread of every process.
using NtGetNextThreadFunction = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access,
                                             ULONG attributes, ULONG flags, HANDLE* next);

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
} // namespace

void LookUpNtdllFunctions()
{
    Ntdll();
}

bool HasNextThreadWalk()
{
    return Ntdll().nextThread != nullptr;
}

LONG NextThread(HANDLE current, ACCESS_MASK access, HANDLE* next)
{
    return Ntdll().nextThread(GetCurrentProcess(), current, access, 0, 0, next);
}

bool QueryBasicInformation(HANDLE thread, BasicThreadInformation& information)
{
    const NtQueryInformationThreadFunction query = Ntdll().queryThread;
    return query && query(thread, kThreadBasicInformation, &information, sizeof(information), nullptr) == 0;
}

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

bool LockLoaderLock(ULONG_PTR& cookie)
{
    const NtdllFunctions& ntdll = Ntdll();
    return ntdll.lockLoader && ntdll.unlockLoader && ntdll.lockLoader(0, nullptr, &cookie) == 0;
}

void UnlockLoaderLock(ULONG_PTR cookie)
{
    Ntdll().unlockLoader(0, cookie);
}
