// The live mode's probes (live.cpp): one pass of each piece of game code that the plugin hooks (22 hook
// points) or patches in place, with fixed inputs, on whichever game thread runs it. A pass is good when the
// game code saw its own value (the plugin has not reached that place yet) or the value the fixes give it
// with the live settings: the shipped Tarvosa.ini fully on, that is custom resolution 2560x1080, LOD
// multiplier 2, dynamic FPS on with TargetFPS 0 and frameskip false, every other fix on.
//
// Values that follow the display metrics may be those of any live shape: the main thread keeps changing
// the output resolution, and a callback may read one metric of the old shape and the next of the new one.
// Every record a pass hands to the game is its own (on its stack), since game threads run concurrently.
#include "game.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>

extern "C"
{
    std::uint64_t GameCurrentResolution(std::uint64_t packed, std::uint8_t* display);
    std::int64_t GameResolutionText(wchar_t* text);
    std::uint64_t GameWindowResolutionEntry();
    std::uint64_t GameInternalResolution(std::uint64_t mode, std::uint64_t index, std::uint64_t pair);
    void GameCutsceneFov(const float lanes[4], float seen[8]);
    std::uint64_t GameMovies(std::uint8_t* player, std::uint64_t value);
    void GameHudRealtime(const void* drawRecord, std::uint8_t* layout);
    std::uint64_t GameHudResChange(std::uint8_t* object);
    float GameHudSize(float* area, float width, float height);
    float GameHudMouseInput1(std::uint8_t* mouse, float height);
    float GameHudMouseInput2(std::uint8_t* mouse, float height);
    void lod_background_mesh(void* record);
    void lod_terrain(void* record);
    void lod_character(void* record);
    void lod_model_far(void* record);
    void lod_model_near(void* record);
    float lod_parts_distance(void* record);
    void lod_hlod(void* record);
    int GameFrameskip(const void* record);
    std::uint64_t GameDynamicFPSTarget(void* frameRecord, std::uint64_t gameTarget);
    void GameMenuInput(std::uint64_t frameRate, const void* menuRecord, const float* factor);
    void GameIntroStage(std::uint8_t* state);
    int LiveMenuFramegen(); // code/live.S
    extern std::int32_t GameDynamicFPSOptionValue;
    extern const std::uint8_t GameMenuFramegenCode[];
}

