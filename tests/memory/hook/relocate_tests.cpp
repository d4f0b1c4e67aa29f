// Relocation of displaced instructions, checked byte for byte and by decoding the result back.
#include "relocation_check.hpp"

#include <gtest/gtest.h>

namespace
{
constexpr std::uintptr_t kSource = 0x140010000; // where a game's code typically lies
constexpr std::uintptr_t kGiB = 0x40000000;
constexpr std::uintptr_t kFar = kSource + 16 * kGiB; // beyond rel32 reach

struct SiteCase
{
    const char* bytes;
    std::size_t displaced; // for a 5-byte jump
    std::size_t count;
    const char* why;
};

// The instruction forms at the hook sites, with the instructions after them.
const SiteCase kSites[] = {
    {"48 89 4b 08 75 0e 8b 83 00 01 00 00", 6, 2, "current resolution: 64-bit store, jne rel8"},
    {"48 8d 4c 24 40 48 89 44 24 28", 5, 1, "resolution text: lea with disp8"},
    {"48 8b c8 49 8b d0 48 8b 04 24", 6, 2, "resolution list: two register moves"},
    {"0f 28 c4 48 83 c4 28 c3", 7, 2, "cutscene FOV: movaps, add rsp, then ret"},
    {"89 43 10 49 8b 4d 08 48 8b 01", 7, 2, "HUD objects: 32-bit store, load through r13"},
    {"4c 8b c2 45 84 c0 0f 85 10 00 00 00", 6, 2, "HUD resolution change: mov r8, test r8b"},
    {"f3 0f 10 4b 10 48 8b 03", 5, 1, "HUD size: five-byte movss"},
    {"f3 0f 10 05 00 02 00 00 f7 d8", 8, 1, "mouse input 1: movss from [rip+disp32] after a call"},
    {"0f 57 c9 44 0f 2f c0 f3 0f 59 c1", 7, 2, "mouse input 2: xorps, comiss with REX"},
    {"89 05 00 10 00 00 8b c8 48 69 c9 e8 03 00 00", 6, 1, "movies: store to [rip+disp32]"},
    {"f3 0f 5e c8 8d 41 ff f3 0f 10 05 00 01 00 00", 7, 2, "background mesh: divss, lea"},
    {"f3 44 0f 10 05 00 01 00 00 8b 84 88 00 01 00 00", 9, 1, "terrain: nine-byte movss from [rip+disp32]"},
    {"83 bc 24 90 00 00 00 ff 48 8b 05 00 01 00 00", 8, 1, "character distance: cmp [rsp+disp32], -1"},
    {"f3 0f 59 b3 00 01 00 00 85 c0 74 05", 8, 1, "model far: eight-byte mulss"},
    {"85 c0 74 1d 4d 85 c0 74 18", 7, 3, "model near: test, je rel8, test"},
    {"38 1d 00 10 00 00 0f 85 10 01 00 00", 6, 1, "parts distance: cmp [rip+disp32], bl"},
    {"0f 2f 45 78 76 1a 4c 8b c3", 6, 2, "HLOD: comiss, jbe rel8 after a four-byte instruction"},
    {"0f 85 10 01 00 00 4d 8b 86 00 01 00 00", 6, 1, "frameskip: jne rel32 at the hook point"},
    {"89 83 00 01 00 00 48 83 c4 28 c3", 6, 1, "dynamic FPS target: 32-bit store with disp32"},
    {"89 05 00 01 00 00 48 83 c4 28 c3", 6, 1, "the same store to [rip+disp32]"},
    {"48 8b 43 08 0f 28 c8 48 8b cb", 7, 2, "menu input: 64-bit load, movaps"},
    // Branch forms.
    {"e8 00 01 00 00 48 01 d0", 5, 1, "call rel32"},
    {"e9 00 01 00 00", 5, 1, "jmp rel32"},
    {"eb 10 90 90 90", 5, 4, "jmp rel8, then code no one reaches but a branch might"},
    {"e2 fe 90 90 90", 5, 4, "loop onto itself, the start of the range: stays aimed at the hook"},
    {"e2 f0 90 90 90", 5, 4, "loop back before the range"},
    {"e3 10 90 90 90", 5, 4, "jrcxz"},
    {"67 e3 10 90 90", 5, 3, "jecxz keeps its 67"},
    {"e0 10 e1 10 90", 5, 3, "loopne, loope"},
    {"74 02 90 90 48 89 c8", 7, 4, "je to a later displaced instruction"},
    {"90 90 75 fc 48 89 c8", 7, 4, "jne back to the hooked address"},
    {"90 48 31 c0 75 fb 90", 6, 3, "jne back to the second displaced instruction"},
    {"c3 cc cc cc cc", 5, 5, "ret with padding"},
    // Calls that end the range: real calls from the trampoline.
    {"90 90 90 ff 15 00 01 00 00", 9, 4, "call [rip+disp32] last"},
    {"90 90 41 ff d2 90", 5, 3, "call r10 last"},
    {"90 90 ff 14 24 90", 5, 3, "call [rsp] last: its operand is read with the game's rsp"},
    {"90 ff 54 24 08 90", 5, 2, "call [rsp+8] last"},
    {"90 65 ff 14 25 30 00 00 00", 9, 2, "call gs:[0x30] last keeps its segment"},
    {"90 90 f2 ff d0 90", 5, 3, "bnd call rax last: copied, BND and all"},
};

bool HasRipOperand(const char* hex, std::size_t displaced, std::uintptr_t& at)
{
    const std::vector<std::uint8_t> code = Hex(hex);
    for (std::size_t offset = 0; offset < displaced;)
    {
        const DecodedInstruction d = DecodeInstruction(code.data() + offset, code.size() - offset);
        if (d.ripRelative)
        {
            at = kSource + offset;
            return true;
        }
        offset += d.length;
    }
    return false;
}

TEST(Relocate, MovesEveryHookSiteFormWithinReach)
{
    for (const SiteCase& c : kSites)
        for (const std::uintptr_t destination : {kSource + kGiB, kSource - kGiB, kSource + 0x1000})
        {
            SCOPED_TRACE(std::string(c.why) + " to " + std::to_string(destination));
            const Relocation r = Relocate(c.bytes, kSource, destination);
            EXPECT_TRUE(RelocatedCorrectly(r));
            EXPECT_EQ(r.out.displacedLength, c.displaced);
            EXPECT_EQ(r.out.count, c.count);
        }
}

TEST(Relocate, MovesEveryHookSiteFormOutOfReachUnlessItHasARipOperand)
{
    for (const SiteCase& c : kSites)
    {
        SCOPED_TRACE(c.why);
        const Relocation r = Relocate(c.bytes, kSource, kFar);
        std::uintptr_t ripAt = 0;
        if (HasRipOperand(c.bytes, c.displaced, ripAt))
        {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.failure.error, HookError::CannotRelocate);
            EXPECT_EQ(r.failure.at, ripAt);
        }
        else
            EXPECT_TRUE(RelocatedCorrectly(r));
    }
}

