// The game ending while the plugin starts, and the plugin unloaded while the game goes on.
//
// A player who quits at the splash screen, or a launcher that restarts the game, ends the process while the
// plugin's worker is still scanning and hooking: ExitProcess kills the worker wherever it is (holding a lock,
// or with every other thread frozen), then the plugin's statics are destroyed. The process must end at once.
// An unload by FreeLibrary while the game lives must instead take every hook out again.
#include "game.hpp"

#include <windows.h>

#include <cstring>
#include <map>

namespace
{
// ---- The game's code bytes before the plugin came ------------------------------------------------------

struct CodeCopy
{
    const std::uint8_t* at;
    std::vector<std::uint8_t> bytes;
};
std::vector<CodeCopy> codeBefore;

// Copies the executable sections of the game's image.
void KeepGameCode()
{
    if (!codeBefore.empty()) return;
    const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section)
        if (section->Characteristics & IMAGE_SCN_MEM_EXECUTE)
        {
            const std::uint8_t* at = base + section->VirtualAddress;
            codeBefore.push_back({at, std::vector<std::uint8_t>(at, at + section->Misc.VirtualSize)});
        }
}

// The pattern that a changed byte belongs to: the nearest one that starts at or before it.
std::string PlaceOf(const std::uint8_t* at)
{
    std::string name = "?";
    const std::uint8_t* start = nullptr;
    ForEachGamePattern(
        [&](const std::string& pattern, const std::uint8_t* code)
        {
            if (code <= at && (!start || code > start)) start = code, name = pattern;
        });
    return name;
}

// Each pattern whose code differs from the copy, with how many bytes differ.
std::map<std::string, std::size_t> ChangedCode()
{
    std::map<std::string, std::size_t> changed;
    for (const CodeCopy& copy : codeBefore)
        for (std::size_t i = 0; i < copy.bytes.size(); ++i)
            if (copy.at[i] != copy.bytes[i]) ++changed[PlaceOf(copy.at + i)];
    return changed;
}

// "name:bytes name:bytes ..." or "none".
void ReportChangedCode(const char* key)
{
    std::string text;
    for (const auto& [name, bytes] : ChangedCode())
        text += (text.empty() ? "" : " ") + name + ":" + std::to_string(bytes);
    Report(key, "%s", text.empty() ? "none" : text.c_str());
}

// ---- Exit during start-up ------------------------------------------------------------------------------

DWORD exitAfterMs = 0;
UINT exitCode = 0;
DWORD exitClock = 0;

// While the main thread waits for the worker: once the time has come, say how far the plugin got (patterns
// whose code it has changed so far), then end the process from this thread.
void ExitWhenDue()
{
    if (GetTickCount() - exitClock < exitAfterMs) return;
    QuietGameThreadStarts();
    Report("exit during start-up", "after %lu ms, code changed at %zu patterns",
           static_cast<unsigned long>(GetTickCount() - exitClock), ChangedCode().size());
    ExitProcess(exitCode);
}

// --exit-during-startup <ms> <exit code>: ExitProcess that long after the plugin starts loading, if its
// worker is still running then.
GameOption exitDuringStartup("exit-during-startup", 2,
                             [](const GameArgs& a)
                             {
                                 KeepGameCode();
                                 exitAfterMs = static_cast<DWORD>(ArgInt(a[0]));
                                 exitCode = static_cast<UINT>(ArgInt(a[1]));
                                 exitClock = GetTickCount();
                                 AddLoaderTick(ExitWhenDue);
                             });

// ---- Exit as a plugin thread starts --------------------------------------------------------------------

// Where an exit by time lands depends on how fast each thread happens to run. This one lands where it is
// told: the game's thread-start callback ends the process as the plugin's n-th thread starts (0: the
// worker, before its first instruction; 1: the first thread the worker starts, a helper of its scan or the
// reader of its freeze). That callback runs under the loader's lock, and the plugin's freeze takes that
// lock before it writes a hook: the exit comes while the worker scans or prepares its hooks, holding its
// own locks, never once it has hooked.
std::size_t exitAtPluginThread = 0;

void ExitAsPluginThreadStarts(std::size_t number)
{
    if (number != exitAtPluginThread) return;
    Report("exit during start-up", "as plugin thread %zu started, code changed at %zu patterns", number,
           ChangedCode().size());
    ExitProcess(exitCode);
}

// --exit-as-plugin-thread-starts <n> <exit code>
GameOption exitAsPluginThreadStarts("exit-as-plugin-thread-starts", 2,
                                    [](const GameArgs& a)
                                    {
                                        KeepGameCode();
                                        exitAtPluginThread = static_cast<std::size_t>(ArgInt(a[0]));
                                        exitCode = static_cast<UINT>(ArgInt(a[1]));
                                        AddPluginThreadStart(ExitAsPluginThreadStarts);
                                    });

// ---- Unload while the game runs ------------------------------------------------------------------------

// --keep-code: copy the game's code before the plugin loads, for `unload`.
GameOption keepCode("keep-code", 0, [](const GameArgs&) { KeepGameCode(); });

// unload: what the plugin changed, FreeLibrary, and what is still changed after it.
GameCommand unload("unload", 0,
                   [](const GameArgs&)
                   {
                       ReportChangedCode("code changed by the plugin");
                       HMODULE plugin = GetModuleHandleW(L"Tarvosa.asi");
                       Report("unloaded", "%s", plugin && FreeLibrary(plugin) ? "yes" : "no");
                       Report("plugin still loaded", "%s", GetModuleHandleW(L"Tarvosa.asi") ? "yes" : "no");
                       ReportChangedCode("code changed after unload");
                   });

// changed-code: what of the game's code (kept by --keep-code) differs now.
GameCommand changedCode("changed-code", 0, [](const GameArgs&) { ReportChangedCode("code changed now"); });
} // namespace