namespace
{
// What one pass saw: the game's own value, the fixed one, a mix of both where the plugin changes two
// things one after the other, or anything else (a fault).
enum class Seen
{
    Unfixed,
    Fixed,
    Partly,
    Wrong,
};

Seen Judge(bool unfixed, bool fixed)
{
    return unfixed ? Seen::Unfixed : fixed ? Seen::Fixed : Seen::Wrong;
}

// Two parts of one pass, each judged on its own.
Seen Both(Seen a, Seen b)
{
    if (a == Seen::Wrong || b == Seen::Wrong) return Seen::Wrong;
    return a == b ? a : Seen::Partly;
}

Seen OnlyIf(bool good, Seen seen)
{
    return good ? seen : Seen::Wrong;
}

constexpr std::uint64_t Pack(std::uint64_t low, std::uint64_t high)
{
    return (low & 0xFFFFFFFF) | high << 32;
}

template <typename T> T Read(const void* at)
{
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T> void Write(void* at, T value)
{
    std::memcpy(at, &value, sizeof(T));
}

// ---- Display metrics as the plugin may hold them ------------------------------------------------------

constexpr float kNativeAspect = 16.0f / 9.0f;
constexpr float kBackgroundAspect = 32.0f / 9.0f; // the HUD backgrounds' widest shape

struct Metrics
{
    float aspect;
    float multiplier;
    std::int32_t height;
};

// Before the game's first report the plugin holds a 16:9 output's metrics and no height; then those of
// each live shape.
std::array<Metrics, std::size(kLiveShapes) + 1> LiveMetrics()
{
    std::array<Metrics, std::size(kLiveShapes) + 1> metrics{};
    metrics[0] = {kNativeAspect, 1.0f, 0};
    for (std::size_t i = 0; i < std::size(kLiveShapes); ++i)
    {
        const float aspect = static_cast<float>(kLiveShapes[i][0]) / static_cast<float>(kLiveShapes[i][1]);
        metrics[i + 1] = {aspect, aspect / kNativeAspect, kLiveShapes[i][1]};
    }
    return metrics;
}
const auto liveMetrics = LiveMetrics();

template <typename Test> bool AnyMetrics(Test test)
{
    for (const Metrics& m : liveMetrics)
        if (test(m)) return true;
    return false;
}

bool SomeShapeWider()
{
    return AnyMetrics([](const Metrics& m) { return m.aspect > kNativeAspect; });
}

bool SomeShapeNarrower()
{
    return AnyMetrics([](const Metrics& m) { return m.aspect < kNativeAspect; });
}

// The HUD fix's rounding: ceiling, truncated, low 16 bits.
std::uint32_t CeilToSize(float value)
{
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(std::ceil(value)));
}

// A background's size made wider for a shape beyond 32:9.
bool IsWidenedWidth(std::uint32_t seen, float width)
{
    return AnyMetrics(
        [&](const Metrics& m)
        { return m.aspect > kBackgroundAspect && CeilToSize(m.aspect / kBackgroundAspect * width) == seen; });
}

// A height made taller for a shape narrower than 16:9, by a multiplier that may already be the next shape's.
bool IsNarrowedHeight(std::uint32_t seen, float height)
{
    return SomeShapeNarrower() &&
           AnyMetrics([&](const Metrics& m) { return CeilToSize(height / m.multiplier) == seen; });
}

// The output height that the mouse mappings get on a display narrower than 16:9: any live shape's.
bool IsLiveHeight(float seen)
{
    return SomeShapeNarrower() &&
           AnyMetrics([&](const Metrics& m) { return m.height > 0 && static_cast<float>(m.height) == seen; });
}

std::uint32_t PackSize(std::uint32_t width, std::uint32_t height)
{
    return width | height << 16;
}

// ---- Fixed values of the live settings -----------------------------------------------------------------

constexpr float kLODMultiplier = 2.0f;
constexpr float kDistanceCap = 25000.0f;

float Scaled(float distance)
{
    return std::fmin(kLODMultiplier * distance, kDistanceCap);
}

// ---- Display resolution (code/resolution.S) ----------------------------------------------------------

// The game's other threads report the resolution the main thread set last (its start-up 1920x1080 before
// the first change), as a game's render threads do; the callback only reads rcx. The cmp before the hooked
// store feeds the jne after it, so the flags must come through the hook: a fresh display record sees a
// change, the same pair again none.
Seen CurrentResolution()
{
    const std::uint64_t reported = LiveOutputResolution();
    const std::uint64_t packed = reported ? reported : Pack(kLiveShapes[0][0], kLiveShapes[0][1]);
    alignas(16) std::uint8_t display[64] = {};
    const std::uint64_t first = GameCurrentResolution(packed, display);
    const std::uint64_t again = GameCurrentResolution(packed, display);
    return Judge(first == 1 && again == 0 && Read<std::uint64_t>(display + 0x10) == packed, false);
}

// Only every so many passes hand over the game's 3840x2160 text: each replacement writes a log line.
constexpr std::uint32_t kGameTextEvery = 4096;

// The text in a 16-unit buffer whose units past the text's NUL hold 'Z'; the game measures it afterwards.
Seen ResolutionString()
{
    thread_local std::uint32_t pass = 0;
    const bool gameText = pass++ % kGameTextEvery == 0;
    const wchar_t* text = gameText ? L"3840 x 2160" : L"1920 x 1080";
    wchar_t buffer[16];
    std::wmemset(buffer, L'Z', std::size(buffer));
    std::wmemcpy(buffer, text, std::wcslen(text) + 1);
    const std::int64_t length = GameResolutionText(buffer);
    const bool tailKept = std::wmemcmp(buffer + 12, L"ZZZZ", 4) == 0;
    const bool unchanged = std::wcscmp(buffer, text) == 0;
    return OnlyIf(length == 11 && tailKept,
                  Judge(unchanged, gameText && std::wcscmp(buffer, L"2560 x 1080") == 0));
}

// The list entry 3840x2160 becomes 2560x1080, width first: between the plugin's two stores the game reads
// 2560x2160. It reads the height first, so 3840x1080 would mean the stores came out of order.
Seen ResolutionWindowList()
{
    const std::uint64_t entry = GameWindowResolutionEntry();
    if (entry == Pack(2560, 2160)) return Seen::Partly;
    return Judge(entry == Pack(3840, 2160), entry == Pack(2560, 1080));
}

constexpr std::uint64_t kGameInternalPair = Pack(1234, 567);

// First hook point of the lookup: it copies the mode (rax) to r10. Mode 2 is not the custom one, so the
// pair found must pass the second hook point unchanged.
Seen ResolutionListIndex()
{
    return Judge(GameInternalResolution(2, 10, kGameInternalPair) == kGameInternalPair, false);
}

// Second hook point: in mode 1 entry 10 gets the custom resolution at scale 0.75, 1920x810.
Seen ResolutionListInternal()
{
    const std::uint64_t pair = GameInternalResolution(1, 10, kGameInternalPair);
    return Judge(pair == kGameInternalPair, pair == Pack(1920, 810));
}

// ---- Cutscene field of view (code/fov.S) ---------------------------------------------------------------

// Both camera routines with xmm4 = these lanes; on a wider output the low lane becomes 1.0 at each hook.
Seen CutsceneFov(std::size_t hook)
{
    alignas(16) static constexpr float lanes[4] = {0.5f, 2.0f, 3.0f, 4.0f};
    alignas(16) float seen[8] = {};
    GameCutsceneFov(lanes, seen);
    const float* at = seen + 4 * hook;
    return OnlyIf(at[1] == lanes[1] && at[2] == lanes[2] && at[3] == lanes[3],
                  Judge(at[0] == lanes[0], at[0] == 1.0f && SomeShapeWider()));
}

Seen CutsceneFov1()
{
    return CutsceneFov(0);
}

Seen CutsceneFov2()
{
    return CutsceneFov(1);
}

// ---- Movies (code/movies.S) ----------------------------------------------------------------------------

// The player's store of 7; on a wider output the plugin puts 100 in rax before it.
Seen Movies()
{
    alignas(16) std::uint8_t player[0x190] = {};
    const std::uint64_t rax = GameMovies(player, 7);
    const bool consistent =
        Read<std::uint32_t>(player + 0x100) == rax && Read<std::uint32_t>(player + 0x104) == 1;
    return OnlyIf(consistent, Judge(rax == 7, rax == 100 && SomeShapeWider()));
}

// ---- HUD (code/hud.S) ----------------------------------------------------------------------------------

void HudObjectResized(void*) {}

// The object's virtual table: the realtime code calls slot 32 (offset 0x100).
struct HudVirtualTable
{
    void (*slots[33])(void*) = {};
    HudVirtualTable() { slots[32] = &HudObjectResized; }
};
const HudVirtualTable hudVirtualTable;

// The game's HUD object record (+0xB0 name, +0xF0 width, +0xF2 height, +0x168 scale).
struct HudObject
{
    alignas(16) std::uint8_t bytes[0x170] = {};

