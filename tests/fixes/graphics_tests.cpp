// The level-of-detail callbacks on a register record, without the game: the value each one hands the
// game for a multiplier, the 25000 cap, the terrain resume address, and that nothing else changes.
#include "core/settings.hpp"
#include "fixes/graphics.hpp"

#include "common/filled_context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
// Copies the bit pattern without converting the number: 8000.0 gives 0x45FA0000, not 8000.
std::uint32_t Bits(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The offset needs no alignment, since the bytes are copied, but the four bytes from it on must
// lie inside the record; the caller has to see to that.
float FloatAt(const std::vector<std::uint8_t>& record, std::size_t offset)
{
    float value = 0;
    std::memcpy(&value, record.data() + offset, sizeof(value));
    return value;
}

void PutFloat(std::vector<std::uint8_t>& record, std::size_t offset, float value)
{
    std::memcpy(record.data() + offset, &value, sizeof(value));
}

// Byte i is 0xA5 ^ i cut to 8 bits, so neighbouring bytes differ and a stray write is likely to
// show. The byte at 0x1754 starts as 0xF1, for example, so the flag value 1 that the parts test
// expects there is a real change.
std::vector<std::uint8_t> FilledRecord(std::size_t size)
{
    std::vector<std::uint8_t> record(size);
    for (std::size_t i = 0; i < size; ++i)
        record[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    return record;
}

// Sets the multiplier for one test and puts the configured one back.
class LODCallbacks : public ::testing::Test
{
  protected:
    // Runs even when an assertion in the body fails, so neither the multiplier nor the resume
    // address carries over into the next test.
    void TearDown() override
    {
        fLODMultiplier = savedMultiplier;
        pTerrainResumeAddress = savedResume;
    }

  private:
    float savedMultiplier = fLODMultiplier;
    std::uintptr_t savedResume = pTerrainResumeAddress;
};

// Runs `callback` on a filled record after `prepare`, and expects exactly what `expect` writes into a copy.
template <typename Prepare, typename Expect>
void ExpectOnlyChange(MidHookCallback callback, Prepare prepare, Expect expect)
{
    HookContext ctx = FilledContext();
    prepare(ctx);
    // The copy is taken after `prepare` and before the callback, so it holds the inputs plus
    // whatever `expect` adds. The comparison covers the registers only; a test whose callback
    // writes through a pointer has to compare that memory itself.
    HookContext expected = ctx;
    expect(expected);
    callback(ctx);
    EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof(HookContext)), 0);
}

struct MultiplierCase
{
    float multiplier;
    float expected;
    const char* why;
};

// The result is 1 / multiplier whatever the register held: the 3.0 put in first is replaced, not
// scaled. It is a factor and not a distance, so 25000 plays no part.
TEST_F(LODCallbacks, BackgroundMeshQualityIsOneOverMultiplier)
{
    const MultiplierCase cases[] = {
        {2.0f, 0.5f, "twice the distance, half the factor"},
        {10.0f, 1.0f / 10.0f, "the largest multiplier"},
        {6.25f, 0.16f, "no cap on a factor"},
        {1.5f, 1.0f / 1.5f, "single precision division"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        fLODMultiplier = c.multiplier;
        ExpectOnlyChange(
            BackgroundMeshQualityCallback, [](HookContext& ctx) { ctx.xmm1.f32[0] = 3.0f; },
            [&](HookContext& ctx) { ctx.xmm1.f32[0] = c.expected; });
    }
}

struct TerrainCase
{
    float multiplier;
    float quality;
    float distance;
    const char* why;
};

// The quality is 0.8 * multiplier and the distance 4000 * multiplier, at most 25000. A multiplier
// of 6.25 gives 5.0 and exactly 25000, while 6.3 gives 25200, which is cut to 25000; the quality
// is not capped. The distance travels in rax as the bits of a float.
TEST_F(LODCallbacks, TerrainQualitySetsXmm0RaxAndGoesOnAtTheStore)
{
    const TerrainCase cases[] = {
        {2.0f, 1.6f, 8000.0f, "the plain case"},
        {10.0f, 8.0f, 25000.0f, "40000 is capped"},
        {6.25f, 5.0f, 25000.0f, "exactly the cap stays"},
        {6.3f, 6.3f * 0.8f, 25000.0f, "just above the cap"},
        {1.1f, 1.1f * 0.8f, 1.1f * 4000.0f, "just above the gate"},
    };
    // Only a value to find again in ctx.resumeAddress: the callback is called directly here, so
    // nothing jumps to it.
    pTerrainResumeAddress = 0x140123456;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        fLODMultiplier = c.multiplier;
        // rax starts with all bits set, so an upper half that is not cleared makes the comparison
        // fail.
        ExpectOnlyChange(
            TerrainQualityCallback, [](HookContext& ctx) { ctx.rax = ~std::uintptr_t{0}; },
            [&](HookContext& ctx)
            {
                ctx.xmm0.f32[0] = c.quality;
                ctx.rax = Bits(c.distance); // bits 32 to 63 zero
                ctx.resumeAddress = 0x140123456;
            });
    }
}

// Checks against a literal, so the encoding in rax is pinned without going through Bits.
TEST_F(LODCallbacks, TerrainDistanceBitsForTwo)
{
    fLODMultiplier = 2.0f;
    HookContext ctx = FilledContext();
    TerrainQualityCallback(ctx);
    EXPECT_EQ(ctx.rax, 0x45FA0000u) << "8000.0 as a float, zero-extended";
}

