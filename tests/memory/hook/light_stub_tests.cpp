// Which callbacks the kit gives the light stub (the one that keeps only the record and MXCSR), and that
// with either stub the game gets back exactly the registers and vector state it had at the hook point,
// apart from the callback's own edits of the record: on real registers, with the game's state clean or
// in use, one thread or four through one hook.
#include "common/split_image.hpp"
#include "hex.hpp"
#include "memory/hook/callback_check.hpp"
#include "memory/hook/decoder.hpp"
#include "memory/hook/function_table.hpp"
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
    void bmi_leaf_callback(HookContext&);
    void movdq2q_leaf_callback(HookContext&);
    void x87_probe(std::uint16_t* out);
    extern std::uint8_t x87_probe_hook[];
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
    {"BMI1 and BMI2 code: VEX, but general registers only", bmi_leaf_callback, true},
    {"movdq2q behind a 66: MMX", movdq2q_leaf_callback, false},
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

// Leaves of a few instructions, each in fresh memory followed by rets: code that runs on past them is read
// as returning, so only the instructions themselves decide.
struct LeafCase
{
    const char* bytes;
    bool light;
    const char* what;
};
const LeafCase kLeafCases[] = {
    {"c3", true, "ret"},
    {"50 58 c3", true, "push rax, pop rax, ret"},
    {"48 89 44 24 08 c3", true, "mov [rsp+8], rax: the shadow space, not the return address"},
    {"f3 0f ae c0 c3", true, "rdfsbase eax: only reads"},
    {"f3 0f 1e fa c3", true, "endbr64"},
    {"0f ae e8 c3", true, "lfence"},
    // Control that leaves without a call or jump.
    {"48 8d 05 00 00 00 00 50 c3", false, "lea rax, [rip]; push rax; ret"},
    {"68 00 10 00 00 c3", false, "push imm32; ret"},
    {"6a 00 c3", false, "push imm8; ret"},
    {"ff 35 00 00 00 00 c3", false, "push [rip]; ret"},
    {"48 89 04 24 c3", false, "mov [rsp], rax; ret"},
    {"48 c7 04 24 00 10 00 00 c3", false, "mov qword [rsp], imm32; ret"},
    {"48 87 04 24 c3", false, "xchg [rsp], rax; ret"},
    {"cb", false, "retf"},
    {"48 cb", false, "retfq"},
    {"ca 08 00", false, "retf 8"},
    {"48 cf", false, "iretq"},
    // Not plain user code.
    {"fa c3", false, "cli"},
    {"fb c3", false, "sti"},
    {"ec c3", false, "in al, dx"},
    {"e6 80 c3", false, "out 0x80, al"},
    {"6c c3", false, "insb"},
    {"0f 30 c3", false, "wrmsr"},
    {"0f 32 c3", false, "rdmsr"},
    {"f4 c3", false, "hlt"},
    {"8e d8 c3", false, "mov ds, eax"},
    {"f3 0f ae d0 c3", false, "wrfsbase eax"},
    {"f3 48 0f ae d8 c3", false, "wrgsbase rax"},
    {"0f 01 f8 c3", false, "swapgs"},
    {"f3 48 0f ae e8 c3", false, "incsspq rax"},
    {"f3 48 0f 1e c8 c3", false, "rdsspq rax"},
    {"f3 0f 01 ea c3", false, "saveprevssp"},
    {"f3 0f 01 28 c3", false, "rstorssp [rax]"},
    {"0f 38 f6 08 c3", false, "wrssd [rax], ecx"},
    {"66 0f 38 f5 08 c3", false, "wrussd [rax], ecx"},
    {"f3 0f 01 e8 c3", false, "setssbsy"},
    {"f3 0f ae 30 c3", false, "clrssbsy [rax]"},
    {"0f 05 c3", false, "syscall"},
    {"0f 34 c3", false, "sysenter"},
    {"cd 2e c3", false, "int 0x2e"},
    // The mandatory prefix: F2 or F3 wins over 66.
    {"66 f2 0f d6 c0 c3", false, "movdq2q mm0, xmm0 with 66 before F2"},
    {"f2 66 0f d6 c0 c3", false, "movdq2q mm0, xmm0 with 66 after F2"},
    {"66 48 f2 0f d6 c0 c3", false, "movdq2q with a REX between 66 and F2"},
    {"66 f3 0f d6 c0 c3", false, "movq2dq xmm0, mm0 with 66 before F3"},
    {"66 0f d6 c0 c3", true, "movq xmm0, xmm0: 66 alone"},
    // BMI1 and BMI2.
    {"c4 e2 70 f2 c2 c3", true, "andn eax, ecx, edx"},
    {"c4 e2 70 f7 c2 c3", true, "bextr eax, edx, ecx"},
    {"c4 e2 60 f3 d9 c3", true, "blsi ebx, ecx"},
    {"c4 e2 60 f3 d1 c3", true, "blsmsk ebx, ecx"},
    {"c4 e2 60 f3 c9 c3", true, "blsr ebx, ecx"},
    {"c4 e2 70 f5 c2 c3", true, "bzhi eax, edx, ecx"},
    {"c4 e2 63 f6 c1 c3", true, "mulx eax, ebx, ecx"},
    {"c4 e2 63 f5 c1 c3", true, "pdep eax, ebx, ecx"},
    {"c4 e2 62 f5 c1 c3", true, "pext eax, ebx, ecx"},
    {"c4 e3 7b f0 c1 05 c3", true, "rorx eax, ecx, 5"},
    {"c4 e2 6a f7 c1 c3", true, "sarx eax, ecx, edx"},
    {"c4 e2 69 f7 c1 c3", true, "shlx eax, ecx, edx"},
    {"c4 e2 eb f7 c1 c3", true, "shrx rax, rcx, rdx"},
    {"c4 e2 74 f2 c2 c3", false, "andn's bytes with L = 1: no BMI instruction"},
};

