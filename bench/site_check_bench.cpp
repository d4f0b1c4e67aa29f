// What the site check costs at start-up: the one pass over an image's function table that finds which
// entries make up one function (made at the image's first hook), and one site check (every fragment of
// the site's function decoded), on real images and on made-up images with function tables as large as a
// big game's; beside them, what decoding every byte of the image once would take.
//   site_check_bench.exe [PE file ...]   (each mapped as the checker maps a game executable)
#include "memory/hook/decoder.hpp"
#include "memory/hook/site_check.hpp"
#include "memory/scan_branches.hpp"
#include "pe_image.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int kRuns = 5;

double Milliseconds()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

template <typename Work> double Best(const Work& work)
{
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run)
    {
        const double start = Milliseconds();
        work();
        best = std::min(best, Milliseconds() - start);
    }
    return best;
}

// The site check at the first instruction of every entry (of up to 2000 spread over the table): the
// average, and the most one took. `loaded`: as the installer looks the function up, in the loaded image.
void TimeSites(const ImageFunctionTable& table, const FunctionChains& chains, bool loaded, double& average,
               double& most)
{
    double total = 0;
    most = 0;
    std::size_t sites = 0;
    for (std::size_t i = 0; i < table.count; i += std::max<std::size_t>(1, table.count / 2000))
    {
        std::uint32_t begin = 0;
        std::memcpy(&begin, table.image + table.tableOffset + 12 * i, 4);
        const std::uint8_t* site = table.image + begin;
        const double start = Milliseconds();
        const FunctionExtent function =
            loaded ? FindFunctionExtent(site) : FindFunctionExtentInTable(table, chains, site);
        RelocatedCode code;
        HookFailure failure;
        CheckHookSite(site, std::min<std::size_t>(32, table.imageSize - begin), function, 5, code, failure);
        const double took = Milliseconds() - start;
        total += took;
        most = std::max(most, took);
        ++sites;
    }
    average = sites ? total / static_cast<double>(sites) : 0;
}

// What the other way to see every branch would cost: decoding every byte of the image once.
double DecodeEverything(const ImageFunctionTable& table)
{
    std::size_t instructions = 0;
    const double start = Milliseconds();
    for (const std::uint8_t* at = table.image; at < table.image + table.imageSize;)
    {
        const DecodedInstruction insn =
            DecodeInstruction(at, static_cast<std::size_t>(table.image + table.imageSize - at));
        at += insn.length ? insn.length : 1;
        ++instructions;
    }
    const double took = Milliseconds() - start;
    return instructions != 0 ? took : 0;
}

void Report(const char* name, const ImageFunctionTable& table, bool loaded = false)
{
    FunctionChains chains;
    const double index = Best([&] { chains = FindFunctionChains(table); });
    double average = 0, most = 0;
    if (loaded) FindFunctionExtent(table.image + table.tableOffset); // the kit's own pass, made once
    TimeSites(table, chains, loaded, average, most);
    char decode[24] = "-";
    if (!loaded) std::snprintf(decode, sizeof(decode), "%.0f", DecodeEverything(table));
    std::printf("| %s | %zu | %zu | %zu | %.2f | %.3f | %.3f | %s |\n", name, table.imageSize >> 20,
                table.count, chains.byFunction.size(), index, average, most, decode);
}

// Every instruction start of every entry, decoded from the entry's start up to its end or the first byte
// that does not decode, in ascending order.
std::vector<const std::uint8_t*> InstructionStarts(const ImageFunctionTable& table)
{
    std::vector<const std::uint8_t*> starts;
    for (std::size_t i = 0; i < table.count; ++i)
    {
        std::uint32_t range[2] = {};
        std::memcpy(range, table.image + table.tableOffset + 12 * i, sizeof(range));
        if (range[0] >= range[1] || range[1] > table.imageSize) continue;
        for (const std::uint8_t* at = table.image + range[0]; at < table.image + range[1];)
        {
            const DecodedInstruction insn =
                DecodeInstruction(at, static_cast<std::size_t>(table.image + range[1] - at));
            if (insn.length == 0) break;
            starts.push_back(at);
            at += insn.length;
        }
    }
    std::sort(starts.begin(), starts.end());
    return starts;
}

