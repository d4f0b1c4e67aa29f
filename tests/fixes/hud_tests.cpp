/*
 * Feeds the HUD callbacks hand-built register records and game objects and checks the one register
 * each of them may write. A case gives the inputs and, where the result depends on it, the
 * display, which SetDisplay has to set before the callback runs. The test or a helper then fills
 * the registers, runs the callback and compares the rest of the record with a copy taken before.
 * The two background hooks return a packed width and height, with Untouched marking the game's own
 * value; the area and mouse hooks change the low float of an xmm register.
 */
#include "fixes/hud.hpp"

#include "display_fixture.hpp"

#include <string>

namespace
{
// The upper half is nonzero, while a packed size fits in 32 bits, so no result can be mistaken for
// this value.
constexpr std::uintptr_t Untouched = 0xDEADBEEFCAFEF00Dull;

// The width takes bits 0 to 15 and the height bits 16 to 31, so 11520x2160 is 0x08702D00. Neither
// may exceed 65535: a larger width would run into the height. Unsigned arithmetic keeps a height
// such as 43690 in range when it is shifted.
constexpr std::uintptr_t Packed(unsigned width, unsigned height)
{
    return width | (height << 16);
}

// The game's HUD object record at the offsets the game uses; the name is kept alive by the object.
struct HudObject
{
    alignas(16) unsigned char bytes[0x170] = {};
    std::string name;

