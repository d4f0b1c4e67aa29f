// Relocated code run for real: a small function is laid out in executable memory, the instructions at
// its hook point are relocated into a trampoline (within reach, or more than 2 GiB away) and a jump to the
// trampoline is put over them. Calling the function must give the same results as before.
#include "relocation_check.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

namespace
{
using Function = std::uint64_t (*)(std::uint64_t a, std::uint64_t b); // rcx, rdx -> rax

constexpr std::size_t kPage = 0x10000;
constexpr std::uintptr_t kGiB = 0x40000000;

// Executable memory at or above `hint` (64 KiB steps), filled with int3.
std::uint8_t* AllocateAt(std::uintptr_t hint)
{
    for (std::uintptr_t at = hint & ~(kPage - 1); at < hint + 4096 * kPage; at += kPage)
        if (void* p = VirtualAlloc(reinterpret_cast<void*>(at), kPage, MEM_RESERVE | MEM_COMMIT,
                                   PAGE_EXECUTE_READWRITE))
        {
            std::memset(p, 0xCC, kPage);
            return static_cast<std::uint8_t*>(p);
        }
    return nullptr;
}

struct Memory
{
    std::uint8_t* code = nullptr;
    std::uint8_t* trampoline = nullptr;
    Memory(bool outOfReach)
    {
        code = AllocateAt(0x200000000); // above 8 GiB, so that a trampoline out of reach fits above it
        if (code)
            trampoline = AllocateAt(reinterpret_cast<std::uintptr_t>(code) + (outOfReach ? 16 : 1) * kGiB);
    }
    ~Memory()
    {
        if (code) VirtualFree(code, 0, MEM_RELEASE);
        if (trampoline) VirtualFree(trampoline, 0, MEM_RELEASE);
    }
};

struct Diverted
{
    bool ok = false;
    RelocatedCode out{};
    HookFailure failure{};
};

// Lays `hex` out at `code`, relocates the instructions at `hookOffset` into `trampoline` and writes a
// jump to it over them (rel32 when in reach, else jmp [rip+0]), padding with int3.
Diverted Divert(std::uint8_t* code, const char* hex, std::size_t hookOffset, std::uint8_t* trampoline,
                std::size_t minBytes = 5)
{
    const std::vector<std::uint8_t> bytes = Hex(hex);
    std::memcpy(code, bytes.data(), bytes.size());
    const auto site = reinterpret_cast<std::uintptr_t>(code + hookOffset);
    const auto destination = reinterpret_cast<std::uintptr_t>(trampoline);
    const std::int64_t distance = static_cast<std::int64_t>(destination - (site + 5));
    const bool inReach = distance >= INT32_MIN && distance <= INT32_MAX;
    Diverted d;
    d.ok = RelocateInstructions(code + hookOffset, site, std::max<std::size_t>(minBytes, inReach ? 5 : 14),
                                destination, d.out, d.failure);
    if (!d.ok) return d;
    std::memcpy(trampoline, d.out.bytes, d.out.size);
    std::uint8_t* at = code + hookOffset;
    std::memset(at, 0xCC, d.out.displacedLength);
    if (inReach)
    {
        const auto rel = static_cast<std::int32_t>(distance);
        at[0] = 0xE9;
        std::memcpy(at + 1, &rel, 4);
    }
    else
    {
        const std::uint8_t jmp[] = {0xFF, 0x25, 0, 0, 0, 0};
        std::memcpy(at, jmp, sizeof(jmp));
        std::memcpy(at + 6, &destination, 8);
    }
    FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
    return d;
}

struct Call
{
    std::uint64_t a, b, expected;
};

struct ExecCase
{
    const char* name;
    const char* code;
    std::size_t hookOffset;
    std::size_t minBytes;
    bool hasRipOperand; // cannot move out of reach
    std::vector<Call> calls;
};

constexpr const char* kCallCode = "e8 1b 00 00 00 48 01 d0 c3 cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc "
                                  "cc cc cc cc cc cc cc cc 48 8d 04 09 c3";
constexpr std::uint64_t kData = 0x1000; // at code + 0x800, for the rip-relative cases

const ExecCase kCases[] = {
    {"rip load", "48 8b 05 f9 07 00 00 48 01 c8 c3", 0, 5, true, {{1, 0, 0x1001}, {5, 0, 0x1005}}},
    // mov [rip+X], ecx ; cmp dword [rip+X], 5 ; sete al ; movzx eax, al ; ret
    {"rip store and compare",
     "89 0d fa 07 00 00 83 3d f3 07 00 00 05 0f 94 c0 0f b6 c0 c3",
     0,
     7,
     true,
     {{5, 0, 1}, {4, 0, 0}}},
    // cmp rcx, 0 ; jne +3 ; xor eax, eax ; ret ; mov rax, rdx ; ret
    {"jne rel8 after a 4-byte instruction",
     "48 83 f9 00 75 03 31 c0 c3 48 89 d0 c3",
     0,
     5,
     false,
     {{0, 7, 0}, {1, 7, 7}}},
    // test rcx, rcx ; [hook] jne rel32 +3 ; xor eax, eax ; ret ; mov rax, rdx ; ret
    {"jne rel32 at the hook point",
     "48 85 c9 0f 85 03 00 00 00 31 c0 c3 48 89 d0 c3",
     3,
     5,
     false,
     {{0, 7, 0}, {1, 7, 7}}},
    // call +27 ; add rax, rdx ; ret ; (int3 up to +32) lea rax, [rcx+rcx] ; ret
    {"call rel32", kCallCode, 0, 5, false, {{3, 1, 7}, {10, 5, 25}}},
    {"right after a call", kCallCode, 5, 5, false, {{3, 1, 7}}},
    // xor eax, eax ; add rax, rdx ; [hook] loop back to the add ; ret
    {"loop", "31 c0 48 01 d0 e2 fb c3", 5, 5, false, {{3, 5, 15}, {1, 9, 9}}},
    // jrcxz +4 ; mov rax, rdx ; ret ; mov eax, 7 ; ret
    {"jrcxz",
     "e3 04 48 89 d0 c3 b8 07 00 00 00 c3",
     0,
     5,
     false,
     {{0, 9, 7}, {1, 9, 9}, {0x100000000, 9, 9}}},
    {"jecxz tests ecx only",
     "67 e3 04 48 89 d0 c3 b8 07 00 00 00 c3",
     0,
     5,
     false,
     {{0, 9, 7}, {1, 9, 9}, {0x100000000, 9, 7}}},
    // xor eax, eax ; test rcx, rcx ; je +3 (to the inc) ; mov rax, rdx ; inc rax ; ret
    {"branch into the copied range",
     "31 c0 48 85 c9 74 03 48 89 d0 48 ff c0 c3",
     0,
     11,
     false,
     {{0, 7, 1}, {1, 7, 8}}},
};

void RunCase(const ExecCase& c, bool outOfReach)
{
    SCOPED_TRACE(std::string(c.name) +
                 (outOfReach ? ", trampoline out of reach" : ", trampoline 1 GiB away"));
    Memory memory(outOfReach);
    ASSERT_NE(memory.code, nullptr);
    ASSERT_NE(memory.trampoline, nullptr);
    std::memcpy(memory.code + 0x800, &kData, sizeof(kData));
    const Diverted d = Divert(memory.code, c.code, c.hookOffset, memory.trampoline, c.minBytes);
    const std::vector<std::uint8_t> bytes = Hex(c.code);
    if (outOfReach && (c.hasRipOperand || DisplacesACallBeforeTheEnd(bytes.data() + c.hookOffset, 14)))
    {
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.failure.error, HookError::CannotRelocate);
        return;
    }
    ASSERT_TRUE(d.ok) << "failed at " << std::hex << d.failure.at;
    const auto function = reinterpret_cast<Function>(memory.code);
    for (const Call& call : c.calls)
        EXPECT_EQ(function(call.a, call.b), call.expected) << "a = " << call.a << ", b = " << call.b;
    if (std::string(c.name) == "rip store and compare")
    {
        std::uint32_t stored;
        std::memcpy(&stored, memory.code + 0x800, 4);
        EXPECT_EQ(stored, 4u); // the last call's value, at the original place
    }
}

