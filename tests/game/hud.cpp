// The game's HUD code: background objects, the HUD area and the mouse mappings, changed by the HUD fix
// (code/hud.S).
#include "game.hpp"

#include <windows.h>

#include <cstring>

extern "C"
{
    extern const std::uint8_t GameHudRealtimeMatch[];
    extern const std::uint8_t GameHudResChangeMatch[];
    extern const std::uint8_t GameHudSizeMatch[];
    extern const std::uint8_t GameHudMouseInput1Match[];
    extern const std::uint8_t GameHudMouseInput2Match[];
    void GameHudRealtime(const void* drawRecord, std::uint8_t* layout);
    std::uint64_t GameHudResChange(std::uint8_t* object);
    float GameHudSize(float* area, float width, float height);
    float GameHudMouseInput1(std::uint8_t* mouse, float height);
    float GameHudMouseInput2(std::uint8_t* mouse, float height);
}

namespace
{
GamePattern realtimePattern("hud-realtime", GameHudRealtimeMatch, 0);
GamePattern resChangePattern("hud-reschange", GameHudResChangeMatch, 0);
GamePattern sizePattern("hud-size", GameHudSizeMatch, 0);
GamePattern mouse1Pattern("hud-mouse1", GameHudMouseInput1Match, 0);
GamePattern mouse2Pattern("hud-mouse2", GameHudMouseInput2Match, 0);

// The realtime code calls the object's virtual slot 32 (offset 0x100) after handing it its size.
void HudObjectResized(void*) {}
struct HudVirtualTable
{
    using Slot = void (*)(void*);
    Slot slots[33] = {};
    HudVirtualTable() { slots[32] = &HudObjectResized; }
};
const HudVirtualTable hudObjectVirtualTable;

// The game's HUD object record; name "-" stands for a null name pointer.
struct HudObject
{
    alignas(16) std::uint8_t bytes[0x170] = {};

    HudObject(const std::string& name, const GameArgs& a)
    {
        const void* table = &hudObjectVirtualTable;
        const char* namePointer = name == "-" ? nullptr : name.c_str();
        const auto width = static_cast<std::int16_t>(ArgInt(a[1]));
        const auto height = static_cast<std::int16_t>(ArgInt(a[2]));
        const float scale = ArgFloat(a[3]);
        std::memcpy(bytes + 0x00, &table, sizeof(table));
        std::memcpy(bytes + 0xB0, &namePointer, sizeof(namePointer));
        std::memcpy(bytes + 0xF0, &width, sizeof(width));
        std::memcpy(bytes + 0xF2, &height, sizeof(height));
        std::memcpy(bytes + 0x168, &scale, sizeof(scale));
    }
};

void ReportPackedSize(const char* key, std::uint64_t packed)
{
    Report(key, "%llux%llu", static_cast<unsigned long long>(packed & 0xFFFF),
           static_cast<unsigned long long>((packed >> 16) & 0xFFFF));
}

// hudobj <name> <width> <height> <scale>: the realtime HUD code on one object; reports the packed size it
// stored after the hook point.
GameCommand hudObject("hudobj", 4,
                      [](const GameArgs& a)
                      {
                          HudObject object(a[0], a);
                          const void* drawRecord[2] = {nullptr, object.bytes};
                          alignas(16) std::uint8_t layout[0x20] = {};
                          GameHudRealtime(drawRecord, layout);
                          std::uint32_t stored = 0;
                          std::memcpy(&stored, layout + 0x10, sizeof(stored));
                          ReportPackedSize("hudobj size", stored);
                      });

// blur <name> <width> <height> <scale>: the resolution-change code on one object, with the object's own
// size as the game's packed size in r10; reports r10 after the hook point.
GameCommand blur("blur", 4,
                 [](const GameArgs& a)
                 {
                     HudObject object(a[0], a);
                     const std::uint64_t r10 = GameHudResChange(object.bytes);
                     ReportPackedSize("blur size", r10);
                     Report("blur r10", "0x%llx", static_cast<unsigned long long>(r10));
                 });

// hudsize <width> <height>: the HUD area code with these in xmm1 and xmm2; reports the stored xmm2.
GameCommand hudSize("hudsize", 2,
                    [](const GameArgs& a)
                    {
                        alignas(16) float area[8] = {};
                        const float height = GameHudSize(area, ArgFloat(a[0]), ArgFloat(a[1]));
                        Report("hudsize height", "%.9g", static_cast<double>(height));
                        Report("hudsize width", "%.9g", static_cast<double>(area[4]));
                    });

// mouse1 <value>, mouse2 <value>: a mouse mapping whose call returns <value> in xmm0; reports xmm0 as the
// code after the hook point stored it.
GameCommand mouse1("mouse1", 1,
                   [](const GameArgs& a)
                   {
                       alignas(16) std::uint8_t mouse[0x110] = {};
                       Report("mouse1 xmm0", "%.9g",
                              static_cast<double>(GameHudMouseInput1(mouse, ArgFloat(a[0]))));
                   });
GameCommand mouse2("mouse2", 1,
                   [](const GameArgs& a)
                   {
                       alignas(16) std::uint8_t mouse[0x110] = {};
                       Report("mouse2 xmm0", "%.9g",
                              static_cast<double>(GameHudMouseInput2(mouse, ArgFloat(a[0]))));
                   });

// hud-code: module offsets of the five HUD hook sites' matches, as the address lines should show them.
GameCommand hudCode("hud-code", 0,
                    [](const GameArgs&)
                    {
                        const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
                        auto offset = [base](const std::uint8_t* code)
                        { return static_cast<unsigned long long>(code - base); };
                        Report("hud realtime code", "%llx", offset(GameHudRealtimeMatch));
                        Report("hud reschange code", "%llx", offset(GameHudResChangeMatch));
                        Report("hud size code", "%llx", offset(GameHudSizeMatch));
                        Report("hud mouse1 code", "%llx", offset(GameHudMouseInput1Match));
                        Report("hud mouse2 code", "%llx", offset(GameHudMouseInput2Match));
                    });
} // namespace