TEST(Relocate, CoversFourteenBytesForAnAbsoluteHookJump)
{
    for (const SiteCase& c : kSites)
    {
        SCOPED_TRACE(c.why);
        const Relocation r = Relocate(c.bytes, kSource, kSource + kGiB, 14);
        if (DisplacesACallBeforeTheEnd(r.source.data(), 14))
        {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.failure.error, HookError::CannotRelocate);
            continue;
        }
        EXPECT_TRUE(RelocatedCorrectly(r));
        EXPECT_GE(r.out.displacedLength, 14u);
    }
}

std::string Bytes(const Relocation& r)
{
    return ToHex(r.out.bytes, r.out.size);
}

std::string Rel32(std::uintptr_t from, std::uintptr_t to)
{
    const auto v = static_cast<std::uint32_t>(to - from);
    const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                               std::uint8_t(v >> 24)};
    return ToHex(b, 4);
}

std::string Abs64(std::uint64_t v)
{
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = std::uint8_t(v >> (8 * i));
    return ToHex(b, 8);
}

TEST(Relocate, WidensJneRel8AfterAFourByteInstruction)
{
    const std::uintptr_t d = kSource + kGiB;
    const Relocation r = Relocate("48 89 4b 08 75 0e", kSource, d);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Bytes(r),
              "48 89 4b 08 0f 85 " + Rel32(d + 10, kSource + 6 + 0x0e) + " e9 " + Rel32(d + 15, kSource + 6));
    EXPECT_EQ(r.out.originalOffset[1], 4);
    EXPECT_EQ(r.out.relocatedOffset[1], 4);
}

TEST(Relocate, ReaimsRipRelativeStoreAndCompareByAGibibyteEitherWay)
{
    for (const std::uintptr_t d : {kSource + kGiB, kSource - kGiB})
    {
        // mov [rip+0x1000], eax ; cmp byte [rip+0x2000], 0
        const Relocation r = Relocate("89 05 00 10 00 00 80 3d 00 20 00 00 00", kSource, d, 7);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(Bytes(r), "89 05 " + Rel32(d + 6, kSource + 6 + 0x1000) + " 80 3d " +
                                Rel32(d + 13, kSource + 13 + 0x2000) + " 00 e9 " +
                                Rel32(d + 18, kSource + 13));
    }
}

