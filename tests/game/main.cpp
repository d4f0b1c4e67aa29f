// Loader and scenario runner of the stand-in game.
#include "game.hpp"

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <map>
#include <set>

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

std::set<DWORD> ThreadsOfThisProcess()
{
    std::set<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ids.insert(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

void BreakPattern(const std::string& name)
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

// The plugin's worker thread is created while the loader lock is held, so it is still alive when
// LoadLibrary returns: every thread that appeared during the call is waited for.
void LoadPluginAndWait(const std::wstring& path)
{
    const std::set<DWORD> before = ThreadsOfThisProcess();
    HMODULE plugin = LoadLibraryW(path.c_str());
    Report("plugin loaded", "%s", plugin ? "yes" : "no");
    for (DWORD id : ThreadsOfThisProcess())
    {
        if (before.count(id))
            continue;
        HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (!thread)
            continue;
        DWORD code = 0;
        const bool ended = WaitForSingleObject(thread, 120000) == WAIT_OBJECT_0;
        GetExitCodeThread(thread, &code);
        Report("worker exit code", "%lu", ended ? code : 259ul);
        CloseHandle(thread);
    }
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

GameCommand::GameCommand(const char* name, int argCount, std::function<void(const GameArgs&)> run)
{
    Commands()[name] = CommandEntry{argCount, std::move(run)};
}

GamePattern::GamePattern(const char* name, const void* code, std::size_t fixedByteOffset)
{
    Patterns()[name] = PatternEntry{code, fixedByteOffset};
}

std::int64_t ArgInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 0); }
float ArgFloat(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// game.exe [--break <pattern>]... [--no-plugin] <plugin path> [command args...]...
int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> words = Utf8Arguments();
    std::size_t i = 0;
    bool loadPlugin = true;
    for (; i < words.size() && words[i].rfind("--", 0) == 0; ++i)
    {
        if (words[i] == "--break" && i + 1 < words.size())
            BreakPattern(words[++i]);
        else if (words[i] == "--no-plugin")
            loadPlugin = false;
    }
    if (i >= words.size())
    {
        std::fprintf(stderr, "usage: game.exe [--break <pattern>]... <plugin path> [commands]\n");
        return 2;
    }
    if (loadPlugin)
        LoadPluginAndWait(Widen(words[i]));
    RunCommands(std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end()));
    Report("game", "%s", "still running");
    return 0;
}
