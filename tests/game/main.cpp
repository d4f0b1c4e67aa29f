// Loader and scenario runner of the stand-in game.
#include "game.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>

namespace
{
struct CommandEntry
{
    int argCount;
    std::function<void(const GameArgs&)> run;
};

std::map<std::string, CommandEntry>& Commands()
{
    static std::map<std::string, CommandEntry> commands;
    return commands;
}

struct PatternEntry
{
    const void* code;
    std::size_t offset;
};

std::map<std::string, PatternEntry>& Patterns()
{
    static std::map<std::string, PatternEntry> patterns;
    return patterns;
}

std::map<std::string, CommandEntry>& Options()
{
    static std::map<std::string, CommandEntry> options;
    return options;
}

std::vector<void (*)()> loaderTicks;
std::vector<void (*)(std::size_t)> pluginThreadStarts;

// Waits for a thread, ticking the live mode and the like meanwhile if they run.
bool WaitForThread(HANDLE thread, DWORD timeoutMs)
{
    if (loaderTicks.empty()) return WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    for (DWORD waited = 0; waited < timeoutMs; waited += 2)
    {
        if (WaitForSingleObject(thread, 2) == WAIT_OBJECT_0) return true;
        for (auto tick : loaderTicks)
            tick();
    }
    return false;
}

} // namespace

void ForEachGamePattern(const GamePatternVisitor& visit)
{
    for (const auto& [name, entry] : Patterns())
        visit(name, static_cast<const std::uint8_t*>(entry.code));
}

void BreakGamePattern(const std::string& name)
{
    auto found = Patterns().find(name);
    if (found == Patterns().end())
    {
        Report("error", "no pattern named %s", name.c_str());
        std::exit(2);
    }
    auto* byte = static_cast<std::uint8_t*>(const_cast<void*>(found->second.code)) + found->second.offset;
    DWORD old = 0;
    VirtualProtect(byte, 1, PAGE_EXECUTE_READWRITE, &old);
    *byte ^= 0xFF; // a fixed byte that no longer matches
    VirtualProtect(byte, 1, old, &old);
}

namespace
{

// The plugin's worker thread may run to its end before LoadLibrary even returns, so threads are caught as
// they start: the game's TLS callback runs on every new thread before its start routine, and keeps a
// handle to each one whose start routine lies in the plugin.
using QueryThread = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
constexpr int kThreadStartAddress = 9; // ThreadQuerySetWin32StartAddress
constexpr std::size_t kMaxCaught = 64;
HANDLE caughtThreads[kMaxCaught];
HMODULE caughtModules[kMaxCaught]; // the plugin each caught thread starts in
std::atomic<std::size_t> caughtCount{0};

// The plugin (any .asi module) whose code this thread starts in, or null.
HMODULE PluginThisThreadStartsIn()
{
    static const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    void* start = nullptr;
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = {};
    if (!query || query(GetCurrentThread(), kThreadStartAddress, &start, sizeof(start), nullptr) != 0 ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(start), &module))
        return nullptr;
    GetModuleFileNameW(module, name, MAX_PATH);
    const std::wstring path(name);
    return path.size() >= 4 && _wcsicmp(path.c_str() + path.size() - 4, L".asi") == 0 ? module : nullptr;
}

void NTAPI CatchNewThread(PVOID, DWORD reason, PVOID)
{
    if (reason != DLL_THREAD_ATTACH) return;
    const HMODULE plugin = PluginThisThreadStartsIn();
    if (!plugin) return;
    HANDLE handle = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                    SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0);
    const std::size_t slot = caughtCount.load();
    if (slot < kMaxCaught)
    {
        caughtThreads[slot] = handle;
        caughtModules[slot] = plugin;
        caughtCount.store(slot + 1); // thread attach runs one thread at a time, under the loader lock
    }
    for (auto starting : pluginThreadStarts)
        starting(slot);
}

// The first thread that `plugin` started (from its entry point: its worker), or kMaxCaught.
std::size_t FirstThreadOf(HMODULE plugin)
{
    for (std::size_t i = 0; i < caughtCount.load(); ++i)
        if (caughtModules[i] == plugin) return i;
    return kMaxCaught;
}