TEST(Relocate, RefusesARipOperandThatWouldBeOutOfReach)
{
    // The load's target lies 1.5 GiB below the source; the trampoline 1 GiB above it.
    const Relocation r = Relocate("48 89 4b 08 8b 05 00 00 00 a0", kSource + 2 * kGiB, kSource + 3 * kGiB);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure.error, HookError::CannotRelocate);
    EXPECT_EQ(r.failure.at, kSource + 2 * kGiB + 4);
}

TEST(Relocate, ReaimsJneRel32AtTheStart)
{
    const std::uintptr_t d = kSource - kGiB;
    const Relocation r = Relocate("0f 85 10 01 00 00 4d 8b 86 00 01 00 00", kSource, d);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Bytes(r), "0f 85 " + Rel32(d + 6, kSource + 6 + 0x110) + " e9 " + Rel32(d + 11, kSource + 6));
}

// A real call, so that the callee's ret returns to the address its call pushed: into the trampoline, to a
// nop (no epilogue starts at a return address) and the jump back.
TEST(Relocate, ACallReturnsIntoTheTrampoline)
{
    const std::uintptr_t d = kSource + kGiB;
    const Relocation r = Relocate("e8 00 01 00 00", kSource, d);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Bytes(r), "e8 " + Rel32(d + 5, kSource + 5 + 0x100) + " 90 e9 " + Rel32(d + 11, kSource + 5));
    EXPECT_EQ(r.out.returnPoint, 5u);
    const Relocation indirect = Relocate("ff 15 00 01 00 00", kSource, d);
    ASSERT_TRUE(indirect.ok);
    EXPECT_EQ(Bytes(indirect),
              "ff 15 " + Rel32(d + 6, kSource + 6 + 0x100) + " 90 e9 " + Rel32(d + 12, kSource + 6));
    const Relocation rsp = Relocate("90 90 ff 14 24 90", kSource, d);
    ASSERT_TRUE(rsp.ok);
    EXPECT_EQ(Bytes(rsp), "90 90 ff 14 24 90 e9 " + Rel32(d + 11, kSource + 5))
        << "call [rsp] copied: its operand is read with the game's rsp, before the push";
}

TEST(Relocate, UsesAbsoluteFormsOutOfReach)
{
    const std::uintptr_t back = kSource + 5;
    const std::string jmpBack = "ff 25 00 00 00 00 " + Abs64(back);
    struct
    {
        const char* source;
        std::string expected;
        const char* why;
    } cases[] = {
        {"eb 10 90 90 90", "ff 25 00 00 00 00 " + Abs64(kSource + 0x12) + " 90 90 90 " + jmpBack, "jmp rel8"},
        {"75 10 90 90 90", "74 0e ff 25 00 00 00 00 " + Abs64(kSource + 0x12) + " 90 90 90 " + jmpBack,
         "jne: je over an absolute jmp"},
        {"0f 8c 00 01 00 00",
         "7d 0e ff 25 00 00 00 00 " + Abs64(kSource + 0x106) + " ff 25 00 00 00 00 " + Abs64(kSource + 6),
         "jl rel32: jge over it"},
        {"e8 00 01 00 00", "ff 15 0f 00 00 00 90 " + jmpBack + " " + Abs64(kSource + 0x105),
         "call: through the callee's address after the jump back"},
        {"e2 f0 90 90 90",
         "e2 02 eb 0e ff 25 00 00 00 00 " + Abs64(kSource + 2 - 0x10) + " 90 90 90 " + jmpBack, "loop"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        const Relocation r = Relocate(c.source, kSource, kFar);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(Bytes(r), c.expected);
    }
}

TEST(Relocate, RewritesLoopAndJrcxzIntoAShortSequence)
{
    const std::uintptr_t d = kSource + kGiB;
    // loop -16 ; nop x3: loop +2 ; jmp short +5 ; jmp target
    const Relocation loop = Relocate("e2 f0 90 90 90", kSource, d);
    ASSERT_TRUE(loop.ok);
    EXPECT_EQ(Bytes(loop), "e2 02 eb 05 e9 " + Rel32(d + 9, kSource + 2 - 0x10) + " 90 90 90 e9 " +
                               Rel32(d + 17, kSource + 5));
    // jecxz keeps the address-size prefix that makes it test ecx.
    const Relocation jecxz = Relocate("67 e3 10 90 90", kSource, d);
    ASSERT_TRUE(jecxz.ok);
    EXPECT_EQ(ToHex(jecxz.out.bytes, 5), "67 e3 02 eb 05");
}

TEST(Relocate, BranchesInsideTheRangeGoToTheCopies)
{
    const std::uintptr_t d = kSource + kGiB;
    // je +2 (to the mov) ; nop ; nop ; mov rax, rcx
    const Relocation r = Relocate("74 02 90 90 48 89 c8", kSource, d);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Bytes(r), "0f 84 02 00 00 00 90 90 48 89 c8 e9 " + Rel32(d + 16, kSource + 7));
    const std::uint8_t relocated[] = {0, 6, 7, 8};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(r.out.relocatedOffset[i], relocated[i]);
}

