// Entry point of Tarvosa.asi: start one worker thread that sets everything up, then get out of the way.
#include "plugin.hpp"

#include "core/log.hpp"
#include "core/one_copy.hpp"
#include "core/settings.hpp"
#include "fixes/fixes.hpp"

#include <cstdio>

const std::string sFixName = "Tarvosa";
const std::string sFixVersion = "0.0.3";
const std::string sConfigFile = sFixName + ".ini";
const std::string sLogFile = sFixName + ".log";

HMODULE exeModule = GetModuleHandleA(nullptr);
HMODULE thisModule = nullptr;

// As UTF-16 straight to the console, so that a folder name outside the console's code page shows as it
// is; false when there is no console to write to.
static bool WriteToConsole(const std::wstring& text)
{
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    DWORD written = 0;
    const bool done = GetConsoleMode(console, &mode) &&
                      WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(console);
    return done;
}

void ReportFatalError(const std::string& message, HMODULE module)
{
    AllocConsole();
    FILE* stream = nullptr;
    freopen_s(&stream, "CONOUT$", "w", stdout);
    freopen_s(&stream, "CONOUT$", "w", stderr);
    if (!WriteToConsole(L"Fatal Error: " + Utf8ToWide(message) + L"\n"))
    {
        std::fprintf(stderr, "Fatal Error: %s\n", message.c_str());
        std::fflush(stderr);
    }
    if (module)
    {
        // The plugin unloads itself: the reference its loader took, then its thread's own with the thread.
        FreeLibrary(module);
        FreeLibraryAndExitThread(module, 1);
    }
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) // not reached: keeps [[noreturn]] honest for the compiler
        ExitThread(1);
}

// When each stage of the worker's run ended, in QueryPerformanceCounter ticks (0: not reached), for the
// start-up benchmark only: its own build of the plugin (TARVOSA_STARTUP_STAGES) exports them, and the
// stand-in game reads them once the worker has ended. The player's plugin exports nothing: loaders look
// at a plugin's exports, and some call names they know.
enum StartupStage
{
    kWorkerStarted,
    kLogAndSettingsDone, // log opened, settings read
    kImageScanned,       // the one pass over the game's image
    kFixesDone,          // every fix's steps: pattern answers, patches, hooks prepared, log lines
    kHooksWritten,       // all hooks written into the game within one freeze
    kStartupStageCount
};
#if defined(TARVOSA_STARTUP_STAGES)
static LARGE_INTEGER startupTimes[kStartupStageCount];

extern "C" __declspec(dllexport) const LARGE_INTEGER* TarvosaStartupTimes()
{
    return startupTimes;
}

static void StageDone(StartupStage stage)
{
    QueryPerformanceCounter(&startupTimes[stage]);
}
#else
static void StageDone(StartupStage) {}
#endif

// Each thread of the plugin's holds a reference on the plugin's module, taken for it in DllMain, and gives it
// back as it ends: a loader or tool that calls FreeLibrary while the plugin starts up then unloads it only
// once the thread has ended, never under its feet (or before its first instruction).
[[noreturn]] static void EndPluginThread()
{
    FreeLibraryAndExitThread(thisModule, 1);
}

static DWORD WINAPI WorkerThread(LPVOID)
{
    StageDone(kWorkerStarted);
    Logging();
    Configuration();
    StageDone(kLogAndSettingsDone);
    ScanFixPatterns();
    StageDone(kImageScanned);
    PrepareFixHooks();
    if (bIntroSkip) IntroSkip();
    Resolution();
    FOV();
    if (bFixMovies) Movies();
    HUD();
    Graphics();
    Framerate();
    StageDone(kFixesDone);
    WriteFixHooks();
    StageDone(kHooksWritten);
    EndStartupThreads();
    EndPluginThread();
}

static DWORD WINAPI SecondCopyThread(LPVOID)
{
    ReportSecondCopy();
    EndPluginThread();
}

// The reference a plugin thread gives back as it ends.
static bool HoldPluginModule(HINSTANCE instance)
{
    HMODULE held = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(instance),
                              &held) != FALSE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    DisableThreadLibraryCalls(instance);
    thisModule = instance;
    // A second copy in the same game only says so, beside the first one's log.
    const LPTHREAD_START_ROUTINE work = ClaimProcessForThisCopy(instance) ? WorkerThread : SecondCopyThread;
    if (!HoldPluginModule(instance)) return TRUE;
    if (HANDLE thread = CreateThread(nullptr, 0, work, nullptr, 0, nullptr))
    {
        SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
        CloseHandle(thread);
    }
    else
        FreeLibrary(instance);
    return TRUE;
}