// How many of the image's instruction starts (every one, or an even sample of 400,000 of them) each rule
// of the site check refuses, with the direct branches and leas of the whole image handed to the kit as
// the start-up pass hands them over; and how many of the refusals by a branch or lea found by that pass,
// or by decoding the code around a site, come from bytes that are no instruction start of an entry.
void CountRefusals(const char* name, const ImageFunctionTable& table, const FunctionChains& chains)
{
    const std::vector<const std::uint8_t*> starts = InstructionStarts(table);
    const std::vector<CodeRange> code = ExecutableSections(table.image);
    double passMs = 0;
    std::vector<ImageBranch> branches;
    passMs = Best([&] { branches = FindBranchesInto(table.image, code, 1); });
    SetImageBranches(branches);
    const std::size_t stride = std::max<std::size_t>(1, starts.size() / 400000);
    std::map<HookError, std::size_t> refused;
    std::size_t checked = 0, phantom = 0;
    for (std::size_t i = 0; i < starts.size(); i += stride)
    {
        const std::uint8_t* site = starts[i];
        RelocatedCode relocated;
        HookFailure failure;
        const auto left = static_cast<std::size_t>(table.image + table.imageSize - site);
        ++checked;
        if (CheckHookSite(site, std::min<std::size_t>(32, left),
                          FindFunctionExtentInTable(table, chains, site), 5, relocated, failure))
            continue;
        ++refused[failure.error];
        const auto* at = reinterpret_cast<const std::uint8_t*>(failure.at);
        if ((failure.error == HookError::BranchFromImage || failure.error == HookError::AddressTaken) &&
            !std::binary_search(starts.begin(), starts.end(), at))
            ++phantom;
    }
    SetImageBranches({});
    std::printf("| %s | %zu | %zu | %zu | %.1f |", name, starts.size(), checked, branches.size(), passMs);
    for (HookError error : {HookError::BranchIntoSite, HookError::PastFunctionEnd, HookError::BranchFromImage,
                            HookError::ReadsOwnBytes, HookError::PaddingIntoCode, HookError::AddressTaken})
        std::printf(" %zu |", refused[error]);
    std::printf(" %zu |\n", phantom);
}

// An image of `count` functions of 64 bytes (a prologue, adds, a ret), every fourth continued by a chained
// entry of 64 more, with their table and unwind data behind the code.
std::vector<std::uint8_t> MadeUpImage(std::size_t count, ImageFunctionTable& table)
{
    constexpr std::size_t kText = 0x1000, kFunction = 64;
    const std::size_t entries = count + count / 4;
    const std::size_t tableAt = kText + entries * kFunction, unwindAt = tableAt + entries * 12;
    std::vector<std::uint8_t> image(unwindAt + entries * 16, 0xCC);
    std::size_t entry = 0;
    std::uint32_t parentUnwind = 0, parentBegin = 0;
    for (std::size_t i = 0; i < entries; ++i)
    {
        const auto begin = static_cast<std::uint32_t>(kText + i * kFunction);
        const auto unwind = static_cast<std::uint32_t>(unwindAt + i * 16);
        std::uint8_t* code = image.data() + begin;
        const std::uint8_t body[] = {0x48, 0x83, 0xEC, 0x28, 0x83, 0xC0, 0x01, 0x83,
                                     0xC0, 0x02, 0x48, 0x83, 0xC4, 0x28, 0xC3};
        std::memcpy(code, body, sizeof(body));
        const bool chained = i % 5 == 4;
        const std::uint32_t fields[] = {begin, begin + static_cast<std::uint32_t>(kFunction), unwind};
        std::memcpy(image.data() + tableAt + 12 * entry++, fields, sizeof(fields));
        image[unwind] = chained ? 0x21 : 0x01;
        image[unwind + 1] = image[unwind + 2] = image[unwind + 3] = 0;
        if (chained)
        {
            const std::uint32_t parent[] = {parentBegin, parentBegin + static_cast<std::uint32_t>(kFunction),
                                            parentUnwind};
            std::memcpy(image.data() + unwind + 4, parent, sizeof(parent));
        }
        else
            parentBegin = begin, parentUnwind = unwind;
    }
    table = {image.data(), image.size(), tableAt, entries, 0};
    return image;
}
// Maps each PE file named on the command line as the checker maps a game executable.
template <typename Visit> void ForEachFile(int argc, wchar_t** argv, const Visit& visit)
{
    for (int i = 1; i < argc; ++i)
    {
        MappedImage image;
        std::string error;
        if (!MapPeFile(argv[i], image, error))
        {
            std::printf("%ls: %s\n", argv[i], error.c_str());
            continue;
        }
        visit(image.name.c_str(),
              {image.Base(), image.Size(), image.functionTableOffset, image.functionTableSize / 12, 0});
    }
}
} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::printf(
        "| image | MiB | entries | chained | index ms | site check ms (mean) | site check ms (most) | "
        "decoding all of it ms |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|\n");
    ForEachFile(argc, argv, [](const char* name, const ImageFunctionTable& table) { Report(name, table); });
    // Loaded modules, looked up as the installer looks up a hook site's function.
    for (const wchar_t* module : {L"ntdll.dll", L"kernelbase.dll", static_cast<const wchar_t*>(nullptr)})
    {
        const auto* image = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(module));
        const std::string name = std::string("loaded ") + (module ? "system DLL" : "bench executable");
        Report(name.c_str(), ImageFunctionTableAt(image), true);
    }
    for (const std::size_t count : {100000u, 1000000u})
    {
        ImageFunctionTable table;
        const std::vector<std::uint8_t> image = MadeUpImage(count, table);
        const std::string name = "made up, " + std::to_string(count) + " functions";
        Report(name.c_str(), table);
    }
    std::printf(
        "\n| image | instruction starts | checked | branches and leas into code | pass ms | branch of "
        "the function | past its end | branch from elsewhere | reads its bytes | padding into code | "
        "address taken | by bytes that are no instruction start |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    ForEachFile(argc, argv,
                [](const char* name, const ImageFunctionTable& table)
                { CountRefusals(name, table, FindFunctionChains(table)); });
}