TEST(Relocate, ABranchBackToTheHookedAddressRunsTheHookAgain)
{
    const std::uintptr_t d = kSource + kGiB;
    const Relocation r = Relocate("ff c9 75 fc 90", kSource, d); // dec ecx ; jne back to it
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Bytes(r), "ff c9 0f 85 " + Rel32(d + 8, kSource) + " 90 e9 " + Rel32(d + 14, kSource + 5));
}

TEST(Relocate, FailsCleanly)
{
    struct
    {
        const char* source;
        HookError error;
        std::uintptr_t at;
        const char* why;
    } cases[] = {
        {"90 06 90 90 90", HookError::UndecodableCode, kSource + 1, "push es does not exist in 64-bit mode"},
        {"90 90 62 f1 78 48 58 c1", HookError::UndecodableCode, kSource + 2,
         "EVEX with a reserved bit wrong"},
        {"74 01 48 89 c8 90", HookError::CannotRelocate, kSource,
         "je into the middle of a displaced instruction"},
        {"8b 05 fb ff ff ff 90", HookError::CannotRelocate, kSource, "rip operand reads the displaced bytes"},
        {"c7 f8 00 01 00 00", HookError::CannotRelocate, kSource, "xbegin"},
        {"90 66 e8 00 01", HookError::CannotRelocate, kSource + 1, "66 call"},
        {"ff d0 90 90 90", HookError::CannotRelocate, kSource, "call rax before the end of the range"},
        {"90 ff 14 24 90", HookError::CannotRelocate, kSource + 1, "call [rsp] before the end"},
        {"41 ff 12 90 90", HookError::CannotRelocate, kSource, "call [r10] before the end"},
        {"90 ff 1d 00 01 00 00", HookError::CannotRelocate, kSource + 1, "far call pushes cs"},
        {"90 90 66 ff d0", HookError::CannotRelocate, kSource + 2, "66 call rax: a 16-bit return address"},
        {"67 8b 05 00 01 00 00", HookError::CannotRelocate, kSource, "eip-relative operand"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        const Relocation r = Relocate(c.source, kSource, kSource + kGiB);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.failure.error, c.error);
        EXPECT_EQ(r.failure.at, c.at);
    }
}

// The rel32 form does not reach a target exactly 2^31 bytes past its end, but a jump two bytes further on
// does: the short skip over it must be as long as that 5-byte jump.
TEST(Relocate, AFarConditionalBranchSkipsWhatItEmits)
{
    const std::uintptr_t target = kSource + 6;
    const std::uintptr_t d = target - 6 - 0x80000000;
    const Relocation r = Relocate("0f 84 00 00 00 00", kSource, d);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(ToHex(r.out.bytes, 7), "75 05 e9 ff ff ff 7f");
    EXPECT_TRUE(RelocatedCorrectly(r));
    // One byte closer, the rel32 form itself reaches.
    EXPECT_EQ(ToHex(Relocate("0f 84 00 00 00 00", kSource, d + 1).out.bytes, 2), "0f 84");
}

TEST(Relocate, ExitsAreTheJumpBackAndBranchTargetsOutside)
{
    const Relocation r = Relocate("74 10 75 00 90 90", kSource, kSource + kGiB); // je out, jne to +4
    ASSERT_TRUE(r.ok);
    const std::vector<std::uintptr_t> exits(r.out.exits, r.out.exits + r.out.exitCount);
    EXPECT_EQ(exits, (std::vector<std::uintptr_t>{kSource + 5, kSource + 0x12}));
    const Relocation call = Relocate("90 e8 00 01 00 00", kSource, kSource + kGiB);
    ASSERT_TRUE(call.ok);
    EXPECT_EQ(std::vector<std::uintptr_t>(call.out.exits, call.out.exits + call.out.exitCount),
              (std::vector<std::uintptr_t>{kSource + 6, kSource + 0x106}));
}

TEST(Relocate, NothingAskedForGivesOnlyTheJumpBack)
{
    const Relocation r = Relocate("90", kSource, kSource + kGiB, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out.count, 0u);
    EXPECT_EQ(r.out.displacedLength, 0u);
    EXPECT_EQ(Bytes(r), "e9 " + Rel32(kSource + kGiB + 5, kSource));
}

TEST(Relocate, ManyShortInstructionsFit)
{
    // Seven jne rel8 out of the range, each needing 16 bytes out of reach.
    const Relocation r = Relocate("75 70 75 70 75 70 75 70 75 70 75 70 75 70", kSource, kFar, 14);
    EXPECT_TRUE(RelocatedCorrectly(r));
    EXPECT_EQ(r.out.count, 7u);
    EXPECT_EQ(r.out.size, 7 * 16 + 14u);
}
} // namespace