TEST(RelocatedCode, RunsFromATrampolineWithinReach)
{
    for (const ExecCase& c : kCases)
        RunCase(c, false);
}

TEST(RelocatedCode, RunsFromATrampolineOutOfReach)
{
    for (const ExecCase& c : kCases)
        RunCase(c, true);
}

// A call that ends the displaced range is a real call from the trampoline: the callee returns to the address
// its call pushed, in the trampoline right after the call's copy (the return point), and the trampoline goes
// on into the game. The callee (at +0x20: mov rax, [rsp] ; ret) returns its return address; the code after
// the call subtracts the code's base (rcx). (Out of reach the 14-byte jump would displace more than the
// call: refused, as the cases above show.)
TEST(RelocatedCode, ACallThatEndsTheRangeReturnsIntoTheTrampoline)
{
    struct
    {
        const char* code; // rcx = code base, rdx = callee
        const char* why;
    } cases[] = {
        {"e8 1b 00 00 00 48 29 c8 c3", "call rel32"},
        {"90 90 90 ff d2 48 29 c8 c3", "call rdx"},
        {"52 90 ff 14 24 5a 48 29 c8 c3", "call [rsp]: the operand is read before the push"},
        {"ff 15 fa 07 00 00 48 29 c8 c3", "call [rip+disp32]"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        Memory memory(false);
        ASSERT_NE(memory.trampoline, nullptr);
        std::memcpy(memory.code + 0x20, "\x48\x8B\x04\x24\xC3", 5);
        const std::uint64_t callee = reinterpret_cast<std::uintptr_t>(memory.code) + 0x20;
        std::memcpy(memory.code + 0x800, &callee, 8);
        const Diverted d = Divert(memory.code, c.code, 0, memory.trampoline);
        ASSERT_TRUE(d.ok) << "failed at " << std::hex << d.failure.at;
        using Probe = std::uint64_t (*)(std::uint8_t*, std::uint64_t);
        EXPECT_EQ(reinterpret_cast<Probe>(memory.code)(memory.code, callee),
                  static_cast<std::uint64_t>(memory.trampoline + d.out.returnPoint - memory.code));
    }
}

// A thread stopped at a displaced instruction and moved to relocatedOffset goes on as it would have.
TEST(RelocatedCode, EachRelocatedOffsetContinuesLikeTheOriginal)
{
    // add rcx, 1 ; add rcx, 2 ; add rcx, 4 ; add rcx, 8 ; mov rax, rcx ; ret
    const char* code = "48 83 c1 01 48 83 c1 02 48 83 c1 04 48 83 c1 08 48 89 c8 c3";
    for (const bool outOfReach : {false, true})
    {
        Memory memory(outOfReach);
        ASSERT_NE(memory.trampoline, nullptr);
        const Diverted d = Divert(memory.code, code, 0, memory.trampoline, 14);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.out.count, 4u);
        for (std::size_t k = 0; k < d.out.count; ++k)
        {
            const auto entry = reinterpret_cast<Function>(memory.trampoline + d.out.relocatedOffset[k]);
            const std::uint64_t expected = 100 + (15u & ~((1u << d.out.originalOffset[k] / 4) - 1));
            EXPECT_EQ(entry(100, 0), expected) << "from instruction " << k;
        }
    }
}
} // namespace
