// Which callbacks the kit gives the light stub (the one that keeps only the record and MXCSR), and that
// with either stub the game gets back exactly the registers and vector state it had at the hook point,
// apart from the callback's own edits of the record: on real registers, with the game's state clean or
// in use, one thread or four through one hook.
#include "memory/hook/callback_check.hpp"
#include "memory/hook/mid_hook.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern "C"
{
    void arithmetic_leaf_callback(HookContext&);
    void branchy_leaf_callback(HookContext&);
    void light_spin_callback(HookContext&);
    void vex_leaf_callback(HookContext&);
    void x87_leaf_callback(HookContext&);
    void mmx_leaf_callback(HookContext&);
    void call_leaf_callback(HookContext&);
    void tail_jump_leaf_callback(HookContext&);
    void indirect_jump_leaf_callback(HookContext&);
    void into_instruction_leaf_callback(HookContext&);
    void wide_leaf_callback(HookContext&);
    void light_probe(const std::uint64_t* in, std::uint64_t* out);
    extern std::uint8_t light_probe_hook[];
    extern std::uint64_t light_has_avx512, light_clean;
}

namespace
{
// Every callback below makes the same edit: rbx + 1 and the low float of xmm3 times 3.3, which is inexact:
// it raises MXCSR's precision flag, which the game must not see.
constexpr float kFactor = 3.3f;
void EditRecord(HookContext& ctx)
{
    ctx.rbx += 1;
    ctx.xmm3.f32[0] *= kFactor;
}

void ArithmeticCallback(HookContext& ctx)
{
    EditRecord(ctx);
}

constexpr std::size_t kCopyBytes = 1 << 20;
std::uint8_t copyFrom[kCopyBytes], copyTo[kCopyBytes];
volatile std::size_t copySize = kCopyBytes; // kept out of the compiler's reach: the run-time's routines run

void RunTimeCopyCallback(HookContext& ctx)
{
    std::memset(copyFrom, static_cast<int>(ctx.rbx & 0xFF), copySize);
    std::memcpy(copyTo, copyFrom, copySize);
    EditRecord(ctx);
}

void LoggingCallback(HookContext& ctx)
{
    char line[96];
    std::snprintf(line, sizeof(line), "pass with rbx %llu, xmm3 %.3f",
                  static_cast<unsigned long long>(ctx.rbx), static_cast<double>(ctx.xmm3.f32[0]));
    OutputDebugStringA(line);
    EditRecord(ctx);
}

struct ChoiceCase
{
    const char* what;
    MidHookCallback callback;
    bool light;
};
const ChoiceCase kChoiceCases[] = {
    {"arithmetic on the record", ArithmeticCallback, true},
    {"an empty lambda", [](HookContext&) {}, true},
    {"a leaf: integer and SSE arithmetic", arithmetic_leaf_callback, true},
    {"a leaf with a loop and a branch over a ret", branchy_leaf_callback, true},
    {"a leaf spinning on memory", light_spin_callback, true},
    {"vzeroupper", vex_leaf_callback, false},
    {"x87", x87_leaf_callback, false},
    {"MMX, which works on the x87 registers", mmx_leaf_callback, false},
    {"a call", call_leaf_callback, false},
    {"a jump to another function", tail_jump_leaf_callback, false},
    {"a jump through a register", indirect_jump_leaf_callback, false},
    {"a branch into the middle of an instruction", into_instruction_leaf_callback, false},
    {"AVX2 and AVX-512 code", wide_leaf_callback, false},
    {"the run-time's memset and memcpy", RunTimeCopyCallback, false},
    {"logging", LoggingCallback, false},
};

// Where the probe's block keeps each part (see light_probe.S).
constexpr std::size_t kYmms = 16, kZmms = kYmms + 16 * 4, kMasks = kZmms + 16 * 8;
constexpr std::size_t kBlockWords = kMasks + 8;
constexpr std::size_t kRbx = 12, kMxcsr = 15, kXmm3 = kYmms + 3 * 4;
constexpr std::uint64_t kGameMxcsr = 0x1F80; // exceptions masked, no flag raised

bool HasAvx512()
{
    return __builtin_cpu_supports("avx512f");
}

std::vector<std::uint64_t> GameInput(int thread)
{
    std::vector<std::uint64_t> in(kBlockWords);
    for (std::size_t i = 0; i < kBlockWords; ++i)
        in[i] = 0x9E3779B97F4A7C15ull * (i + 1) + 0x0101010101010101ull * static_cast<unsigned>(thread);
    const float lowFloat = 1.5f + static_cast<float>(thread);
    std::uint32_t bits;
    std::memcpy(&bits, &lowFloat, 4);
    in[kXmm3] = (in[kXmm3] & ~0xFFFFFFFFull) | bits;
    in[kMasks] = 0; // k0 is not loaded
    in[kMxcsr] = kGameMxcsr;
    return in;
}

// What the game must see after the hook: the input with the callback's edit, and in the clean case the
// state beyond xmm0-15 in its initial state (zero).
std::vector<std::uint64_t> Expected(const std::vector<std::uint64_t>& in, bool clean)
{
    std::vector<std::uint64_t> out = in;
    out[kRbx] += 1;
    float lowFloat;
    std::memcpy(&lowFloat, &in[kXmm3], 4);
    lowFloat *= kFactor;
    std::uint32_t bits;
    std::memcpy(&bits, &lowFloat, 4);
    out[kXmm3] = (in[kXmm3] & ~0xFFFFFFFFull) | bits;
    for (int ymm = 0; ymm < 16; ++ymm)
        for (int word = 2; word < 4; ++word)
            if (clean) out[kYmms + 4 * ymm + word] = 0;
    for (std::size_t i = kZmms; i < kBlockWords; ++i)
        if (clean || !HasAvx512() || i == kMasks) out[i] = 0;
    return out;
}

// Runs the probe `passes` times; the index of the first word that differs, or -1.
long FirstDifference(int thread, bool clean, int passes)
{
    const std::vector<std::uint64_t> in = GameInput(thread);
    const std::vector<std::uint64_t> expected = Expected(in, clean);
    std::vector<std::uint64_t> out(kBlockWords);
    for (int pass = 0; pass < passes; ++pass)
    {
        std::fill(out.begin(), out.end(), 0);
        light_probe(in.data(), out.data());
        for (std::size_t i = 0; i < kBlockWords; ++i)
            if (out[i] != expected[i]) return static_cast<long>(i);
    }
    return -1;
}

const char* PartOf(long word)
{
    if (word == static_cast<long>(kMxcsr)) return "MXCSR";
    if (word < static_cast<long>(kYmms)) return "general register";
    if (word < static_cast<long>(kZmms)) return (word - kYmms) % 4 >= 2 ? "ymm upper half" : "xmm";
    if (word < static_cast<long>(kMasks)) return "zmm16-31";
    return "opmask";
}
} // namespace

