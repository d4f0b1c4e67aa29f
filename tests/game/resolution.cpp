// Drives the game's display-resolution code (code/resolution.S) and reports what the game saw.
#include "game.hpp"

#include <windows.h>

#include <cstring>
#include <string>

// Runs the game's resolution routines from named commands and reports what they return and leave
// in memory. Each command turns its text arguments into integers or a prepared buffer, calls one
// routine declared here with C linkage, and prints the result through Report. The resolution
// commands share gameDisplay, so a call starts from what the previous one left there. Separately,
// a static object can disable the desktop query for the whole process before any command runs.
extern "C"
{
    std::uint64_t GameCurrentResolution(std::uint64_t packed, std::uint8_t* display);
    std::int64_t GameResolutionText(wchar_t* text);
    std::uint64_t GameWindowResolutionEntry();
    std::uint64_t GameInternalResolution(std::uint64_t mode, std::uint64_t index, std::uint64_t pair);
    extern const std::uint8_t current_resolution_site[];
    extern const std::uint8_t resolution_string_site[];
    extern const std::uint8_t resolution_window_site[];
    extern const std::uint8_t resolution_internal_site[];
    extern const std::uint8_t gameWindowResolutionList[];
}

namespace
{
GamePattern currentResolution("current-resolution", current_resolution_site, 0);
GamePattern resolutionString("resolution-string", resolution_string_site, 0);
GamePattern resolutionWindow("resolution-window", resolution_window_site, 0);
GamePattern resolutionInternal("resolution-internal", resolution_internal_site, 0);

// The game's display record: the packed current resolution lives at +0x10.
alignas(16) std::uint8_t gameDisplay[64];

// Width goes in the low 32 bits and height in the high 32, so 1920 by 1080 becomes
// 0x0000043800000780. Both are cut to 32 unsigned bits first; otherwise a negative width would
// sign-extend and overwrite the height.
std::uint64_t Pack(std::int64_t width, std::int64_t height)
{
    return static_cast<std::uint32_t>(width) | std::uint64_t{static_cast<std::uint32_t>(height)} << 32;
}

bool SetResolution(std::int64_t width, std::int64_t height)
{
    // Any nonzero return counts as a change. The display record is kept between calls, so the
    // answer depends on earlier calls as well as on this pair.
    return GameCurrentResolution(Pack(width, height), gameDisplay) != 0;
}

GameCommand resolution("resolution", 2,
                       [](const GameArgs& a)
                       {
                           const bool changed = SetResolution(ArgInt(a[0]), ArgInt(a[1]));
                           std::int32_t stored[2];
                           // Reads the pair back from the record instead of echoing the arguments,
                           // so the report shows what is really held there: width in the first
                           // four bytes, height in the next four, as Pack lays them out.
                           std::memcpy(stored, gameDisplay + 0x10, sizeof(stored));
                           Report("resolution", "%dx%d %s", stored[0], stored[1],
                                  changed ? "changed" : "same");
                       });

// Many changes of output resolution in a row, alternating between two pairs.
GameCommand resolutionCycle("resolution-cycle", 5,
                            [](const GameArgs& a)
                            {
                                long changes = 0;
                                // Even steps use arguments 1 and 2, odd steps 3 and 4: for i = 3
                                // the index is 1 + 2 * 1 = 3 for the width and 4 for the height. A
                                // count of zero or less makes no call and reports 0.
                                for (std::int64_t i = 0; i < ArgInt(a[0]); ++i)
                                    changes +=
                                        SetResolution(ArgInt(a[1 + 2 * (i % 2)]), ArgInt(a[2 + 2 * (i % 2)]))
                                            ? 1
                                            : 0;
                                Report("resolution changes", "%ld", changes);
                            });

// The texts the game may hand over (game, longer, other), in a 16-unit buffer whose unused units hold 'Z'.
const wchar_t* ResolutionText(const std::string& variant)
{
    // The longer text has 15 characters, so with its terminator it fills the 16-unit buffer
    // exactly; a longer one would overrun it. Any name other than the first two gives the 1920
    // text.
    if (variant == "game") return L"3840 x 2160";
    if (variant == "longer") return L"3840 x 2160 HDR";
    return L"1920 x 1080";
}

GameCommand resolutionText("restext", 1,
                           [](const GameArgs& a)
                           {
                               wchar_t buffer[16];
                               // The filler makes stray writes visible: a unit past the terminator
                               // that was left alone still prints as 90, the code of 'Z'.
                               std::wmemset(buffer, L'Z', 16);
                               const wchar_t* text = ResolutionText(a[0]);
                               // The + 1 copies the terminator too; without it the text would run
                               // on into the filler.
                               std::wmemcpy(buffer, text, std::wcslen(text) + 1);
                               const std::int64_t length = GameResolutionText(buffer);
                               std::string units, narrow;
                               for (wchar_t unit : buffer)
                               {
                                   // A unit has 16 bits, so the longest piece is a space and five
                                   // digits, which with the terminator takes 7 of the 8 bytes.
                                   char number[8];
                                   std::snprintf(number, sizeof(number), units.empty() ? "%u" : " %u",
                                                 static_cast<unsigned>(unit));
                                   units += number;
                               }
                               // Stops at the first zero unit, while the list of units above
                               // covers all 16, including what follows the terminator.
                               for (const wchar_t* at = buffer; *at; ++at)
                                   narrow += static_cast<char>(*at);
                               Report("text", "%s", narrow.c_str());
                               Report("text length", "%lld", static_cast<long long>(length));
                               Report("text units", "%s", units.c_str());
                           });

GameCommand windowList("window-list", 0,
                       [](const GameArgs&)
                       {
                           // The entry is packed like the other pairs: low half printed first,
                           // high half second.
                           const std::uint64_t entry = GameWindowResolutionEntry();
                           Report("window list entry", "%ux%u", static_cast<std::uint32_t>(entry),
                                  static_cast<std::uint32_t>(entry >> 32));
                           // Asks for the protection of the page holding the list after the
                           // routine has run. The value is a Windows PAGE_ constant, for example
                           // 0x2 for read-only or 0x4 for read-write.
                           MEMORY_BASIC_INFORMATION info{};
                           VirtualQuery(gameWindowResolutionList, &info, sizeof(info));
                           Report("window list protection", "0x%lx", info.Protect);
                       });

GameCommand internal("internal", 3,
                     [](const GameArgs& a)
                     {
                         // The third argument is one number already holding both halves, unlike
                         // the two separate sizes of the resolution command: 1920 by 1080 is
                         // passed as 4638564681600.
                         const std::uint64_t rax =
                             GameInternalResolution(static_cast<std::uint64_t>(ArgInt(a[0])),
                                                    static_cast<std::uint64_t>(ArgInt(a[1])),
                                                    static_cast<std::uint64_t>(ArgInt(a[2])));
                         Report("internal rax", "0x%016llx", static_cast<unsigned long long>(rax));
                         Report("internal pair", "%ux%u", static_cast<std::uint32_t>(rax),
                                static_cast<std::uint32_t>(rax >> 32));
                     });

GameCommand desktop("desktop", 0,
                    [](const GameArgs&)
                    {
                        DEVMODEA mode{};
                        // EnumDisplaySettingsA requires dmSize to be set before the call, as it
                        // tells the function which size of structure it was given.
                        mode.dmSize = sizeof(mode);
                        if (EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode))
                            Report("desktop", "%lux%lu", mode.dmPelsWidth, mode.dmPelsHeight);
                        else
                            Report("desktop", "query failed");
                    });

