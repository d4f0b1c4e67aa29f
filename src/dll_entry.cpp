// The plugin's real entry point, in front of the C run-time's own (linked into Tarvosa.asi only).
//
// When the game ends (ExitProcess), every other thread has been killed wherever it was before the loader
// tells the plugin: the worker or a scan helper may have died holding the process heap's lock, or a lock
// inside the system's wait routines. The run-time's teardown after that (static destructors, freeing its
// own tables) then waits for ever, and the game never exits (seen under Wine, in exits during start-up).
// The process is ending and the system takes back its memory and handles, so at that point the
// plugin runs nothing at all. The log loses nothing: every line is flushed when it is written. An unload
// by FreeLibrary while the game runs still goes through the run-time, which removes every hook.
#include "core/fault_log.hpp"

#include <windows.h>

#if defined(_MSC_VER)
extern "C" BOOL WINAPI _DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved);
#define TARVOSA_CRT_ENTRY _DllMainCRTStartup
#else
extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved);
#define TARVOSA_CRT_ENTRY DllMainCRTStartup
#endif

extern "C" BOOL WINAPI TarvosaEntry(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved) // the process is ending
    {
        EndFaultWatchAtExit();
        return TRUE;
    }
    return TARVOSA_CRT_ENTRY(instance, reason, reserved);
}
