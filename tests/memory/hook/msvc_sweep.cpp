// msvc_sweep.dll: loaded by msvc_code_tests.cpp into a running program built with MSVC (the 7-Zip console
// program, compressing with several threads; Node.js running OpenSSL's assembly), as the plugin is loaded
// into a game. It hooks every instruction boundary of the functions named in TARVOSA_SWEEP_FUNCTIONS (RVAs
// of their first entries; every fragment of each), or, with TARVOSA_SWEEP_ENTRIES=<from>,<to> (RVAs), the
// first instruction of every function whose first entry begins in that range (to learn which of them the
// program runs); at most TARVOSA_SWEEP_MOST sites when that is set; a round at a time while the program runs,
// and writes what happened at each site to the file TARVOSA_SWEEP_LOG:
//   plan <sites> <rounds>
//   site <index> <rva> <installed 0/1> <passes> <reason or ->
//   round <round>                    (every site of that round is done)
//   crash <round> <code> <address> <rva of each site of the round>   (then the process ends)
//   done
// The sites are split into lanes of consecutive sites; round r hooks site r of every lane at once (in one
// batch), holds the hooks until each has been passed or kMaxHoldMs went by, and removes them. The sweep
// starts at round TARVOSA_SWEEP_FROM; the program may end before the last round, and the test then starts it
// again from the next. The program's exit waits for the round under way, so that every run of it, however
// fast it is beside the sweep, sweeps one round at least. Before the first round, one pass over the program's
// code finds its direct branches and leas into the functions swept, and hands them to the kit, as the
// plugin's start-up pass does.
#include "memory/hook/decoder.hpp"
#include "memory/hook/mid_hook.hpp"
#include "memory/hook/site_check.hpp"
#include "memory/scan_branches.hpp"
#include "sweep_support.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{
// A site that the program's path never passes (an error path) stays in for kMaxHoldMs: long enough for a
// function that runs once per chunk of the data (a few times a tenth of a second here, slowed by the
// hooks) to run again and take a branch into the hook's bytes, if it has one.
constexpr std::size_t kLanes = 64;
constexpr DWORD kMaxHoldMs = 200;

struct Site
{
    std::uint8_t* at;
    std::uint32_t rva;
};

std::vector<Site> sites;
std::vector<CodeRange> sweptCode; // every fragment of the functions swept
std::size_t laneLength = 0;
HANDLE logFile = INVALID_HANDLE_VALUE;

std::atomic<long> lanePasses[kLanes];

template <std::size_t Lane> void CountPass(HookContext& ctx)
{
    ReadEveryRegister(ctx);
    lanePasses[Lane].fetch_add(1, std::memory_order_relaxed);
}

template <std::size_t... Lane>
constexpr std::array<MidHookCallback, kLanes> LaneCallbacks(std::index_sequence<Lane...>)
{
    return {CountPass<Lane>...};
}
constexpr std::array<MidHookCallback, kLanes> kCallbacks = LaneCallbacks(std::make_index_sequence<kLanes>{});

std::string Environment(const char* name)
{
    char value[4096] = {};
    const DWORD size = GetEnvironmentVariableA(name, value, sizeof(value));
    return size > 0 && size < sizeof(value) ? value : "";
}

