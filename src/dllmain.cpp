// Entry point of Tarvosa.asi: start one worker thread that sets everything up, then get out of the way.
#include "plugin.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/fixes.hpp"

#include <cstdio>

const std::string sFixName = "Tarvosa";
const std::string sFixVersion = "0.0.3";
const std::string sConfigFile = sFixName + ".ini";
const std::string sLogFile = sFixName + ".log";

HMODULE exeModule = GetModuleHandleA(nullptr);
HMODULE thisModule = nullptr;

void ReportFatalError(const std::string& message, HMODULE module)
{
    AllocConsole();
    FILE* stream = nullptr;
    freopen_s(&stream, "CONOUT$", "w", stdout);
    freopen_s(&stream, "CONOUT$", "w", stderr);
    std::fprintf(stderr, "Fatal Error: %s\n", message.c_str());
    std::fflush(stderr);
    if (module) FreeLibraryAndExitThread(module, 1);
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) // not reached: keeps [[noreturn]] honest for the compiler
        ExitThread(1);
}

static DWORD WINAPI WorkerThread(LPVOID)
{
    Logging();
    Configuration();
    if (bIntroSkip) IntroSkip();
    Resolution();
    FOV();
    if (bFixMovies) Movies();
    HUD();
    Graphics();
    Framerate();
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    DisableThreadLibraryCalls(instance);
    thisModule = instance;
    if (HANDLE thread = CreateThread(nullptr, 0, WorkerThread, nullptr, 0, nullptr))
    {
        SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
        CloseHandle(thread);
    }
    return TRUE;
}