// The worker was created before LoadLibrary returned; give it time to reach its first instruction.
std::size_t WaitUntilWorkerSeen(HMODULE plugin)
{
    std::size_t worker = FirstThreadOf(plugin);
    for (int i = 0; i < 5000 && worker == kMaxCaught; ++i, worker = FirstThreadOf(plugin))
        Sleep(1);
    return worker;
}

// How many of the threads that plugins started, the worker apart, are still alive `graceMs` after it ended.
std::size_t PluginThreadsAliveAfter(std::size_t worker, DWORD graceMs)
{
    const ULONGLONG until = GetTickCount64() + graceMs;
    std::size_t alive = 0;
    for (std::size_t i = 0; i < caughtCount.load(); ++i)
    {
        if (i == worker) continue;
        const ULONGLONG now = GetTickCount64();
        if (!WaitForThread(caughtThreads[i], now < until ? static_cast<DWORD>(until - now) : 0)) ++alive;
    }
    return alive;
}

// How long each stage of the plugin's start-up took, from the times its worker noted (see the plugin's
// entry point): from LoadLibrary to the worker's first instruction, its stages, and from its last stage to
// the end of the thread.
void ReportStartupStages(HMODULE plugin, LARGE_INTEGER start, LARGE_INTEGER end, LARGE_INTEGER frequency)
{
    using StartupTimes = const LARGE_INTEGER* (*)();
    const auto times = reinterpret_cast<StartupTimes>(
        reinterpret_cast<void*>(GetProcAddress(plugin, "TarvosaStartupTimes")));
    if (!times) return;
    constexpr int kStages = 5;
    const LARGE_INTEGER* stage = times();
    for (int i = 0; i < kStages; ++i)
        if (stage[i].QuadPart == 0) return; // the worker did not get that far
    auto ms = [&](LONGLONG from, LONGLONG to)
    { return 1000.0 * static_cast<double>(to - from) / static_cast<double>(frequency.QuadPart); };
    Report("start-up stages ms",
           "load %.1f, log and settings %.1f, scan %.1f, fixes %.1f, hook writes %.1f, thread end %.1f",
           ms(start.QuadPart, stage[0].QuadPart), ms(stage[0].QuadPart, stage[1].QuadPart),
           ms(stage[1].QuadPart, stage[2].QuadPart), ms(stage[2].QuadPart, stage[3].QuadPart),
           ms(stage[3].QuadPart, stage[4].QuadPart), ms(stage[4].QuadPart, end.QuadPart));
}

// Plugins loaded after the first, as a loader that finds several (--also-load).
std::vector<std::wstring> furtherPlugins;

void LoadFurtherPlugins()
{
    for (const std::wstring& path : furtherPlugins)
        Report("further plugin loaded", "%s", LoadLibraryW(path.c_str()) ? "yes" : "no");
}

// --unload-at-once: FreeLibrary right after LoadLibrary, as a loader or tool that unloads the plugin during
// its start-up; the plugin goes once its worker has ended.
bool unloadAtOnce = false;
GameOption unloadAtOnceOption("unload-at-once", 0, [](const GameArgs&) { unloadAtOnce = true; });

void LoadPluginAndWait(const std::wstring& path)
{
    LARGE_INTEGER start{}, end{}, frequency{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    HMODULE plugin = LoadLibraryW(path.c_str());
    Report("plugin loaded", "%s", plugin ? "yes" : "no");
    if (plugin && unloadAtOnce) Report("unloaded at once", "%s", FreeLibrary(plugin) ? "yes" : "no");
    LoadFurtherPlugins();
    const std::size_t worker = plugin ? WaitUntilWorkerSeen(plugin) : kMaxCaught;
    // The worker is the first thread the plugin starts (from its entry point). Once it has ended, every
    // thread a plugin started must have ended too (a loader or game may wait for all of them); a few
    // seconds' grace for one that is just going.
    if (worker != kMaxCaught)
    {
        HANDLE thread = caughtThreads[worker];
        DWORD code = 0;
        const bool ended = WaitForThread(thread, 120000);
        GetExitCodeThread(thread, &code);
        Report("worker exit code", "%lu", ended ? code : 259ul);
        if (ended)
        {
            Report("plugin threads started", "%zu", caughtCount.load());
            Report("plugin threads alive", "%zu", PluginThreadsAliveAfter(worker, 3000));
        }
    }
    QueryPerformanceCounter(&end);
    Report("start-up ms", "%.1f",
           1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
               static_cast<double>(frequency.QuadPart));
    if (plugin && !unloadAtOnce) ReportStartupStages(plugin, start, end, frequency); // gone if unloaded
    Report("plugin still loaded", "%s", GetModuleHandleW(L"Tarvosa.asi") ? "yes" : "no");
}

std::wstring Widen(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
    wide.resize(static_cast<std::size_t>(size) - 1);
    return wide;
}

// Arguments as UTF-8, whatever the ANSI code page is, so folder names outside it survive.
std::vector<std::string> Utf8Arguments()
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> words;
    for (int i = 1; i < count; ++i)
    {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(size) - 1);
        words.push_back(text);
    }
    LocalFree(wide);
    return words;
}