void Log(const std::string& text)
{
    DWORD written = 0;
    WriteFile(logFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Every instruction start of every fragment of the function whose first entry is at `function`, decoded
// from the fragment's start up to its end or the first byte that does not decode.
void AddSites(std::uint8_t* image, std::uint32_t function)
{
    const FunctionExtent extent = FindFunctionExtent(image + function);
    sweptCode.insert(sweptCode.end(), extent.fragments.begin(), extent.fragments.end());
    for (const CodeRange& fragment : extent.fragments)
        for (const std::uint8_t* at = fragment.begin; at < fragment.end;)
        {
            const DecodedInstruction insn =
                DecodeInstruction(at, static_cast<std::size_t>(fragment.end - at));
            if (insn.length == 0) break;
            sites.push_back({const_cast<std::uint8_t*>(at), static_cast<std::uint32_t>(at - image)});
            at += insn.length;
        }
}

// The RVAs in a list of hexadecimal numbers separated by commas.
std::vector<std::uint32_t> ParseList(const std::string& list)
{
    std::vector<std::uint32_t> values;
    for (const char* at = list.c_str(); *at;)
    {
        char* end = nullptr;
        const unsigned long value = std::strtoul(at, &end, 16);
        if (end == at) break;
        values.push_back(static_cast<std::uint32_t>(value));
        at = *end == ',' ? end + 1 : end;
    }
    return values;
}

// The first instruction of each function whose first entry begins in [from, to).
void AddEntrySites(std::uint8_t* image, std::uint32_t from, std::uint32_t to)
{
    const ImageFunctionTable table = ImageFunctionTableAt(image);
    for (std::size_t i = 0; i < table.count; ++i)
    {
        std::uint32_t begin = 0;
        std::memcpy(&begin, table.image + table.tableOffset + 12 * i, sizeof(begin));
        if (begin < from || begin >= to) continue;
        const FunctionExtent extent = FindFunctionExtent(image + begin);
        if (extent.fragments.empty() || extent.fragments.front().begin != image + begin) continue;
        sites.push_back({image + begin, begin});
        sweptCode.insert(sweptCode.end(), extent.fragments.begin(), extent.fragments.end());
    }
}

// Every direct branch and lea of the program's code into the functions swept, for the kit.
void NoteBranchesInto(const std::uint8_t* image)
{
    const std::vector<ImageBranch> branches = FindBranchesInto(image, sweptCode);
    SetImageBranches(branches);
}

void PlanSites()
{
    auto* image = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    for (const std::uint32_t rva : ParseList(Environment("TARVOSA_SWEEP_FUNCTIONS")))
        AddSites(image, rva);
    if (const std::vector<std::uint32_t> range = ParseList(Environment("TARVOSA_SWEEP_ENTRIES"));
        range.size() == 2)
        AddEntrySites(image, range[0], range[1]);
    if (const long most = std::atol(Environment("TARVOSA_SWEEP_MOST").c_str());
        most > 0 && sites.size() > static_cast<std::size_t>(most))
        sites.resize(static_cast<std::size_t>(most));
    laneLength = (sites.size() + kLanes - 1) / kLanes;
    NoteBranchesInto(image);
}

// The round being swept, and the RVAs of its sites as text, for the crash report.
std::atomic<long> currentRound{-1};
char roundSites[kLanes * 12 + 1] = "";

void DescribeRound(long round)
{
    char* at = roundSites;
    for (std::size_t lane = 0; lane < kLanes; ++lane)
    {
        const std::size_t index = lane * laneLength + static_cast<std::size_t>(round);
        if (index < sites.size()) at += std::snprintf(at, 12, " %x", static_cast<unsigned>(sites[index].rva));
    }
    *at = '\0';
    currentRound = round;
}

LONG CALLBACK ReportCrash(EXCEPTION_POINTERS* info)
{
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (!IsCrash(code)) return EXCEPTION_CONTINUE_SEARCH;
    const std::uint64_t values[] = {
        static_cast<std::uint64_t>(currentRound.load()), code,
        reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress)};
    ReportCrashAndEnd(logFile, values, std::size(values), roundSites);
    return EXCEPTION_CONTINUE_SEARCH;
}

struct LaneHook
{
    std::size_t index = 0; // of the site
    MidFunctionHook hook;
    HookFailure failure;
};
LaneHook laneHooks[kLanes];

// Hears of a hook whose jump could not be written at the end of the batch.
void NoteUnwritten(const void* site, const HookFailure& failure)
{
    for (LaneHook& lane : laneHooks)
        if (lane.index < sites.size() && sites[lane.index].at == site) lane.failure = failure;
}

bool AllPassed(std::size_t lanes)
{
    for (std::size_t lane = 0; lane < lanes; ++lane)
        if (laneHooks[lane].hook && lanePasses[lane].load() == 0) return false;
    return true;
}

void SweepRound(long round)
{
    DescribeRound(round);
    std::size_t lanes = 0;
    BeginHookBatch();
    for (std::size_t lane = 0; lane < kLanes; ++lane)
    {
        const std::size_t index = lane * laneLength + static_cast<std::size_t>(round);
        if (index >= sites.size()) break;
        LaneHook& hook = laneHooks[lanes];
        hook.index = index;
        hook.failure = {};
        lanePasses[lanes] = 0;
        hook.hook = CreateMidFunctionHook(sites[index].at, kCallbacks[lanes], &hook.failure);
        ++lanes;
    }
    EndHookBatch(NoteUnwritten);
    for (const DWORD start = GetTickCount(); !AllPassed(lanes) && GetTickCount() - start < kMaxHoldMs;)
        Sleep(1);
    std::string lines;
    for (std::size_t lane = 0; lane < lanes; ++lane)
    {
        LaneHook& hook = laneHooks[lane];
        const bool installed = static_cast<bool>(hook.hook);
        hook.hook.Reset();
        char line[160];
        std::snprintf(line, sizeof(line), "site %zu %x %d %ld %s\n", hook.index,
                      static_cast<unsigned>(sites[hook.index].rva), installed ? 1 : 0,
                      lanePasses[lane].load(), installed ? "-" : DescribeHookError(hook.failure.error));
        lines += line;
    }
    Log(lines + "round " + std::to_string(round) + "\n");
}

// The program's exit (its thread in RtlExitUserProcess, before the other threads are killed) asks the sweep
// to stop after the round under way and waits until it has.
HANDLE exitAsked = nullptr;
HANDLE sweepStopped = nullptr;
MidFunctionHook exitHook;

void HoldTheExit(HookContext&)
{
    SetEvent(exitAsked);
    WaitForSingleObject(sweepStopped, 60000);
}

void HoldExitsUntilTheRoundIsDone()
{
    exitAsked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sweepStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* exit =
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlExitUserProcess"));
    HookFailure failure;
    exitHook = CreateMidFunctionHook(exit, HoldTheExit, &failure);
    if (!exitHook) Log(std::string("exit not held: ") + DescribeHookError(failure.error) + "\n");
}

DWORD WINAPI Sweep(void*)
{
    HoldExitsUntilTheRoundIsDone();
    PlanSites();
    Log("plan " + std::to_string(sites.size()) + " " + std::to_string(laneLength) + "\n");
    AddVectoredExceptionHandler(1, ReportCrash);
    long round = std::atol(Environment("TARVOSA_SWEEP_FROM").c_str());
    for (; round >= 0 && static_cast<std::size_t>(round) < laneLength; ++round)
    {
        SweepRound(round);
        if (WaitForSingleObject(exitAsked, 0) == WAIT_OBJECT_0) break;
    }
    if (round < 0 || static_cast<std::size_t>(round) >= laneLength) Log("done\n");
    SetEvent(sweepStopped);
    return 0;
}
} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*)
{
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    logFile = CreateFileA(Environment("TARVOSA_SWEEP_LOG").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (HANDLE thread = CreateThread(nullptr, 0, Sweep, nullptr, 0, nullptr)) CloseHandle(thread);
    return TRUE;
}