    HudObject(const char* objectName, std::int16_t width, std::int16_t height, float scale)
        : name(objectName ? objectName : "")
    {
        // The record points at the characters of this object's own `name`. A copied object would
        // still carry the original's pointer, so the helpers take objects by reference. nullptr is
        // stored as a null pointer, while "" becomes a pointer to an empty string, which keeps the
        // two cases apart.
        const char* pointer = objectName ? name.c_str() : nullptr;
        std::memcpy(bytes + 0xB0, &pointer, sizeof(pointer));
        std::memcpy(bytes + 0xF0, &width, sizeof(width));
        std::memcpy(bytes + 0xF2, &height, sizeof(height));
        std::memcpy(bytes + 0x168, &scale, sizeof(scale));
    }
    std::uintptr_t Address() const { return reinterpret_cast<std::uintptr_t>(bytes); }
};

struct ObjectCase
{
    Display display;
    const char* name;
    std::int16_t width;
    std::int16_t height;
    float scale;
    std::uintptr_t expected; // Untouched: the register keeps the game's value
    const char* why;
};

// googletest finds this overload through the type's namespace and prints the reason for a row in
// place of its raw bytes.
void PrintTo(const ObjectCase& c, std::ostream* os)
{
    *os << c.why;
}

// Realtime hook: r13 -> draw record, [r13 + 8] -> object, result in rax.
std::uintptr_t RunRealtime(const HudObject& object, HookContext* out = nullptr)
{
    // Two pointer-sized slots put the object's address at offset 8; the first slot is only filler.
    // The array has to live until the callback has returned.
    const std::uintptr_t drawRecord[2] = {0x1111, object.Address()};
    HookContext ctx = FilledContext();
    ctx.r13 = reinterpret_cast<std::uintptr_t>(drawRecord);
    ctx.rax = Untouched;
    const HookContext before = ctx;
    HUDObjectsRealtimeCallback(ctx);
    // Holds for every case, resized or not: a change to any register other than rax fails here,
    // whatever the result is.
    ExpectUnchangedOutside(before, ctx, offsetof(HookContext, rax), sizeof(ctx.rax));
    if (out) *out = ctx;
    return ctx.rax;
}

// Resolution-change hook: rdx -> object, result in r10.
std::uintptr_t RunResChange(const HudObject& object)
{
    HookContext ctx = FilledContext();
    ctx.rdx = object.Address();
    ctx.r10 = Untouched;
    const HookContext before = ctx;
    HUDObjectsResChangeCallback(ctx);
    ExpectUnchangedOutside(before, ctx, offsetof(HookContext, r10), sizeof(ctx.r10));
    return ctx.r10;
}

// An object qualifies above 3840 by 2150 after division by its scale. 7680x2160 is itself 32:9, so
// the width grows only on wider displays: 5760x1080 is 1.5 times 32:9, and 7680 * 1.5 = 11520.
// Below 16:9 the height grows: 2160 / 0.75 = 2880. Results are rounded up and cut to 16 bits, so
// 98301 becomes 32765. The scale counts only for the thresholds: 7682 at scale 2 is tested as
// 3841, but 7682 * 1.5 = 11523 is packed.
const ObjectCase realtimeCases[] = {
    {{5760, 1080}, "bg_black", 7680, 2160, 1.0f, Packed(11520, 2160), "48:9: width grows by 48:9 / 32:9"},
    {{7680, 1080}, "bg_black", 7680, 2160, 1.0f, Packed(15360, 2160), "64:9: width doubles"},
    {{1024, 768}, "bg_black", 7680, 2160, 1.0f, Packed(7680, 2880), "4:3: height grows by 1 / 0.75"},
    {{1920, 1200}, "bg_black", 7680, 2160, 1.0f, Packed(7680, 2400), "16:10"},
    {{1920, 1080}, "bg_black", 7680, 2160, 1.0f, Untouched, "exactly 16:9"},
    {{5120, 1440}, "bg_black", 7680, 2160, 1.0f, Untouched, "exactly 32:9"},
    {{2560, 1080}, "bg_black", 7680, 2160, 1.0f, Untouched, "between 16:9 and 32:9"},
    {{0, 0}, "bg_black", 7680, 2160, 1.0f, Untouched, "no resolution reported yet"},
    {{5760, 1080}, "bg_black", 3840, 2160, 1.0f, Untouched, "3840 wide is not above the threshold"},
    {{5760, 1080}, "bg_black", 3841, 2160, 1.0f, Packed(5762, 2160), "3841 wide is: ceiling of 5761.5"},
    {{5760, 1080}, "bg_black", 7680, 2160, 2.0f, Untouched, "7680 at scale 2 is 3840 unscaled"},
    {{5760, 1080}, "bg_black", 7682, 4302, 2.0f, Packed(11523, 4302), "scaled sizes above both thresholds"},
    {{5760, 1080}, "bg_black", 7680, 2150, 1.0f, Untouched, "2150 high is not above the threshold"},
    {{1024, 768}, "bg_black", 7680, 2151, 1.0f, Packed(7680, 2868), "2151 high is: ceiling of 2868"},
    {{5760, 1080}, "BG_black", 7680, 2160, 1.0f, Untouched, "names are case-sensitive"},
    {{5760, 1080}, "bg_Black", 7680, 2160, 1.0f, Untouched, "names are case-sensitive"},
    {{5760, 1080}, "bg_blacks", 7680, 2160, 1.0f, Untouched, "a listed name followed by more"},
    {{5760, 1080}, "bg_black_00000", 7680, 2160, 1.0f, Untouched, "a listed name followed by more"},
    {{5760, 1080}, "copy_RenderTarget_", 7680, 2160, 1.0f, Untouched, "longer than the longest name"},
    {{5760, 1080}, "bg_blac", 7680, 2160, 1.0f, Untouched, "shorter than a listed name"},
    {{5760, 1080}, "", 7680, 2160, 1.0f, Untouched, "empty name"},
    {{5760, 1080}, nullptr, 7680, 2160, 1.0f, Untouched, "no name"},
    {{5760, 1080}, "Blur_bg", 7680, 2160, 1.0f, Untouched, "the blur background is the other hook's"},
    {{11520, 1080}, "bg_black", 32767, 2160, 1.0f, Packed(32765, 2160), "98301 keeps its low 16 bits"},
    {{1024, 768}, "bg_black", 7680, 32767, 1.0f, Packed(7680, 43690), "43690 fits 16 unsigned bits"},
};

// Joins the display fixture with the parameter interface, so a TEST_P body has both SetDisplay and
// GetParam.
class RealtimeObjects : public DisplayMetrics, public testing::WithParamInterface<ObjectCase>
{
};

TEST_P(RealtimeObjects, PackTheCorrectedSizeIntoRax)
{
    const ObjectCase& c = GetParam();
    SetDisplay(c.display);
    // The temporary object, and with it the name its record points to, lives until the end of this
    // full expression, so past the callback's run.
    EXPECT_EQ(RunRealtime(HudObject(c.name, c.width, c.height, c.scale)), c.expected) << c.why;
}

// A TEST_P body runs only for the values given here; each row becomes a test of its own.
INSTANTIATE_TEST_SUITE_P(Cases, RealtimeObjects, testing::ValuesIn(realtimeCases));

// Each name is tried on one display that grows the width and one that grows the height. Names
// match exactly, so a longer or shorter variant is not covered by an entry that resembles it.
TEST_F(DisplayMetrics, EveryBackgroundNameIsResizedAtBothExtremes)
{
    const char* names[] = {"bg_black",       "bg_black_0000", "bg_black_0001",    "bg_blackout",
                           "bg_screen",      "cmn_black",     "list_mask",        "map_BG",
                           "area_common_bg", "skilltree_bg",  "copy_RenderTarget"};
    for (const char* name : names)
    {
        SetDisplay({5760, 1080});
        EXPECT_EQ(RunRealtime(HudObject(name, 7680, 2160, 1.0f)), Packed(11520, 2160)) << name;
        SetDisplay({1024, 768});
        EXPECT_EQ(RunRealtime(HudObject(name, 7680, 2160, 1.0f)), Packed(7680, 2880)) << name;
    }
}

TEST_F(DisplayMetrics, RealtimeLeavesEverythingAloneWithoutADrawRecord)
{
    // On this display a listed background would be resized, so the zero in r13 is what has to stop
    // the callback, before it follows the pointer.
    SetDisplay({5760, 1080});
    HookContext ctx = FilledContext();
    ctx.r13 = 0;
    const HookContext before = ctx;
    HUDObjectsRealtimeCallback(ctx);
    ExpectUnchanged(before, ctx);
}

// The inputs are ones that do lead to a new width of 11520, so the comparison covers the path with
// a result: the corrected size goes to rax and the object keeps its own.
TEST_F(DisplayMetrics, RealtimeNeverWritesTheObject)
{
    SetDisplay({5760, 1080});
    HudObject object("bg_black", 7680, 2160, 1.0f);
    unsigned char copy[sizeof(object.bytes)];
    std::memcpy(copy, object.bytes, sizeof(copy));
    RunRealtime(object);
    EXPECT_EQ(std::memcmp(copy, object.bytes, sizeof(copy)), 0);
}

// The result always starts from 7680x2160 and not from the object's current size, so an object
// 11520 wide comes back to 7680 on a 16:9 display. For the same reason this hook writes r10 even
// where nothing has to grow. The thresholds are 7670 by 2150 after division by the scale, and the
// scale is not multiplied back in: 15360x4320 at scale 2 gives 11520x2160 on 48:9.
const ObjectCase resChangeCases[] = {
    {{5760, 1080}, "Blur_bg", 7680, 2160, 1.0f, Packed(11520, 2160), "48:9"},
    {{1024, 768}, "Blur_bg", 7680, 2160, 1.0f, Packed(7680, 2880), "4:3"},
    {{1920, 1200}, "Blur_bg", 7680, 2160, 1.0f, Packed(7680, 2400), "16:10"},
    {{1920, 1080}, "Blur_bg", 7680, 2160, 1.0f, Packed(7680, 2160), "16:9: the base size"},
    {{5120, 1440}, "Blur_bg", 7680, 2160, 1.0f, Packed(7680, 2160), "32:9: the base size"},
    {{2560, 1080}, "Blur_bg", 7680, 2160, 1.0f, Packed(7680, 2160), "21:9: the base size"},
    {{0, 0}, "Blur_bg", 7680, 2160, 1.0f, Packed(7680, 2160), "before any report: the base size"},
    {{1920, 1080}, "Blur_bg", 11520, 2160, 1.0f, Packed(7680, 2160), "from the base, not the current size"},
    {{5760, 1080}, "Blur_bg", 7680, 2880, 1.0f, Packed(11520, 2160), "from the base, not the current size"},
    {{5760, 1080}, "Blur_bg", 7670, 2160, 1.0f, Untouched, "7670 wide is not above the threshold"},
    {{5760, 1080}, "Blur_bg", 7671, 2160, 1.0f, Packed(11520, 2160), "7671 wide is"},
    {{5760, 1080}, "Blur_bg", 7680, 2150, 1.0f, Untouched, "2150 high is not above the threshold"},
    {{5760, 1080}, "Blur_bg", 15360, 4320, 2.0f, Packed(11520, 2160), "scale divides before the tests"},
    {{5760, 1080}, "Blur_bg", 15340, 4320, 2.0f, Untouched, "7670 unscaled"},
    {{5760, 1080}, "blur_bg", 7680, 2160, 1.0f, Untouched, "case-sensitive"},
    {{5760, 1080}, "Blur_bg2", 7680, 2160, 1.0f, Untouched, "longer"},
    {{5760, 1080}, "Blur_b", 7680, 2160, 1.0f, Untouched, "shorter"},
    {{5760, 1080}, "bg_black", 7680, 2160, 1.0f, Untouched, "the realtime hook's names do not count here"},
    {{5760, 1080}, nullptr, 7680, 2160, 1.0f, Untouched, "no name"},
};

class ResChangeBlur : public DisplayMetrics, public testing::WithParamInterface<ObjectCase>
{
};

TEST_P(ResChangeBlur, PacksTheBlurSizeIntoR10)
{
    const ObjectCase& c = GetParam();
    SetDisplay(c.display);
    EXPECT_EQ(RunResChange(HudObject(c.name, c.width, c.height, c.scale)), c.expected) << c.why;
}

INSTANTIATE_TEST_SUITE_P(Cases, ResChangeBlur, testing::ValuesIn(resChangeCases));

// A matching object gets r10 written at each display shape in the table above, so no particular
// display is needed here: only the missing object keeps the record unchanged.
TEST_F(DisplayMetrics, ResChangeLeavesEverythingAloneWithoutAnObject)
{
    HookContext ctx = FilledContext();
    ctx.rdx = 0;
    const HookContext before = ctx;
    HUDObjectsResChangeCallback(ctx);
    ExpectUnchanged(before, ctx);
}

struct SizeCase
{
    float width;
    float height;
    float expectedHeight;
    const char* why;
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.why;
}

// The height is replaced where width / height is below 16/9: for 1280x1024 it becomes 1280 /
// (16/9) = 720. A zero height makes that quotient infinite, or NaN when the width is zero too, and
// has to come through as zero.
const SizeCase sizeCases[] = {
    {1600.0f, 1200.0f, 900.0f, "4:3 becomes 16:9"},    {1280.0f, 1024.0f, 720.0f, "5:4 becomes 16:9"},
    {1920.0f, 1200.0f, 1080.0f, "16:10 becomes 16:9"}, {1920.0f, 1080.0f, 1080.0f, "16:9 stays"},
    {2560.0f, 1080.0f, 1080.0f, "wider stays"},        {1600.0f, 0.0f, 0.0f, "a zero height stays"},
    {0.0f, 0.0f, 0.0f, "no area at all stays"},
};

class HUDArea : public DisplayMetrics, public testing::WithParamInterface<SizeCase>
{
};

TEST_P(HUDArea, KeepsTheHeightAt16By9OfTheWidth)
{
    const SizeCase& c = GetParam();
    for (Display display : {Display{0, 0}, Display{1024, 768}, Display{5760, 1080}})
    {
        SetDisplay(display); // the callback judges only the game's two values
        HookContext ctx = FilledContext();
        ctx.xmm1.f32[0] = c.width;
        ctx.xmm2.f32[0] = c.height;
        const HookContext before = ctx;
        HUDSizeCallback(ctx);
        EXPECT_EQ(ctx.xmm2.f32[0], c.expectedHeight) << c.why;
        ExpectUnchangedOutside(before, ctx, offsetof(HookContext, xmm2), sizeof(float));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HUDArea, testing::ValuesIn(sizeCases));

struct MouseCase
{
    Display display;
    float expected;
    const char* why;
};

void PrintTo(const MouseCase& c, std::ostream* os)
{
    *os << c.why;
}

// Only displays narrower than 16:9 receive a value, and it is the output height itself, 768 for
// 1024x768. The 0.25 placed in xmm0 beforehand equals no height in the table, so an untouched lane
// is unmistakable.
const MouseCase mouseCases[] = {
    {{1024, 768}, 768.0f, "4:3: the output height"},
    {{1920, 1200}, 1200.0f, "16:10: the output height"},
    {{1280, 800}, 800.0f, "16:10"},
    {{1920, 1080}, 0.25f, "16:9: the game's value"},
    {{2560, 1080}, 0.25f, "wider: the game's value"},
    {{0, 0}, 0.25f, "no resolution reported yet"},
};

class MouseInput : public DisplayMetrics, public testing::WithParamInterface<MouseCase>
{
};

TEST_P(MouseInput, HandsTheOutputHeightToNarrowDisplays)
{
    const MouseCase& c = GetParam();
    SetDisplay(c.display);
    HookContext ctx = FilledContext();
    ctx.xmm0.f32[0] = 0.25f;
    const HookContext before = ctx;
    HUDMouseInputCallback(ctx);
    EXPECT_EQ(ctx.xmm0.f32[0], c.expected) << c.why;
    // Only lane 0 of xmm0 may change; its other three lanes are compared along with the rest of
    // the record.
    ExpectUnchangedOutside(before, ctx, offsetof(HookContext, xmm0), sizeof(float));
}

INSTANTIATE_TEST_SUITE_P(Cases, MouseInput, testing::ValuesIn(mouseCases));
} // namespace