    HudObject(const char* name, std::uint16_t width, std::uint16_t height)
    {
        Write(bytes + 0x00, static_cast<const void*>(&hudVirtualTable));
        Write(bytes + 0xB0, name);
        Write(bytes + 0xF0, width);
        Write(bytes + 0xF2, height);
        Write(bytes + 0x168, 1.0f);
    }
};

// A full-screen "bg_black" of 7680x2160: resized beyond 32:9 (width) and below 16:9 (height).
Seen HudRealtime()
{
    HudObject object("bg_black", 7680, 2160);
    const void* drawRecord[2] = {nullptr, object.bytes};
    alignas(16) std::uint8_t layout[0x20] = {};
    GameHudRealtime(drawRecord, layout);
    const std::uint32_t size = Read<std::uint32_t>(layout + 0x10);
    const std::uint32_t width = size & 0xFFFF, height = size >> 16;
    const bool fixed = (IsWidenedWidth(width, 7680.0f) && height == 2160) ||
                       (width == 7680 && IsNarrowedHeight(height, 2160.0f));
    return Judge(size == PackSize(7680, 2160), fixed);
}

// The blur background at the game's own 7690x2200: the plugin sizes it afresh from 7680x2160 for the shape.
bool IsBlurSize(std::uint32_t size)
{
    const std::uint32_t width = size & 0xFFFF, height = size >> 16;
    return AnyMetrics(
        [&](const Metrics& m)
        {
            if (m.aspect > kBackgroundAspect) return IsWidenedWidth(width, 7680.0f) && height == 2160;
            if (m.aspect < kNativeAspect) return width == 7680 && IsNarrowedHeight(height, 2160.0f);
            return size == PackSize(7680, 2160);
        });
}

Seen HudResChange()
{
    HudObject object("Blur_bg", 7690, 2200);
    const std::uint64_t r10 = GameHudResChange(object.bytes);
    const bool applied = Read<std::uint32_t>(object.bytes + 0xF0) == static_cast<std::uint32_t>(r10);
    return OnlyIf(applied && r10 >> 32 == 0,
                  Judge(r10 == PackSize(7690, 2200), IsBlurSize(static_cast<std::uint32_t>(r10))));
}

// A 4:3 HUD area of 1600x1200 is kept at 16:9: the height becomes 900, whatever the display.
Seen HudSize()
{
    alignas(16) float area[8] = {};
    const float height = GameHudSize(area, 1600.0f, 1200.0f);
    return OnlyIf(area[4] == 1600.0f, Judge(height == 1200.0f, height == 900.0f));
}

// The game's mouse height 777 becomes the output height on a display narrower than 16:9.
Seen HudMouseInput(float (*mapping)(std::uint8_t*, float))
{
    alignas(16) std::uint8_t mouse[0x110] = {};
    const float seen = mapping(mouse, 777.0f);
    return Judge(seen == 777.0f, IsLiveHeight(seen));
}

Seen HudMouseInput1()
{
    return HudMouseInput(GameHudMouseInput1);
}

Seen HudMouseInput2()
{
    return HudMouseInput(GameHudMouseInput2);
}

// ---- Level of detail (code/lod.S; record layouts there and in lod.cpp) ---------------------------------

// Quality factor 0.25 (xmm1) scaling a distance of 100; the plugin gives 1 / M.
Seen LodBackgroundMesh()
{
    float record[4] = {0.25f, 100.0f, 0.0f, 0.0f}; // xmm1, xmm0, xmm1 after, scaled
    lod_background_mesh(record);
    const float quality = 1.0f / kLODMultiplier;
    return Judge(record[2] == 0.25f && record[3] == 25.0f,
                 record[2] == quality && record[3] == 100.0f * quality);
}

// The game's loads would give 0.25 and 1234; the plugin skips them and hands on M x 0.8 and M x 4000.
Seen LodTerrain()
{
    alignas(8) std::uint8_t record[0x20] = {};
    Write(record + 0x00, 0.25f);
    Write(record + 0x04, 1234.0f);
    lod_terrain(record);
    const float quality = Read<float>(record + 0x0C);
    const float distance = Read<float>(record + 0x08);
    const std::uint64_t rax = Read<std::uint64_t>(record + 0x18);
    const std::uint64_t raxBits = Read<std::uint32_t>(record + 0x08);
    const float fixedDistance = Scaled(4000.0f);
    return OnlyIf(Read<float>(record + 0x10) == 1.0f && rax == raxBits,
                  Judge(quality == 0.25f && distance == 1234.0f,
                        quality == kLODMultiplier * 0.8f && distance == fixedDistance));
}

// The game's character distance 1234 in xmm8; the plugin gives M x 5000.
Seen LodCharacter()
{
    static const int characterObject = 0;
    alignas(8) std::uint8_t record[0x18] = {};
    Write(record + 0x00, 1234.0f);
    Write(record + 0x08, static_cast<const void*>(&characterObject));
    Write(record + 0x10, std::uint32_t{0x100});
    lod_character(record);
    const float after = Read<float>(record + 0x14);
    return Judge(after == 1234.0f, after == Scaled(5000.0f));
}

// A model distance of 3000 that the movaps puts in xmm6 (far) or xmm8 (near); the plugin scales it by M.
Seen LodModel(void (*model)(void*))
{
    float record[3] = {3000.0f, 0.0f, 0.0f}; // distance, seen after the hook point, register after
    model(record);
    return Judge(record[1] == 3000.0f && record[2] == 3000.0f,
                 record[1] == Scaled(3000.0f) && record[2] == Scaled(3000.0f));
}

Seen LodModelFar()
{
    return LodModel(lod_model_far);
}

Seen LodModelNear()
{
    return LodModel(lod_model_near);
}

// A parts record with its flag clear and distance 777: the getter returns 1500 unless the plugin set the
// flag and M x 5000.
Seen LodParts()
{
    alignas(16) std::uint8_t record[0x1758] = {};
    Write(record + 0x1750, 777.0f);
    const float returned = lod_parts_distance(record);
    const float distance = Read<float>(record + 0x1750);
    const std::uint8_t flag = record[0x1754];
    return Judge(flag == 0 && distance == 777.0f && returned == 1500.0f,
                 flag == 1 && distance == Scaled(5000.0f) && returned == distance);
}

// HLOD distance 10000 with an object 15000 away: beyond it for the game, within the plugin's 20000.
Seen LodHLOD()
{
    alignas(16) std::uint8_t record[0x88] = {};
    Write(record + 0x78, 10000.0f);
    Write(record + 0x7C, 15000.0f);
    lod_hlod(record);
    const float distance = Read<float>(record + 0x78);
    const std::uint8_t beyond = record[0x80];
    const std::uint32_t switches = Read<std::uint32_t>(record + 0x84);
    return Judge(distance == 10000.0f && beyond == 1 && switches == 1,
                 distance == Scaled(10000.0f) && beyond == 0 && switches == 0);
}

// ---- Frame rate (code/framerate.S) ---------------------------------------------------------------------

// The game's dynamic-FPS option is on for the whole live run, as for a player who uses the fix.
void DynamicFPSOptionOn()
{
    static const bool on = []
    {
        std::atomic_ref<std::int32_t>(GameDynamicFPSOptionValue).store(1, std::memory_order_relaxed);
        return true;
    }();
    (void)on;
}

// The frame-skipping jne: with ZF set by the game's test it does not jump, unless the plugin clears ZF.
// With ZF clear it jumps either way, so the flags must come through the hook.
Seen Frameskip()
{
    DynamicFPSOptionOn();
    const std::int32_t zeroFlagSet[4] = {0, 0, 0, 0};
    const std::int32_t zeroFlagClear[4] = {0, 0, 1, 0};
    const int jumped = GameFrameskip(zeroFlagSet);
    return OnlyIf(GameFrameskip(zeroFlagClear) == 1, Judge(jumped == 0, jumped == 1));
}

// Frame time 10 ms: the target becomes 1000 / 10 = 100 in place of the game's own rax.
Seen DynamicFPSTarget()
{
    constexpr std::uint64_t gameTarget = 0xAAAAAAAA0000003Cull;
    alignas(16) std::uint8_t frameRecord[0x80] = {};
    Write(frameRecord + 0x74, 10.0f);
    const std::uint64_t rax = GameDynamicFPSTarget(frameRecord, gameTarget);
    return OnlyIf(Read<std::uint32_t>(frameRecord + 0x70) == 1, Judge(rax == gameTarget, rax == 100));
}

// Frame rate 45 with the game's factor 3 in xmm0: the plugin gives 60 / 45 in quarter steps, 1.25.
Seen MenuInput()
{
    DynamicFPSOptionOn();
    alignas(16) static constexpr float factor[4] = {3.0f, 7.5f, 8.5f, 9.5f};
    alignas(16) float seen[4] = {};
    const void* menuRecord[3] = {nullptr, seen, nullptr};
    GameMenuInput(45, menuRecord, factor);
    return OnlyIf(seen[1] == factor[1] && seen[2] == factor[2] && seen[3] == factor[3],
                  Judge(seen[0] == factor[0], seen[0] == 1.25f));
}

// ---- Patched in place ----------------------------------------------------------------------------------

// The first start-up stage: the plugin turns the stage 4 into 7 and the flag 1 into 3, one byte after the
// other, and a pass may run the stage's store before a byte changes and the flag's after. The second copy of
// this code that --intro-copy makes is never changed.
struct IntroState
{
    std::uint32_t stage;
    std::uint8_t flag;
    std::uint8_t copied;
};

IntroState RunIntroStage(GameStage stage)
{
    std::uint8_t state[0x28] = {};
    state[0x00] = 1; // the logos have not been shown yet
    state[0x18] = 0x5A;
    stage(state);
    return {Read<std::uint32_t>(state + 0x10), state[0x14], state[0x20]};
}

Seen IntroSkip()
{
    const IntroState first = RunIntroStage(GameIntroStage);
    bool copyUnchanged = true;
    if (const GameStage copyStage = IntroStageCopy())
    {
        const IntroState copy = RunIntroStage(copyStage);
        copyUnchanged = copy.stage == 4 && copy.flag == 1 && copy.copied == 0x5A;
    }
    return OnlyIf(copyUnchanged && first.copied == 0x5A,
                  Both(Judge(first.stage == 4, first.stage == 7), Judge(first.flag == 1, first.flag == 3)));
}

const std::uint8_t gameFramegenJump[2] = {GameMenuFramegenCode[0], GameMenuFramegenCode[1]};

// The jne that skips frame generation in menus becomes two nops in one store: the code holds either the
// whole jne or both nops, and with a menu open a pass generates a frame only with the nops. The nops are
// never taken out again, so a pass that found them in place must generate one.
Seen MenuFramegen()
{
    // Both bytes in one load: two loads could fall on either side of the plugin's store and see one byte
    // of the jne and one nop.
    const std::uint16_t word = *reinterpret_cast<const volatile std::uint16_t*>(GameMenuFramegenCode);
    std::uint8_t bytes[2];
    std::memcpy(bytes, &word, 2);
    const bool generated = LiveMenuFramegen() == 1;
    const Seen code =
        Judge(std::memcmp(bytes, gameFramegenJump, 2) == 0, bytes[0] == 0x90 && bytes[1] == 0x90);
    if (code == Seen::Wrong || (code == Seen::Fixed && !generated)) return Seen::Wrong;
    return generated ? Seen::Fixed : Seen::Unfixed;
}

// ---- Registration and counts ---------------------------------------------------------------------------

struct ProbeEntry
{
    const char* name;
    Seen (*pass)();
};

constexpr ProbeEntry kProbes[] = {
    {"current-resolution", CurrentResolution},
    {"resolution-string", ResolutionString},
    {"resolution-window", ResolutionWindowList},
    {"resolution-index", ResolutionListIndex},
    {"resolution-internal", ResolutionListInternal},
    {"fov-1", CutsceneFov1},
    {"fov-2", CutsceneFov2},
    {"movies", Movies},
    {"hud-realtime", HudRealtime},
    {"hud-reschange", HudResChange},
    {"hud-size", HudSize},
    {"hud-mouse1", HudMouseInput1},
    {"hud-mouse2", HudMouseInput2},
    {"lod-bg", LodBackgroundMesh},
    {"lod-terrain", LodTerrain},
    {"lod-char", LodCharacter},
    {"lod-far", LodModelFar},
    {"lod-near", LodModelNear},
    {"lod-parts", LodParts},
    {"lod-hlod", LodHLOD},
    {"frameskip", Frameskip},
    {"fps-target", DynamicFPSTarget},
    {"menu-input", MenuInput},
    {"intro-skip", IntroSkip},
    {"framegen", MenuFramegen},
};
constexpr std::size_t kProbeCount = std::size(kProbes);
constexpr std::size_t kSeenKinds = 4;

// Each game thread counts in its own row and adds it to the total when it ends (short-lived threads come
// and go by the thousand); live-seen reads the total after live-run has joined every game thread.
using SeenRow = std::array<std::array<std::uint64_t, kSeenKinds>, kProbeCount>;
std::mutex totalLock;
SeenRow total{};
thread_local SeenRow row{}; // plain data: nothing to destroy at thread exit

SeenRow& ThisThreadsRow()
{
    return row;
}

struct Registration
{
    Registration()
    {
        for (std::size_t i = 0; i < kProbeCount; ++i)
            GameProbe(kProbes[i].name,
                      [i]
                      {
                          const Seen seen = kProbes[i].pass();
                          ++ThisThreadsRow()[i][static_cast<std::size_t>(seen)];
                          return seen != Seen::Wrong;
                      });
    }
} registration;

// live-seen, after live-run: per probe how many passes saw the game's value, the fixed one, a mix of both
// and a wrong one.
GameCommand liveSeen("live-seen", 0,
                     [](const GameArgs&)
                     {
                         const std::lock_guard<std::mutex> hold(totalLock);
                         for (std::size_t i = 0; i < kProbeCount; ++i)
                         {
                             const std::string key = std::string("live seen ") + kProbes[i].name;
                             Report(key.c_str(), "unfixed %llu fixed %llu partly %llu wrong %llu",
                                    static_cast<unsigned long long>(total[i][0]),
                                    static_cast<unsigned long long>(total[i][1]),
                                    static_cast<unsigned long long>(total[i][2]),
                                    static_cast<unsigned long long>(total[i][3]));
                         }
                     });
} // namespace

void GameProbeThreadEnds()
{
    const std::lock_guard<std::mutex> hold(totalLock);
    for (std::size_t i = 0; i < kProbeCount; ++i)
        for (std::size_t kind = 0; kind < kSeenKinds; ++kind)
            total[i][kind] += row[i][kind];
    row = SeenRow{};
}
