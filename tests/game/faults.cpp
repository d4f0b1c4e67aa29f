// Faults of the game, in its own code and in the plugin's: what the plugin's log says of each.
#include "game.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C"
{
    std::uint32_t game_fault_read(const void* at);
    extern const std::uint8_t game_fault_read_after[];
    void lod_hlod(void* record);
}

namespace
{
// --crash-reporter: the game's own last handler for a crash, after every other handler (as a game's
// crash reporter is): it prints the exception and ends the process with exit code 3.
LONG CALLBACK ReportCrash(EXCEPTION_POINTERS* exception)
{
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_BREAKPOINT &&
        code != EXCEPTION_ILLEGAL_INSTRUCTION)
        return EXCEPTION_CONTINUE_SEARCH;
    std::printf("crash: 0x%lx\n", code);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

GameOption crashReporter("crash-reporter", 0,
                         [](const GameArgs&) { AddVectoredExceptionHandler(0, ReportCrash); });

// The game's handler for the faults it expects: the read goes on after the faulting instruction.
LONG CALLBACK SkipExpectedFault(EXCEPTION_POINTERS* exception)
{
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION ||
        record.ExceptionAddress != reinterpret_cast<void*>(&game_fault_read))
        return EXCEPTION_CONTINUE_SEARCH;
    exception->ContextRecord->Rip = reinterpret_cast<DWORD64>(game_fault_read_after);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// catch-faults <n>: n reads of address 16 that the game's own handler catches, the last one asked (so that
// the plugin's handler sees every one first).
GameCommand catchFaults("catch-faults", 1,
                        [](const GameArgs& a)
                        {
                            PVOID handler = AddVectoredExceptionHandler(0, SkipExpectedFault);
                            std::int64_t caught = 0;
                            for (std::int64_t i = 0; i < ArgInt(a[0]); ++i, ++caught)
                                game_fault_read(reinterpret_cast<const void*>(16));
                            RemoveVectoredExceptionHandler(handler);
                            Report("caught faults", "%lld", static_cast<long long>(caught));
                        });

// lod-hlod-unreadable: the HLOD routine on a record whose HLOD distance (+0x78) lies on a page that cannot
// be read, while the object distance after it (+0x7C, which the game reads before the hook point) can:
// the game's comiss at the hook point, or the plugin's callback there, faults reading it.
GameCommand hlodUnreadable("lod-hlod-unreadable", 0,
                           [](const GameArgs&)
                           {
                               constexpr std::size_t kPage = 0x1000;
                               auto* pages = static_cast<std::uint8_t*>(VirtualAlloc(
                                   nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
                               DWORD old = 0;
                               VirtualProtect(pages, kPage, PAGE_NOACCESS, &old);
                               std::uint8_t* record = pages + kPage - 0x7C;
                               std::memset(pages + kPage, 0, kPage);
                               Report("unreadable", "0x%llx",
                                      reinterpret_cast<unsigned long long>(record + 0x78));
                               std::fflush(stdout);
                               lod_hlod(record);
                               Report("lod-hlod-unreadable", "%s", "survived");
                           });

// call-into <pattern> <offset>: the game's code at that offset from the pattern's code is called, as by
// a branch of the game's into the middle of what lies there.
GameCommand callInto("call-into", 2,
                     [](const GameArgs& a)
                     {
                         const std::uint8_t* target = nullptr;
                         ForEachGamePattern([&](const std::string& name, const std::uint8_t* code)
                                            { target = name == a[0] ? code + ArgInt(a[1]) : target; });
                         Report("calling", "%s+%lld", a[0].c_str(), static_cast<long long>(ArgInt(a[1])));
                         std::fflush(stdout);
                         reinterpret_cast<void (*)()>(const_cast<std::uint8_t*>(target))();
                         Report("call-into", "%s", "survived");
                     });

// hold-heap: another thread of the game takes the process heap's lock and keeps it; the commands after
// this one run meanwhile (an allocation among them waits for ever).
GameCommand holdHeap("hold-heap", 0,
                     [](const GameArgs&)
                     {
                         static HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                         CreateThread(
                             nullptr, 0,
                             [](LPVOID) -> DWORD
                             {
                                 HeapLock(GetProcessHeap());
                                 SetEvent(held);
                                 // Parked with the lock for the rest of the process: nothing waits for a
                                 // time here, the game goes on once the event says the lock is held.
                                 Sleep(INFINITE);
                                 return 0;
                             },
                             nullptr, 0, nullptr);
                         WaitForSingleObject(held, INFINITE);
                         Report("heap held", "%s", "yes");
                         std::fflush(stdout);
                     });
} // namespace
