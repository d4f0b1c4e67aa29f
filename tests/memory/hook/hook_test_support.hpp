#pragma once
// What the hook tests share: the assembler functions, the table of hook-site forms and small helpers.
#include "memory/hook/mid_hook.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <vector>

extern "C"
{
    // context_probe.S
    void context_probe();
    extern std::uint8_t context_probe_hook[];
    extern HookXmm probe_in_xmm[16];
    extern HookXmm probe_out_xmm[16];
    extern std::uint64_t probe_in_gpr[16];
    extern std::uint64_t probe_out_gpr[16];
    extern std::uint64_t probe_in_flags;
    extern std::uint64_t probe_out_flags;
    extern std::uint64_t probe_rsp;
    std::uint64_t resume_probe();
    extern std::uint8_t resume_probe_hook[];
    extern std::uint8_t resume_probe_skip[];
    void spin_until(const volatile std::uint8_t* stop);
    extern std::uint8_t spin_until_hook[];
    extern std::uint8_t far_function[];
    extern std::uint8_t far_function_end[];
}

constexpr std::uint32_t Bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// A small function of the game, for code the tests lay out themselves: returns a + b + 7.
// lea rax, [rcx + rdx] ; add rax, 7 ; ret
inline const std::vector<std::uint8_t> kAddSeven = {0x48, 0x8D, 0x04, 0x11, 0x48, 0x83, 0xC0, 0x07, 0xC3};
using AddSevenFunction = std::uint64_t (*)(std::uint64_t, std::uint64_t);

inline DWORD ProtectionOf(const void* at)
{
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(at, &region, sizeof(region));
    return region.Protect;
}

// A parameterised case's name as the test's name: its `name`, with every character that may not stand
// in a test name turned into '_'.
template <typename Case> std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// The bytes at `address`, to compare before and after.
inline std::vector<std::uint8_t> BytesAt(const void* address, std::size_t count = 32)
{
    const auto* p = static_cast<const std::uint8_t*>(address);
    return std::vector<std::uint8_t>(p, p + count);
}

// A callback that only counts its passes.
inline std::atomic<long> hookPasses{0};
inline void CountPass(HookContext&)
{
    hookPasses.fetch_add(1, std::memory_order_relaxed);
}

// The two stubs: a callback the kit reads as staying in the record gets the light one, any other the one
// that keeps the whole extended state.
struct StubKind
{
    const char* name;
    MidHookCallback callback;
    bool light;
};
inline void PrintTo(const StubKind& kind, std::ostream* out)
{
    *out << kind.name;
}
inline void (*volatile countThrough)(HookContext&) = CountPass;
inline void CountPassThroughACall(HookContext& ctx)
{
    countThrough(ctx); // a call: the stub that keeps the whole extended state
}
inline const StubKind kStubKinds[] = {{"light stub", CountPass, true},
                                      {"full-state stub", CountPassThroughACall, false}};

// One hook-site form of sites.S: the function run with fixed arguments, what it must return, and how many
// times a run passes the hook point.
struct SiteCase
{
    const char* name;
    std::uint8_t* hookPoint;
    std::uint64_t (*run)();
    std::uint64_t expected;
    long passes;
    bool touchesSharedData; // writes a global and reads it back: not for several threads at once
};

std::span<const SiteCase> SiteCases();
const SiteCase& SiteCaseNamed(const char* name);
