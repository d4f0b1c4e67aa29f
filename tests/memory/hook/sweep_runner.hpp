#pragma once
// What the tests that sweep real programs share: reading the files the programs and the sweep write, loading
// msvc_sweep.dll into a running program, and adding up the sweep's log.
#include "sweep_support.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sweep
{
inline std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

inline std::string ReadText(const std::wstring& path)
{
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[1 << 16];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return text;
}

// Starts a thread in `process` at LoadLibraryW of `dll` and waits for it: kernel32 lies at the same address
// in every process.
inline bool LoadInto(HANDLE process, const std::wstring& dll)
{
    const std::size_t bytes = (dll.size() + 1) * sizeof(wchar_t);
    void* remote = VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote || !WriteProcessMemory(process, remote, dll.c_str(), bytes, nullptr)) return false;
    const auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, load, remote, 0, nullptr);
    if (!thread) return false;
    DWORD module = 0;
    const bool ended = WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0;
    GetExitCodeThread(thread, &module);
    CloseHandle(thread);
    return ended && module != 0;
}

// What the DLL's log says of the sweep so far.
struct Tally
{
    long planned = -1, rounds = 0;
    long sites = 0, installed = 0, passed = 0, passes = 0;
    long crashes = 0, crashedSites = 0, wrongRuns = 0, runs = 0;
    std::map<std::string, long> refused;
    std::vector<std::string> crashLines;
    std::string exitNotHeld; // why the sweep could not hold the program's exit for its round, if it could not
};

// Adds a run's log to `tally`; the round to go on from, or -1 when the sweep is done.
inline long ReadLog(const std::string& log, long from, Tally& tally)
{
    long next = from;
    bool done = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
    {
        long planned = 0, rounds = 0, index = 0, installed = 0, passes = 0, round = 0;
        unsigned rva = 0;
        unsigned long long crashRound = 0, code = 0, at = 0;
        char reason[96] = {};
        if (std::sscanf(line.c_str(), "plan %ld %ld", &planned, &rounds) == 2)
            tally.planned = planned, tally.rounds = rounds;
        else if (std::sscanf(line.c_str(), "site %ld %x %ld %ld %95[^\r\n]", &index, &rva, &installed,
                             &passes, reason) == 5)
        {
            ++tally.sites, tally.installed += installed, tally.passes += passes;
            tally.passed += installed && passes > 0;
            if (!installed) ++tally.refused[reason];
        }
        else if (std::sscanf(line.c_str(), "round %ld", &round) == 1)
            next = round + 1;
        else if (std::sscanf(line.c_str(), "crash %llx %llx %llx", &crashRound, &code, &at) == 3)
        {
            // The sites of the round follow the three numbers.
            std::istringstream words(line);
            std::string word;
            for (int k = 0; words >> word; ++k)
                tally.crashedSites += k > 3;
            ++tally.crashes;
            tally.crashLines.push_back(line);
            next = static_cast<long>(crashRound) + 1;
        }
        else if (line == "done")
            done = true;
        else if (line.rfind("exit not held", 0) == 0)
            tally.exitNotHeld = line;
    }
    return done ? -1 : next;
}

// A folder of that name beside the test program, made when missing.
inline std::wstring WorkFolder(const wchar_t* name)
{
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring folder(own);
    folder = folder.substr(0, folder.find_last_of(L"\\/")) + L"\\" + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// RVAs as the sweep reads them: hexadecimal numbers, each followed by a comma.
template <typename Values> std::wstring HexList(const Values& values)
{
    std::wstring list;
    for (const std::uint32_t value : values)
    {
        wchar_t text[16];
        std::swprintf(text, std::size(text), L"%x,", value);
        list += text;
    }
    return list;
}

// Prints what the sweep did, a line per kind of refusal and per crash.
inline void PrintTally(const char* program, std::size_t functions, const Tally& tally, double seconds)
{
    std::printf(
        "%s: %zu functions, %ld sites in %ld rounds over %ld runs: %ld hooked (%ld passed, %ld passes), "
        "%ld refused, %ld in rounds that crashed; %ld runs with a wrong output; %.1f s\n",
        program, functions, tally.sites + tally.crashedSites, tally.rounds, tally.runs, tally.installed,
        tally.passed, tally.passes, tally.sites - tally.installed, tally.crashedSites, tally.wrongRuns,
        seconds);
    for (const auto& [reason, count] : tally.refused)
        std::printf("  refused, %s: %ld\n", reason.c_str(), count);
    for (const std::string& crash : tally.crashLines)
        std::printf("  crashed (round, exception, address, the round's sites):%s\n", crash.c_str() + 5);
}

// What every sweep must come to: every site tried, no crash, every run's output the unhooked run's.
inline void ExpectCleanSweep(const Tally& tally, long from)
{
    EXPECT_EQ(from, -1) << "the sweep ended";
    EXPECT_EQ(tally.sites + tally.crashedSites, tally.planned) << "every site was tried";
    EXPECT_EQ(tally.crashes, 0);
    EXPECT_EQ(tally.wrongRuns, 0) << "every run gave the unhooked run's output";
    EXPECT_EQ(tally.refused.count("no error"), 0u) << "a refused site says why";
    EXPECT_GT(tally.passed, 0);
}
} // namespace sweep