// The distance is 5000 * multiplier, so the cap is reached at a multiplier of 5. The 123.0 placed
// in xmm8 must not influence the result, as the callback replaces the game's value.
TEST_F(LODCallbacks, CharacterDrawDistanceIsFiveThousandTimesMultiplier)
{
    const MultiplierCase cases[] = {
        {2.0f, 10000.0f, "the plain case"},
        {5.0f, 25000.0f, "exactly the cap stays"},
        {5.5f, 25000.0f, "27500 is capped"},
        {10.0f, 25000.0f, "the largest multiplier"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        fLODMultiplier = c.multiplier;
        ExpectOnlyChange(
            CharacterDrawDistanceCallback, [](HookContext& ctx) { ctx.xmm8.f32[0] = 123.0f; },
            [&](HookContext& ctx) { ctx.xmm8.f32[0] = c.expected; });
    }
}

struct ScaleCase
{
    float multiplier;
    float game;
    float expected;
    const char* why;
};

// Shared by the far, near and HLOD tests. The expected value is the smaller of game * multiplier
// and 25000, and the cap holds for the game's own value too: 30000 comes back as 25000, a shorter
// distance than the game asked for.
const ScaleCase kScaleCases[] = {
    {2.0f, 3000.0f, 6000.0f, "the plain case"},
    {2.0f, 12500.0f, 25000.0f, "exactly the cap stays"},
    {2.0f, 20000.0f, 25000.0f, "capped"},
    {10.0f, 100.0f, 1000.0f, "the largest multiplier"},
    {1.5f, 0.0f, 0.0f, "zero stays zero"},
    {2.0f, 30000.0f, 25000.0f, "a game value above the cap comes down to it"},
};

TEST_F(LODCallbacks, ModelDrawDistanceFarScalesXmm6)
{
    for (const auto& c : kScaleCases)
    {
        SCOPED_TRACE(c.why);
        fLODMultiplier = c.multiplier;
        ExpectOnlyChange(
            ModelDrawDistanceFarCallback, [&](HookContext& ctx) { ctx.xmm6.f32[0] = c.game; },
            [&](HookContext& ctx) { ctx.xmm6.f32[0] = c.expected; });
    }
}

// The same rule and table as for the far distance, but the value travels in xmm8. Each of the two
// callbacks has to leave the other's register alone.
TEST_F(LODCallbacks, ModelDrawDistanceNearScalesXmm8)
{
    for (const auto& c : kScaleCases)
    {
        SCOPED_TRACE(c.why);
        fLODMultiplier = c.multiplier;
        ExpectOnlyChange(
            ModelDrawDistanceNearCallback, [&](HookContext& ctx) { ctx.xmm8.f32[0] = c.game; },
            [&](HookContext& ctx) { ctx.xmm8.f32[0] = c.expected; });
    }
}

TEST_F(LODCallbacks, PartsDrawDistanceWritesFlagAndDistanceOnly)
{
    const MultiplierCase cases[] = {
        {2.0f, 10000.0f, "the plain case"},
        {5.0f, 25000.0f, "exactly the cap stays"},
        {10.0f, 25000.0f, "capped"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        fLODMultiplier = c.multiplier;
        // The distance takes the four bytes at 0x1750 and the flag the one byte at 0x1754. The
        // three bytes after the flag are there to catch a flag written wider than one byte.
        std::vector<std::uint8_t> record = FilledRecord(0x1758);
        std::vector<std::uint8_t> expected = record;
        expected[0x1754] = 1;
        PutFloat(expected, 0x1750, c.expected);
        const auto rax = reinterpret_cast<std::uintptr_t>(record.data());
        // The empty second lambda demands unchanged registers: the effect is in the memory rax
        // points to, which is compared below.
        ExpectOnlyChange(
            PartsDrawDistanceCallback, [&](HookContext& ctx) { ctx.rax = rax; }, [](HookContext&) {});
        EXPECT_EQ(record, expected);
        EXPECT_EQ(FloatAt(record, 0x1750), c.expected);
    }
}

TEST_F(LODCallbacks, HLODDrawDistanceScalesTheRecordInPlace)
{
    for (const auto& c : kScaleCases)
    {
        SCOPED_TRACE(c.why);
        fLODMultiplier = c.multiplier;
        std::vector<std::uint8_t> record = FilledRecord(0x80);
        // The float at 0x78 is both input and output. The four bytes after it belong to the
        // comparison as well, so a write of eight bytes would be noticed.
        PutFloat(record, 0x78, c.game);
        std::vector<std::uint8_t> expected = record;
        PutFloat(expected, 0x78, c.expected);
        const auto rbp = reinterpret_cast<std::uintptr_t>(record.data());
        ExpectOnlyChange(
            HLODDrawDistanceCallback, [&](HookContext& ctx) { ctx.rbp = rbp; }, [](HookContext&) {});
        EXPECT_EQ(record, expected);
    }
}

// Because the distance is scaled in place, a second pass starts from the first one's result: 10000
// becomes 20000, then 40000 is cut to 25000. The cap is what keeps repeated passes over one record
// from growing further.
TEST_F(LODCallbacks, HLODDrawDistanceTwoPassesOverOneRecord)
{
    fLODMultiplier = 2.0f;
    std::vector<std::uint8_t> record = FilledRecord(0x80);
    PutFloat(record, 0x78, 10000.0f);
    HookContext ctx = FilledContext();
    ctx.rbp = reinterpret_cast<std::uintptr_t>(record.data());
    HLODDrawDistanceCallback(ctx);
    EXPECT_EQ(FloatAt(record, 0x78), 20000.0f);
    HLODDrawDistanceCallback(ctx);
    EXPECT_EQ(FloatAt(record, 0x78), 25000.0f);
}
} // namespace
