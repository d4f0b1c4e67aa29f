// A stand-in game as large as a real one: 256 MiB of real x86-64 machine code in its image, with the
// game code that the plugin looks for moved near the image's end, so that every scan walks the image.
#include "common/fix_patterns.hpp"
#include "common/reference_scan.hpp"
#include "game.hpp"
#include "fixes/steps.hpp"
#include "memory/hook/decoder.hpp"
#include "memory/multi_scan.hpp"
#include "memory/pattern.hpp"
#include "memory/scan.hpp"
#include "memory/scan_branches.hpp"

#include <windows.h>

#include <emmintrin.h>
#include <xmmintrin.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{
constexpr std::size_t kFillerSize = std::size_t{256} << 20;
constexpr std::size_t kCopyStride = 256; // room for a pattern and the bytes its fix touches after it

// Part of the image (uninitialised data takes no room in the file); its section is marked as code after
// the link, so that the plugin's pass over the game's code reads it as it reads a real game's, and made
// writable and executable at run time.
alignas(4096) std::uint8_t filler[kFillerSize];
std::uint8_t* scratch = nullptr; // where the copied resolution list's displacement is made to point
const std::vector<PatternStep> kGameCodePatterns = AllFixPatterns(); // the plugin's 24, in its order

void FillWithCode(const std::string& corpusPath)
{
    std::ifstream corpus(corpusPath, std::ios::binary);
    std::vector<char> code((std::istreambuf_iterator<char>(corpus)), std::istreambuf_iterator<char>());
    if (code.empty())
    {
        Report("error", "no machine code in %s", corpusPath.c_str());
        std::exit(2);
    }
    for (std::size_t at = 0; at < kFillerSize; at += code.size())
        std::memcpy(filler + at, code.data(), std::min(code.size(), kFillerSize - at));
    DWORD old = 0;
    VirtualProtect(filler, kFillerSize, PAGE_EXECUTE_READWRITE, &old);
}

// The game's window-resolution list is found through a rip-relative lea at offset 17; in the copy it
// would point at whatever lies there, so it is aimed at a scratch record instead.
void AimResolutionList(std::uint8_t* copy)
{
    const std::uint8_t* end = copy + 24;
    const auto displacement = static_cast<std::int32_t>(scratch - end);
    std::memcpy(copy + 20, &displacement, 4);
}

// A match that is not the start of one of the copies: real code that happens to hold a pattern, or the
// tail of a copy that runs into the next piece of game code. It would be found before the intended copy.
bool Unintended(const std::uint8_t* match, const std::uint8_t* copies)
{
    return match < copies || (match - copies) % kCopyStride != 0;
}

// Changes one fixed byte of every unintended match, so each pattern is found at its copy.
std::size_t RemoveUnintendedMatches(const std::uint8_t* copies)
{
    std::size_t removed = 0;
    const auto exe = GetModuleHandleW(nullptr);
    for (const auto& pattern : kGameCodePatterns)
    {
        const std::vector<PatternByte> tokens = ParsePattern(pattern.pattern);
        std::size_t fixed = 0;
        while (tokens[fixed] < 0)
            ++fixed;
        for (std::uint8_t* match = FindPattern(exe, pattern.pattern); match && Unintended(match, copies);
             match = FindPattern(exe, pattern.pattern), ++removed)
        {
            DWORD old = 0;
            VirtualProtect(match + fixed, 1, PAGE_EXECUTE_READWRITE, &old);
            match[fixed] ^= 0xFF;
            VirtualProtect(match + fixed, 1, old, &old);
        }
    }
    return removed;
}

// ret, or a jump that does not return: a routine can end there.
bool EndsRoutine(const std::uint8_t* at, const DecodedInstruction& insn)
{
    if (insn.branch == BranchKind::JmpRel8 || insn.branch == BranchKind::JmpRel32) return true;
    if (insn.opcodeMap != 0) return false;
    return insn.opcode == 0xC3 || insn.opcode == 0xC2 ||
           (insn.opcode == 0xFF && ((at[insn.opcodeOffset + 1u] >> 3) & 7) == 4);
}