TEST(LightStub, KitReadsEachInstructionOfALeaf)
{
    auto* memory = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(memory, nullptr);
    for (const LeafCase& c : kLeafCases)
    {
        const std::vector<std::uint8_t> code = Hex(c.bytes);
        std::memset(memory, 0xC3, 4096);
        std::memcpy(memory, code.data(), code.size());
        EXPECT_EQ(CallbackStaysInRecord(reinterpret_cast<MidHookCallback>(memory)), c.light)
            << c.bytes << ": " << c.what;
    }
    VirtualFree(memory, 0, MEM_RELEASE);
}

// Callbacks split into fragments with a function-table entry each (split_functions.S), read from the
// image's own table as the kit reads a loaded image's.
TEST(LightStub, KitReadsEveryFragmentOfACallback)
{
    using namespace split_image;
    const std::vector<std::uint8_t> image = Bytes(NextTimeStamp());
    const ImageFunctionTable table = ImageFunctionTableAt(image.data());
    ASSERT_EQ(table.count, kEntryCount);
    const FunctionChains chains = FindFunctionChains(table);
    const struct
    {
        const std::uint8_t* callback;
        std::size_t fragments;
        bool light;
        const char* what;
    } cases[] = {
        {split_cb_light, 2, true, "a branch to a fragment further on, which returns"},
        {split_cb_falls, 2, false, "the first fragment runs on into the second, which calls"},
        {split_cb_runs_on, 2, true, "the first fragment runs on into the second, which returns"},
        {split_cb_off_end, 1, false, "the entry's last instruction runs on past its end"},
        {split_cb_gap, 2, false, "the first fragment runs on into bytes no entry holds"},
    };
    for (const auto& c : cases)
    {
        const std::uint8_t* at = image.data() + Rva(c.callback);
        const FunctionExtent function = FindFunctionExtentInTable(table, chains, at);
        ASSERT_TRUE(function.Known()) << c.what;
        EXPECT_EQ(std::max<std::size_t>(function.fragments.size(), 1), c.fragments) << c.what;
        EXPECT_EQ(CodeStaysInRecord(at, function), c.light) << c.what;
    }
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
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2")) GTEST_SKIP() << "no AVX2 or BMI2";
    light_has_avx512 = HasAvx512();
    const ChoiceCase callbacks[] = {
        {"arithmetic only (light stub)", ArithmeticCallback, true},
        {"arithmetic only, a leaf (light stub)", arithmetic_leaf_callback, true},
        {"BMI1 and BMI2, a leaf (light stub)", bmi_leaf_callback, true},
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

// An MMX instruction in the callback (movdq2q behind a 66) empties the x87 register stack: the kit must
// give such a callback the stub that keeps the whole state, and the game must find its x87 stack as it
// left it.
TEST(LightStub, GameKeepsItsX87StackWithAnMmxCallback)
{
    std::uint16_t unhooked[2] = {}, hooked[2] = {};
    x87_probe(unhooked);
    ASSERT_EQ(unhooked[0] & 0x3800, 0x3000) << "two values on the stack: its top at 6";
    EXPECT_FALSE(CallbackStaysInRecord(movdq2q_leaf_callback));
    MidFunctionHook hook = CreateMidFunctionHook(x87_probe_hook, movdq2q_leaf_callback);
    ASSERT_TRUE(hook);
    x87_probe(hooked);
    EXPECT_EQ(hooked[0], unhooked[0]) << "status word";
    EXPECT_EQ(hooked[1], unhooked[1]) << "tag word";
}

// 7-Zip's console program, built with MSVC, which splits many functions into fragments: each function
// start the kit would give the light stub, read again on its own here, fragment by fragment, has no call
// and no fragment whose last instruction runs on past it except into the next fragment.
namespace
{
bool LastInstructionStops(const std::uint8_t* begin, const std::uint8_t* end, bool& calls)
{
    bool stops = false;
    for (const std::uint8_t* at = begin; at < end;)
    {
        const DecodedInstruction decoded = DecodeInstruction(at, static_cast<std::size_t>(end - at));
        if (decoded.length == 0) return false;
        calls |= decoded.call != CallKind::None;
        stops = (decoded.opcodeMap == 0 && (decoded.opcode == 0xC3 || decoded.opcode == 0xC2)) ||
                decoded.branch == BranchKind::JmpRel8 || decoded.branch == BranchKind::JmpRel32;
        at += decoded.length;
    }
    return stops;
}

// No call in any fragment, and each fragment ends on a ret or jmp or runs on into the next.
bool ReadsAsLight(const FunctionExtent& function)
{
    std::vector<CodeRange> fragments = function.fragments;
    if (fragments.empty()) fragments.push_back({function.begin, function.end});
    bool calls = false;
    for (std::size_t i = 0; i < fragments.size(); ++i)
    {
        const bool stops = LastInstructionStops(fragments[i].begin, fragments[i].end, calls);
        const bool next = i + 1 < fragments.size() && fragments[i + 1].begin == fragments[i].end;
        if (!stops && !next) return false;
    }
    return !calls;
}
} // namespace

TEST(LightStub, FunctionsOfAnMsvcProgramAreReadWhole)
{
    const std::wstring exe = std::wstring(TARVOSA_MSVC_PROGRAM_DIR) + L"\\7za.exe";
    HANDLE file = CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "the 7-Zip console program was not fetched into the build folder by scripts/setup.sh "
                        "(its folder's unavailable.txt says why)";
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    CloseHandle(file);
    ASSERT_NE(mapping, nullptr);
    const auto* image = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    CloseHandle(mapping);
    ASSERT_NE(image, nullptr);
    const ImageFunctionTable table = ImageFunctionTableAt(image);
    ASSERT_GT(table.count, 1000u);
    const FunctionChains chains = FindFunctionChains(table);
    std::size_t starts = 0, light = 0, lightSplit = 0;
    for (std::size_t i = 0; i < table.count; ++i)
    {
        std::uint32_t begin;
        std::memcpy(&begin, image + table.tableOffset + 12 * i, 4);
        const FunctionExtent function = FindFunctionExtentInTable(table, chains, image + begin);
        if (!function.Known() ||
            (!function.fragments.empty() && function.fragments[0].begin != image + begin))
            continue; // a later fragment of a function
        ++starts;
        if (!CodeStaysInRecord(image + begin, function)) continue;
        ++light;
        lightSplit += function.fragments.size() > 1;
        EXPECT_TRUE(ReadsAsLight(function)) << "function at RVA 0x" << std::hex << begin;
    }
    std::printf("7za.exe: %zu function starts, %zu judged light, %zu of them in several fragments\n", starts,
                light, lightSplit);
    EXPECT_GT(light, 0u);
    UnmapViewOfFile(image);
}
