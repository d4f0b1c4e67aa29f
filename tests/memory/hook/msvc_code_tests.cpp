// The hook kit in a real program built with MSVC that no one here wrote: the 7-Zip console program for
// Windows x64 (7za.exe 21.07 from the npm package 7zip-bin 5.2.0, which scripts/setup.sh fetches into the
// build folder; its checksum is checked there, so the RVAs below name the same code every time). MSVC
// splits functions into fragments with a function-table entry each and puts switch tables behind the code,
// which the DLLs that Wine installs (built with GCC) never do.
//
// The program runs as itself, in its own process, compressing data from its standard input with four
// threads; once its banner shows that it has started, msvc_sweep.dll is loaded into it (by a thread started
// in it at LoadLibraryW), as an ASI loader loads the plugin into a game. Only then is the data written. The
// DLL hooks every instruction boundary of the functions below, a round of sites at a time, while the
// program compresses; each run's archive and console output must be those of an unhooked run. A run that
// ends before the sweep does, or crashes, is followed by one from the next round. Loading the program as
// an image into the test's own process (LoadLibraryEx) and calling its entry point would run it with the
// test's command line and main module and without its own start-up as the system does it: not the
// program as it runs, so the test does not do that.
#include "sweep_runner.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace sweep;

// The functions swept (RVAs of their first function-table entries), all run while the program compresses,
// with how many fragments each has: the LZMA encoder's and its match finder's, 3222 sites in all.
// clang-format off
const std::uint32_t kFunctions[] = {
    0xc7520, // 3 fragments, 399 bytes, run once per chunk: the jne that ends its second fragment lands
             //   behind the jmp that starts the third (RVA 0xc7661), in the bytes a jump there overwrites
    0xc39c0, // 3 fragments, 6424 bytes, the hottest function with fragments
    0xc6360, // 6 fragments, 2635 bytes
    0xc5d40, // 2 fragments, 931 bytes
    0xc35d0, // 3 fragments, 772 bytes
    0xbd410, // 3 fragments, 366 bytes
    0xbe3c0, 0xbe620, 0xc3040, 0xc3100, 0xc31c0, 0xc3390, // one entry each, 178 to 561 bytes
};
// clang-format on

constexpr char kCommand[] =
    " a -bd -si -mtm- -mmt4 -m0=LZMA2:d=1m sweep.7z"; // no time stamp: the same archive each run
constexpr std::size_t kInputSize = 4 << 20;
constexpr int kMaxRuns = 60;
constexpr DWORD kRunTimeoutMs = 300000;

std::vector<std::uint8_t> ReadBytes(const std::wstring& path)
{
    const std::string text = ReadText(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Text with repeats the compressor finds, and stretches of noise it cannot shorten.
std::vector<std::uint8_t> MakeInput()
{
    std::vector<std::uint8_t> data(kInputSize);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const char* const words[] = {"hook ", "kit ",    "trampoline ", "jump ",   "fragment ", "table ",
                                 "site ", "thread ", "freeze ",     "unwind ", "relocate ", "callback "};
    for (std::size_t i = 0; i < data.size();)
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const unsigned pick = static_cast<unsigned>(state >> 59);
        if (pick < 12)
            for (const char* c = words[pick]; *c && i < data.size(); ++c)
                data[i++] = static_cast<std::uint8_t>(*c);
        else
            for (int k = 0; k < 24 && i < data.size(); ++k)
                data[i++] = static_cast<std::uint8_t>(state >> (k % 8 * 8));
    }
    return data;
}

struct Compression
{
    DWORD exitCode = 0;
    bool started = false;  // the banner came
    bool injected = false; // the DLL loaded, when one was asked for
    bool timedOut = false;
    std::string output;
    std::vector<std::uint8_t> archive;
};

// One run of the program on `input` in `folder`, with `dll` loaded into it first unless it is empty.
Compression Compress(const std::wstring& exe, const std::wstring& folder,
                     const std::vector<std::uint8_t>& input, const std::wstring& dll)
{
    Compression run;
    const std::wstring archive = folder + L"\\sweep.7z";
    DeleteFileW(archive.c_str());
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    ChildPipe(inRead, inWrite, true);
    ChildPipe(outRead, outWrite, false);
    STARTUPINFOW startup = StandardHandles(inRead, outWrite);
    std::wstring command = L"\"" + exe + L"\"" + Widen(kCommand);
    PROCESS_INFORMATION process{};
    const bool created = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        folder.c_str(), &startup, &process);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!created)
    {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        return run;
    }
    HANDLE banner = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread reader(
        [&]
        {
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(outRead, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            {
                run.output.append(buffer, got);
                if (run.output.find("7-Zip") != std::string::npos) SetEvent(banner);
            }
            SetEvent(banner);
        });
    run.started = WaitForSingleObject(banner, 60000) == WAIT_OBJECT_0;
    run.injected = dll.empty() || (run.started && LoadInto(process.hProcess, dll));
    for (std::size_t done = 0; run.injected && done < input.size();)
    {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 16));
        if (!WriteFile(inWrite, input.data() + done, chunk, &written, nullptr)) break;
        done += written;
    }
    CloseHandle(inWrite);
    run.timedOut = WaitForSingleObject(process.hProcess, kRunTimeoutMs) != WAIT_OBJECT_0;
    if (run.timedOut) TerminateProcess(process.hProcess, 4);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    reader.join();
    CloseHandle(outRead);
    CloseHandle(banner);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    run.archive = ReadBytes(archive);
    return run;
}

