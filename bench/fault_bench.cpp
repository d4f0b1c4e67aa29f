// What the fault log's handler costs a game that raises exceptions and handles them itself: the cost of
// one exception without the handler and with it, for an access violation in the game's code that the
// game's own handler (the last one asked) steps over, and for RaiseException that it continues.
#include "core/fault_log.hpp"
#include "memory/hook/mid_hook.hpp"
#include "plugin.hpp"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
constexpr int kExceptions = 20000;
constexpr DWORD kGameException = 0xE0001234; // a game's own continuable exception
constexpr int kHooks = 22;                   // as many as the plugin has

std::uint8_t* faultingRead = nullptr; // mov eax, [rcx] ; ret

LONG CALLBACK GameHandler(EXCEPTION_POINTERS* exception)
{
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode == kGameException) return EXCEPTION_CONTINUE_EXECUTION;
    if (record.ExceptionAddress != faultingRead) return EXCEPTION_CONTINUE_SEARCH;
    exception->ContextRecord->Rip += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

double NanosecondsEach(void (*raise)())
{
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (int i = 0; i < kExceptions; ++i)
        raise();
    QueryPerformanceCounter(&end);
    return 1e9 * static_cast<double>(end.QuadPart - start.QuadPart) /
           static_cast<double>(frequency.QuadPart) / kExceptions;
}

void AccessViolation()
{
    reinterpret_cast<std::uint32_t (*)(const void*)>(faultingRead)(reinterpret_cast<const void*>(16));
}

void GameException()
{
    RaiseException(kGameException, 0, 0, nullptr);
}

void HookCallback(HookContext&) {}

void Measure(const char* name, void (*raise)())
{
    const double without = NanosecondsEach(raise);
    WatchForFaults();
    const double with = NanosecondsEach(raise);
    StopWatchingForFaults();
    std::printf("%-36s without handler %8.0f ns, with it %8.0f ns, difference %+6.0f ns\n", name, without,
                with, with - without);
}
} // namespace

int main()
{
    thisModule = GetModuleHandleW(nullptr); // this program stands for the plugin
    auto* code = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    const std::uint8_t read[] = {0x8B, 0x01, 0xC3};
    faultingRead = code;
    std::memcpy(faultingRead, read, sizeof(read));
    // The kit's table as full as the plugin's: 22 hooks on small functions of their own.
    const std::uint8_t addSeven[] = {0x48, 0x8D, 0x04, 0x11, 0x48, 0x83, 0xC0, 0x07, 0xC3};
    std::vector<MidFunctionHook> hooks;
    for (int i = 0; i < kHooks; ++i)
    {
        std::uint8_t* function = code + 0x100 + 0x40 * i;
        std::memcpy(function, addSeven, sizeof(addSeven));
        hooks.push_back(CreateMidFunctionHook(function, HookCallback));
    }
    AddVectoredExceptionHandler(0, GameHandler);
    for (int round = 0; round < 3; ++round)
    {
        Measure("access violation in the game's code", AccessViolation);
        Measure("RaiseException of the game's", GameException);
    }
    return 0;
}
