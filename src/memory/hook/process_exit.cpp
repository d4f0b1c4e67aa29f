// Asks ntdll whether the process is ending.
#include "memory/hook/process_exit.hpp"

#include <windows.h>

namespace
{
using RtlDllShutdownInProgressFunction = BOOLEAN(NTAPI*)();

RtlDllShutdownInProgressFunction ShutdownQuery()
{
    static const auto query = reinterpret_cast<RtlDllShutdownInProgressFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return query;
}
} // namespace

bool ProcessIsExiting()
{
    const RtlDllShutdownInProgressFunction query = ShutdownQuery();
    return query && query();
}