std::wstring ProgramFolder()
{
    return TARVOSA_MSVC_PROGRAM_DIR;
}

} // namespace

TEST(HookMsvcCode, EveryInstructionOfFunctionsItRunsIsHookedOrRefusedWhileItCompressesWithFourThreads)
{
    const std::wstring exe = ProgramFolder() + L"\\7za.exe";
    if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        const std::string note = ReadText(ProgramFolder() + L"\\unavailable.txt");
        GTEST_SKIP()
            << "the 7-Zip console program was not fetched into the build folder by scripts/setup.sh: "
            << (note.empty() ? "no note says why (run scripts/setup.sh)" : note);
    }
    const auto started = std::chrono::steady_clock::now();
    const std::wstring folder = WorkFolder(L"msvc_sweep_work");
    const std::vector<std::uint8_t> input = MakeInput();

    const Compression reference = Compress(exe, folder, input, L"");
    ASSERT_EQ(reference.exitCode, 0u) << reference.output;
    ASSERT_FALSE(reference.archive.empty());
    const Compression again = Compress(exe, folder, input, L"");
    ASSERT_EQ(again.archive, reference.archive) << "the program gives the same archive every time";

    const std::wstring log = folder + L"\\sweep.log";
    SetEnvironmentVariableW(L"TARVOSA_SWEEP_LOG", log.c_str());
    SetEnvironmentVariableW(L"TARVOSA_SWEEP_FUNCTIONS", HexList(kFunctions).c_str());
    SetEnvironmentVariableW(L"TARVOSA_SWEEP_ENTRIES", nullptr);
    Tally tally;
    long from = 0;
    for (int attempt = 0; from >= 0 && attempt < kMaxRuns; ++attempt)
    {
        SetEnvironmentVariableW(L"TARVOSA_SWEEP_FROM", std::to_wstring(from).c_str());
        DeleteFileW(log.c_str());
        const Compression run = Compress(exe, folder, input, TARVOSA_SWEEP_DLL);
        ASSERT_TRUE(run.started && run.injected) << "the DLL went into the running program: " << run.output;
        ASSERT_FALSE(run.timedOut) << "the program ended";
        const long crashes = tally.crashes;
        const long next = ReadLog(ReadText(log), from, tally);
        ++tally.runs;
        if (tally.crashes == crashes)
            tally.wrongRuns +=
                run.exitCode != 0 || run.archive != reference.archive || run.output != reference.output;
        ASSERT_EQ(tally.exitNotHeld, "") << "every run sweeps a round only when its exit waits for it";
        ASSERT_TRUE(next != from || tally.crashes != crashes) << "a run swept no round";
        from = next;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    PrintTally("7za.exe", std::size(kFunctions), tally, seconds);
    ExpectCleanSweep(tally, from);
}