GameCommand resolutionSites("resolution-sites", 0,
                            [](const GameArgs&)
                            {
                                // Subtracting the load address of the executable gives offsets
                                // that stay the same wherever it is loaded: a site at 0x140012340
                                // with base 0x140000000 prints as 12340.
                                const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
                                auto offset = [base](const void* site) {
                                    return static_cast<unsigned long long>(
                                        reinterpret_cast<std::uintptr_t>(site) - base);
                                };
                                Report("site current-resolution", "%llx", offset(current_resolution_site));
                                Report("site resolution-string", "%llx", offset(resolution_string_site));
                                Report("site resolution-window", "%llx", offset(resolution_window_site));
                                Report("site resolution-internal", "%llx", offset(resolution_internal_site));
                            });

// GAME_DESKTOP_QUERY=fail: a session without a display mode to report. EnumDisplaySettingsA is made to
// return FALSE before the plugin loads, for the plugin and the game alike.
struct DesktopQueryFailure
{
    DesktopQueryFailure()
    {
        char value[8] = {};
        // The call returns 0 when the variable is unset, so the function is left untouched unless
        // the value is exactly "fail".
        if (!GetEnvironmentVariableA("GAME_DESKTOP_QUERY", value, sizeof(value)) ||
            std::strcmp(value, "fail"))
            return;
        // The library handle is never released, which keeps user32 loaded and the patched bytes in
        // place for the life of the process.
        auto* query = reinterpret_cast<std::uint8_t*>(
            reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("user32.dll"), "EnumDisplaySettingsA")));
        const std::uint8_t returnFalse[] = {0x31, 0xC0, 0xC3}; // xor eax, eax; ret
        DWORD old = 0;
        // Code pages are normally not writable, so write access is opened for the copy and the
        // former protection is put back afterwards.
        VirtualProtect(query, sizeof(returnFalse), PAGE_EXECUTE_READWRITE, &old);
        std::memcpy(query, returnFalse, sizeof(returnFalse));
        VirtualProtect(query, sizeof(returnFalse), old, &old);
        // Makes sure the processor does not run stale instructions fetched before the copy.
        FlushInstructionCache(GetCurrentProcess(), query, sizeof(returnFalse));
    }
} desktopQueryFailure;
} // namespace