void RunCommands(const std::vector<std::string>& words)
{
    for (std::size_t i = 0; i < words.size();)
    {
        auto found = Commands().find(words[i]);
        if (found == Commands().end())
        {
            Report("error", "unknown command %s", words[i].c_str());
            std::exit(2);
        }
        const std::size_t count = static_cast<std::size_t>(found->second.argCount);
        if (i + 1 + count > words.size())
        {
            Report("error", "command %s needs %zu arguments", words[i].c_str(), count);
            std::exit(2);
        }
        found->second.run(GameArgs(words.begin() + static_cast<long>(i) + 1,
                                   words.begin() + static_cast<long>(i + 1 + count)));
        std::fflush(stdout);
        i += 1 + count;
    }
}
} // namespace

// Registered in the image's TLS directory next to the run-time's own callbacks.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK gameCatchNewThread =
    CatchNewThread;

GameCommand::GameCommand(const char* name, int argCount, std::function<void(const GameArgs&)> run)
{
    Commands()[name] = CommandEntry{argCount, std::move(run)};
}

GameOption::GameOption(const char* name, int argCount, std::function<void(const GameArgs&)> act)
{
    Options()[std::string("--") + name] = CommandEntry{argCount, std::move(act)};
}

void AddLoaderTick(void (*tick)())
{
    loaderTicks.push_back(tick);
}

void AddPluginThreadStart(void (*starting)(std::size_t number))
{
    pluginThreadStarts.push_back(starting);
}

GamePattern::GamePattern(const char* name, const void* code, std::size_t fixedByteOffset)
{
    Patterns()[name] = PatternEntry{code, fixedByteOffset};
}

std::int64_t ArgInt(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 0);
}
float ArgFloat(const std::string& text)
{
    return std::strtof(text.c_str(), nullptr);
}

// game.exe [--break <pattern>]... [--also-load <plugin path>]... [--no-plugin] <plugin path> [command
// args...]...
int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> words = Utf8Arguments();
    std::size_t i = 0;
    bool loadPlugin = true;
    for (; i < words.size() && words[i].rfind("--", 0) == 0; ++i)
    {
        if (words[i] == "--break" && i + 1 < words.size())
            BreakGamePattern(words[++i]);
        else if (words[i] == "--also-load" && i + 1 < words.size())
            furtherPlugins.push_back(Widen(words[++i]));
        else if (words[i] == "--no-plugin")
            loadPlugin = false;
        else if (auto option = Options().find(words[i]); option != Options().end())
        {
            const std::size_t count = static_cast<std::size_t>(option->second.argCount);
            if (i + count >= words.size()) return 2;
            option->second.run(GameArgs(words.begin() + static_cast<long>(i) + 1,
                                        words.begin() + static_cast<long>(i + 1 + count)));
            i += count;
        }
        else
        {
            std::fprintf(stderr, "unknown option %s\n", words[i].c_str());
            return 2;
        }
    }
    if (i >= words.size())
    {
        std::fprintf(stderr, "usage: game.exe [--break <pattern>]... <plugin path> [commands]\n");
        return 2;
    }
    if (loadPlugin) LoadPluginAndWait(Widen(words[i]));
    RunCommands(std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end()));
    Report("game", "%s", "still running");
    return 0;
}