// How much of the game routine at `code` one copy takes: whole instructions from the match to the first
// ret or jump at or past the pattern's last byte, as a linker lays out a routine, with int3 padding after
// it. Copying a fixed stride instead would carry the start of whatever routine follows, whose branches
// then land past the copy's end, in the next copy: in the next hook site.
std::size_t RoutineLength(const std::uint8_t* code, std::size_t patternLength)
{
    std::size_t length = 0;
    while (length < kCopyStride)
    {
        const DecodedInstruction insn = DecodeInstruction(code + length, kCopyStride - length);
        if (insn.length == 0 || length + insn.length > kCopyStride) break;
        length += insn.length;
        if (length >= patternLength && EndsRoutine(code + length - insn.length, insn)) break;
    }
    return length;
}

// The length of the longest of the plugin's patterns that matches at `code`.
std::size_t PatternLengthAt(const std::uint8_t* code)
{
    std::size_t longest = 0;
    for (const PatternStep& pattern : kGameCodePatterns)
    {
        const std::vector<PatternByte> tokens = ParsePattern(pattern.pattern);
        std::size_t k = 0;
        while (k < tokens.size() && k < kCopyStride && (tokens[k] < 0 || tokens[k] == code[k]))
            ++k;
        if (k == tokens.size()) longest = std::max(longest, k);
    }
    return longest;
}

// The code copied from the system's DLLs keeps its relative displacements, which here point wherever they
// happen to: a call or lea of it may name a place inside a copy of game code, as no real game's code
// would. Each one found is broken, as unintended matches are: the plugin would rightly refuse a hook
// whose bytes a real instruction names. The copies' own code is left as it is.
std::size_t RemoveReferencesInto(const std::uint8_t* copies, std::size_t size)
{
    const CodeRange region{copies, copies + size};
    const auto* image = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    std::size_t removed = 0;
    for (const ImageBranch& branch : FindBranchesInto(image, {&region, 1}))
    {
        if (branch.from >= region.begin && branch.from < region.end) continue;
        auto* opcode = const_cast<std::uint8_t*>(branch.from);
        if (opcode[1] == 0x8D) ++opcode; // a lea is named at its REX prefix
        *opcode ^= 0xFF;
        ++removed;
    }
    return removed;
}

void MoveGameCodeToTheEnd()
{
    constexpr std::size_t kSlots = 64;
    std::uint8_t* const region = filler + kFillerSize - kSlots * kCopyStride;
    std::memset(region, 0xCC, kSlots * kCopyStride);
    // One slot of padding between the copied DLL code and the first copy of game code.
    std::uint8_t* const copies = region + kCopyStride;
    std::uint8_t* place = copies;
    scratch = filler + kFillerSize - 2 * kCopyStride;
    std::vector<std::string> names;
    ForEachGamePattern(
        [&](const std::string& name, const std::uint8_t* code)
        {
            std::memcpy(place, code, RoutineLength(code, PatternLengthAt(code)));
            if (name == "resolution-window") AimResolutionList(place);
            place += kCopyStride;
            names.push_back(name);
        });
    for (const auto& name : names)
        BreakGamePattern(name);
    Report("unintended matches removed", "%zu", RemoveUnintendedMatches(copies));
    Report("references into the game code removed", "%zu",
           RemoveReferencesInto(region, kSlots * kCopyStride));
    Report("big image", "%zu MiB of machine code, %zu pieces of game code near its end", kFillerSize >> 20,
           names.size());
}

GameOption bigImage("big-image", 1,
                    [](const GameArgs& a)
                    {
                        FillWithCode(a[0]);
                        MoveGameCodeToTheEnd();
                    });

