#pragma once
// What the hook tests share: the assembler functions, the table of hook-site forms and small helpers.
#include "memory/hook/mid_hook.hpp"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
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
