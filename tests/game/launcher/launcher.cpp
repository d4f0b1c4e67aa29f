// A game's launcher in miniature: starts the game as a Windows program does (CreateProcess, the game on
// this launcher's own standard streams), waits for it and ends with the exit code Windows gives the game.
//
// The end-to-end tests run the game through it where the game's exit code is what they check. Under Wine
// the exit code a Windows parent sees and the status of the game's Unix process can differ: when a thread
// ends on its own while another calls ExitProcess, the Unix side of the exit now and then stops short
// (two threads of the C library wait for a lock that a dead thread holds), and the Wine server kills the
// process with SIGKILL half a second after the game ended. The game's Windows exit code stands; a launcher,
// or a shop's client, sees that one.
//
//     launcher.exe <timeout ms> <program> [<argument>...]
//
// Ends with the game's exit code; with 124 and a line on its error stream if the game has not ended
// within the time (the game is then ended), or 127 if it could not be started.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace
{
constexpr UINT kNotStarted = 127;
constexpr UINT kTimedOut = 124;

// One argument quoted as CommandLineToArgvW and the C run-time read it back.
std::wstring Quoted(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\'); // before the closing quote
    return quoted + L"\"";
}

void InheritStandardHandles(STARTUPINFOW& startup)
{
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (handle && handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 1);
}
} // namespace

int main()
{
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words || count < 3)
    {
        std::fprintf(stderr, "usage: launcher.exe <timeout ms> <program> [<argument>...]\n");
        return 2;
    }
    const DWORD timeoutMs = static_cast<DWORD>(std::wcstoul(words[1], nullptr, 10));
    std::wstring commandLine;
    for (int i = 2; i < count; ++i)
        commandLine += (i > 2 ? L" " : L"") + Quoted(words[i]);
    LocalFree(words);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    InheritStandardHandles(startup);
    PROCESS_INFORMATION game{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &game))
    {
        std::fprintf(stderr, "launcher: the game could not be started (error %lu)\n", GetLastError());
        return static_cast<int>(kNotStarted);
    }
    CloseHandle(game.hThread);
    DWORD code = kTimedOut;
    if (WaitForSingleObject(game.hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(game.hProcess, &code);
    else
    {
        std::fprintf(stderr, "launcher: the game had not ended after %lu ms\n", timeoutMs);
        TerminateProcess(game.hProcess, kTimedOut);
        WaitForSingleObject(game.hProcess, 5000);
    }
    CloseHandle(game.hProcess);
    // A Unix exit status keeps the low 8 bits only: a crash's status code in full.
    if (code > 0xff) std::fprintf(stderr, "launcher: the game ended with exit code 0x%08lx\n", code);
    return static_cast<int>(code);
}