TEST(LightStub, KitReadsWhatEachCallbackCanTouch)
{
    for (const ChoiceCase& c : kChoiceCases)
        EXPECT_EQ(CallbackStaysInRecord(c.callback), c.light) << c.what;
}

// A leaf whose code runs on to the end of readable memory, or lies in memory that cannot be read, cannot
// be read to its end: it gets the whole state, and reading it faults nowhere.
TEST(LightStub, CodeThatCannotBeReadToItsEndGetsTheWholeState)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    auto* memory = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(memory, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(memory + page, page, PAGE_NOACCESS, &old));
    std::memset(memory + page - 64, 0x90, 64); // nops up to the unreadable page
    EXPECT_FALSE(CallbackStaysInRecord(reinterpret_cast<MidHookCallback>(memory + page - 64)));
    EXPECT_FALSE(CallbackStaysInRecord(reinterpret_cast<MidHookCallback>(memory + page)));
    memory[page - 1] = 0xC3;
    EXPECT_TRUE(CallbackStaysInRecord(reinterpret_cast<MidHookCallback>(memory + page - 64)))
        << "with a ret before the end it can be read";
    VirtualFree(memory, 0, MEM_RELEASE);
}

TEST(LightStub, GameGetsBackItsStateWithEitherStub)
{
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
    light_has_avx512 = HasAvx512();
    const ChoiceCase callbacks[] = {
        {"arithmetic only (light stub)", ArithmeticCallback, true},
        {"arithmetic only, a leaf (light stub)", arithmetic_leaf_callback, true},
        {"AVX2 code, AVX-512 too where the processor has it", wide_leaf_callback, false},
        {"the run-time's memcpy and memset on 1 MiB", RunTimeCopyCallback, false},
        {"logs", LoggingCallback, false},
    };
    for (const ChoiceCase& c : callbacks)
        for (const bool clean : {true, false})
            for (const int threads : {1, 4})
            {
                SCOPED_TRACE(testing::Message()
                             << c.what << (clean ? ", game state clean" : ", game state in use") << ", "
                             << threads << " thread(s)");
                ASSERT_EQ(CallbackStaysInRecord(c.callback), c.light);
                light_clean = clean;
                MidFunctionHook hook = CreateMidFunctionHook(light_probe_hook, c.callback);
                ASSERT_TRUE(hook);
                std::atomic<long> differences[4];
                std::vector<std::thread> workers;
                for (int t = 0; t < threads; ++t)
                    workers.emplace_back([&, t] { differences[t] = FirstDifference(t, clean, 200); });
                for (std::thread& worker : workers)
                    worker.join();
                for (int t = 0; t < threads; ++t)
                    EXPECT_EQ(differences[t].load(), -1)
                        << "thread " << t << ": word " << differences[t].load() << ", "
                        << PartOf(differences[t].load());
            }
    light_clean = 0;
}