// What start-up would cost with a plain byte-by-byte scanner: the same 24 patterns over the same image,
// before the plugin has changed any of it.
// The plugin's own scanner over the same image, to show how much of the start-up the 24 scans take.
GameOption pluginScans("plugin-scans", 0,
                       [](const GameArgs&)
                       {
                           const auto start = std::chrono::steady_clock::now();
                           std::size_t found = 0;
                           for (const auto& pattern : kGameCodePatterns)
                               found += FindPattern(GetModuleHandleW(nullptr), pattern.pattern) != nullptr;
                           const std::chrono::duration<double, std::milli> took =
                               std::chrono::steady_clock::now() - start;
                           Report("plugin scans ms", "%.1f", took.count());
                           Report("plugin scans found", "%zu of %zu", found, std::size(kGameCodePatterns));
                       });

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One plain SSE2 read of the whole image, 64 bytes at a time with prefetch: the unit in which start-up is
// measured. Best of 5, before the plugin loads.
GameOption oneRead("one-read", 0,
                   [](const GameArgs&)
                   {
                       const auto* image = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
                       const std::size_t size = ImageSize(image) / 64 * 64;
                       double best = 1e30;
                       volatile int sink = 0;
                       for (int run = 0; run < 5; ++run)
                       {
                           const auto start = std::chrono::steady_clock::now();
                           __m128i any = _mm_setzero_si128();
                           for (std::size_t i = 0; i < size; i += 64)
                           {
                               if (i + 2048 < size)
                                   _mm_prefetch(reinterpret_cast<const char*>(image + i + 2048),
                                                _MM_HINT_NTA);
                               const auto* at = reinterpret_cast<const __m128i*>(image + i);
                               any = _mm_or_si128(
                                   any, _mm_or_si128(
                                            _mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                            _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3))));
                           }
                           sink = sink + _mm_movemask_epi8(any);
                           best = std::min(best, MsSince(start));
                       }
                       Report("one read ms", "%.1f", best);
                   });

// The plugin's one pass for all its patterns over the same image, as its worker runs it.
GameOption onePass("one-pass", 1,
                   [](const GameArgs& a)
                   {
                       std::vector<std::vector<PatternByte>> patterns;
                       for (const FixStep* step : AllFixSteps())
                           for (const PatternStep& pattern : step->patterns)
                               patterns.push_back(ParsePattern(pattern.pattern));
                       const auto threads = static_cast<unsigned>(ArgInt(a[0]));
                       double best = 1e30;
                       std::size_t found = 0;
                       for (int run = 0; run < 5; ++run)
                       {
                           const auto start = std::chrono::steady_clock::now();
                           const std::vector<PatternMatches> matches =
                               ScanPatterns(GetModuleHandleW(nullptr), patterns, threads);
                           best = std::min(best, MsSince(start));
                           found = 0;
                           for (const PatternMatches& match : matches)
                               found += match.count == 1;
                       }
                       Report("one pass ms", "%.1f", best);
                       Report("one pass found once", "%zu of %zu", found, patterns.size());
                   });

// The plugin's pass for branches and leas into the hook sites over the same image, as its worker runs it
// once the matches are known: here into the copies of game code (best of 5, on 1 and on N threads).
GameOption
    oneBranchPass("one-branch-pass", 1,
                  [](const GameArgs& a)
                  {
                      const auto* image = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
                      const CodeRange copies{filler + kFillerSize - 64 * kCopyStride, filler + kFillerSize};
                      for (const unsigned threads : {1u, static_cast<unsigned>(ArgInt(a[0]))})
                      {
                          double best = 1e30;
                          std::size_t found = 0;
                          for (int run = 0; run < 5; ++run)
                          {
                              const auto start = std::chrono::steady_clock::now();
                              found = FindBranchesInto(image, {&copies, 1}, threads).size();
                              best = std::min(best, MsSince(start));
                          }
                          EndScanHelpers();
                          Report(threads == 1 ? "one branch pass ms, 1 thread" : "one branch pass ms",
                                 "%.1f (%zu found)", best, found);
                      }
                  });

GameOption plainScans("plain-scans", 0,
                      [](const GameArgs&)
                      {
                          const auto* image =
                              reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
                          std::int32_t lfanew = 0;
                          std::uint32_t size = 0;
                          std::memcpy(&lfanew, image + 0x3C, 4);
                          std::memcpy(&size, image + lfanew + 0x50, 4);
                          const auto start = std::chrono::steady_clock::now();
                          std::size_t found = 0;
                          for (const auto& pattern : kGameCodePatterns)
                              found += ReferenceScan(image, size, ParsePattern(pattern.pattern)) != nullptr;
                          const std::chrono::duration<double, std::milli> took =
                              std::chrono::steady_clock::now() - start;
                          Report("plain scans ms", "%.1f", took.count());
                          Report("plain scans found", "%zu of %zu", found, std::size(kGameCodePatterns));
                      });
} // namespace
