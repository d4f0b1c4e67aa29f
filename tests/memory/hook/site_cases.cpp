// The forms of the plugin's 22 hook sites (and three more branch forms), as sites.S builds them.
#include "hook_test_support.hpp"

#include <cstring>
#include <stdexcept>

// Builds a constant table that pairs a labelled address inside an assembly routine with a call to
// that routine, the value the call must return and the number of times control crosses the label.
// Tests take the whole table from SiteCases or one row from SiteCaseNamed and install the hooks
// themselves. A row's expected value must hold with and without a passive hook, so it comes from
// the routine alone. The arguments steer the branch that the row's name mentions; changing one can
// change the path as well as the number.
extern "C"
{
    // The flag picks the branch: with 0x780 in the low half, flag 1 takes the jne and returns
    // 0x781 there, flag 0 falls through and returns 0x782. The high half, 0x438, comes back
    // unchanged both times.
    std::uint64_t site_current_resolution(std::uint64_t packed, std::uint64_t flag);
    std::uint64_t site_resolution_string(std::uint64_t a, std::uint64_t b);
    std::uint64_t site_list_index(std::uint64_t a, std::uint64_t b);
    std::uint64_t site_list_internal(std::uint64_t a, std::uint64_t index);
    float site_fov_1(std::int64_t a);
    float site_fov_2(std::int64_t a);
    std::uint64_t site_hud_realtime(std::uint64_t a);
    std::uint64_t site_hud_res_change(std::uint64_t a, std::uint64_t b);
    // Returns the bit pattern of a float in an integer: 3 gives the bits of 3.5f.
    std::uint32_t site_hud_size(std::int64_t a);
    std::uint32_t site_mouse_1(std::int64_t a);
    std::uint32_t site_mouse_2(std::int64_t a);
    std::uint64_t site_movies(std::uint64_t a, std::uint64_t b);
    // Two results share the return value: for (4, 2) the high 32 bits hold 5 and the low 32 bits
    // the pattern of 0.5f, so an error in either half fails the comparison.
    std::uint64_t site_background_mesh(std::int64_t a, std::int64_t b);
    std::uint64_t site_terrain(std::int64_t a, std::int64_t b);
    std::uint64_t site_character(std::int64_t a);
    std::uint32_t site_model_far(std::int64_t a, std::uint64_t b);
    // The displaced je goes by a and the next one by b: (0, 1) returns 10, (1, 0) returns 20, and
    // (1, 1) falls through both to 30.
    std::uint64_t site_model_near(std::uint64_t a, std::uint64_t b);
    // When a is 0, an earlier je skips the hook point, so the result is 3 with no pass counted.
    // Otherwise b decides: 0x5A returns 1, 0x11 returns 2.
    std::uint64_t site_parts(std::uint64_t a, std::uint64_t b);
    // The limit compared against lies between the two inputs used: 50 takes the jbe and returns 1,
    // 150 falls through and returns 2.
    std::uint64_t site_hlod(std::int64_t a);
    std::uint64_t site_frameskip(const std::uint32_t* record);
    std::uint64_t site_dynamic_fps(std::uint32_t* record, std::uint64_t value);
    std::uint64_t site_menu_input(const std::uint64_t* record, std::int64_t b);
    std::uint64_t site_rip_compare(std::uint64_t a);
    std::uint64_t site_jmp_short();
    // The branch goes back to the hook point itself, so the callback runs once per round: a count
    // of 5 gives 5 passes and returns 10.
    std::uint64_t site_loop(std::uint64_t count);

    // Declared as arrays, so that a name used as a pointer is the address of the labelled code
    // byte. Declared as pointers, they would yield the code bytes there, read as an address.
    extern std::uint8_t site_current_resolution_hook[], site_resolution_string_hook[], site_list_index_hook[],
        site_list_internal_hook[], site_fov_1_hook[], site_fov_2_hook[], site_hud_realtime_hook[],
        site_hud_res_change_hook[], site_hud_size_hook[], site_mouse_1_hook[], site_mouse_2_hook[],
        site_movies_hook[], site_background_mesh_hook[], site_terrain_hook[], site_character_hook[],
        site_model_far_hook[], site_model_near_hook[], site_parts_hook[], site_hlod_hook[],
        site_frameskip_hook[], site_dynamic_fps_hook[], site_menu_input_hook[], site_rip_compare_hook[],
        site_jmp_short_hook[], site_loop_hook[];
}

namespace
{
const std::uint32_t kFrameskipOn[4] = {0, 0, 4, 0};  // bit 2 of the dword at +8 set
const std::uint32_t kFrameskipOff[4] = {0, 0, 0, 0}; // ...clear
// One zeroed record per thread, since the routine writes into it; that is why its row can say it
// touches no shared data. It has 65 dwords, the last one at offset 0x100, beyond what an 8-bit
// displacement reaches.
thread_local std::uint32_t dynamicFpsRecord[0x104 / 4];
// The 1000 sits at byte offset 8. The row expects it added as an integer to the bit pattern of
// 2.0f, not to the number 2.
const std::uint64_t kMenuRecord[2] = {0, 1000};

// Widens a float's bit pattern to the 64 bits in which results are compared: 7.0f becomes
// 0x40E00000. The comparison is thus exact, with no rounding tolerance.
std::uint64_t FloatBits(float value)
{
    return Bits(value);
}

// name, hook point, run, expected result, hook passes per run, touches shared data
const SiteCase kCases[] = {
    {"current resolution, jne rel8 taken", site_current_resolution_hook,
     [] { return site_current_resolution(0x0000043800000780, 1); }, 0x0000043800000781, 1, true},
    {"current resolution, jne rel8 not taken", site_current_resolution_hook,
     [] { return site_current_resolution(0x0000043800000780, 0); }, 0x0000043800000782, 1, true},
    {"resolution string: lea with SIB", site_resolution_string_hook,
     [] { return site_resolution_string(40, 2); }, 42, 1, false},
    {"resolution list index: 8B moves", site_list_index_hook, [] { return site_list_index(10, 3); }, 43, 1,
     false},
    {"resolution list internal: after an indexed load", site_list_internal_hook,
     [] { return site_list_internal(5, 2); }, 305, 1, false},
    {"cutscene FOV 1: movaps before add rsp and ret", site_fov_1_hook,
     [] { return FloatBits(site_fov_1(7)); }, Bits(7.0f), 1, false},
    {"cutscene FOV 2: rip-relative mulss", site_fov_2_hook, [] { return FloatBits(site_fov_2(7)); },
     Bits(14.0f), 1, false},
    {"HUD realtime: store, load through r13", site_hud_realtime_hook, [] { return site_hud_realtime(37); },
     42, 1, true},
    {"HUD resolution change, jne rel32 taken", site_hud_res_change_hook,
     [] { return site_hud_res_change(1, 7); }, 107, 1, false},
    {"HUD resolution change, jne rel32 not taken", site_hud_res_change_hook,
     [] { return site_hud_res_change(0x100, 7); }, 207, 1, false},
    {"HUD size: movss with disp8", site_hud_size_hook, [] { return std::uint64_t{site_hud_size(3)}; },
     Bits(3.5f), 1, false},
    {"mouse input 1: after a call, rip-relative mulss", site_mouse_1_hook,
     [] { return std::uint64_t{site_mouse_1(21)}; }, Bits(42.0f), 1, false},
    {"mouse input 2: after a call, xorps and movaps xmm8", site_mouse_2_hook,
     [] { return std::uint64_t{site_mouse_2(41)}; }, Bits(42.0f), 1, false},
    {"movies: rip-relative 32-bit store", site_movies_hook, [] { return site_movies(42, 3); }, 3042, 1, true},
    {"background mesh: divss and lea", site_background_mesh_hook, [] { return site_background_mesh(4, 2); },
     (std::uint64_t{5} << 32) | Bits(0.5f), 1, false},
    {"terrain: nine-byte movss with disp32", site_terrain_hook, [] { return site_terrain(9, 3); },
     (std::uint64_t{9} << 32) | Bits(3.0f), 1, false},
    {"character: compare with -1, SIB and disp32, equal", site_character_hook,
     [] { return site_character(-1); }, 1, 1, false},
    {"character: compare with -1, SIB and disp32, not equal", site_character_hook,
     [] { return site_character(5); }, 0, 1, false},
    {"model far: rip-relative mulss after movaps", site_model_far_hook,
     [] { return std::uint64_t{site_model_far(21, 1)}; }, Bits(43.0f), 1, false},
    {"model near: je rel8 displaced, taken", site_model_near_hook, [] { return site_model_near(0, 1); }, 10,
     1, false},
    {"model near: je rel8 displaced, next je taken", site_model_near_hook,
     [] { return site_model_near(1, 0); }, 20, 1, false},
    {"model near: je rel8 displaced, not taken", site_model_near_hook, [] { return site_model_near(1, 1); },
     30, 1, false},
    {"parts: rip-relative byte compare, equal", site_parts_hook, [] { return site_parts(1, 0x5A); }, 1, 1,
     false},
    {"parts: rip-relative byte compare, not equal", site_parts_hook, [] { return site_parts(1, 0x11); }, 2, 1,
     false},
    {"parts: je rel8 before the hook point jumps over it", site_parts_hook,
     [] { return site_parts(0, 0x5A); }, 3, 0, false},
    {"HLOD: comiss with memory, jbe rel8 taken", site_hlod_hook, [] { return site_hlod(50); }, 1, 1, false},
    {"HLOD: comiss with memory, jbe rel8 not taken", site_hlod_hook, [] { return site_hlod(150); }, 2, 1,
     false},
    {"frameskip: jne rel32 at the hook point, taken", site_frameskip_hook,
     [] { return site_frameskip(kFrameskipOn); }, 1, 1, false},
    {"frameskip: jne rel32 at the hook point, not taken", site_frameskip_hook,
     [] { return site_frameskip(kFrameskipOff); }, 2, 1, false},
    {"dynamic FPS target: 89 store with disp32", site_dynamic_fps_hook,
     [] { return site_dynamic_fps(dynamicFpsRecord, 60); }, 60, 1, false},
    {"menu input: 48 8B load and movaps", site_menu_input_hook,
     [] { return site_menu_input(kMenuRecord, 2); }, 1000 + Bits(2.0f), 1, false},
    {"dynamic FPS setting form: rip-relative compare with r8d", site_rip_compare_hook,
     [] { return site_rip_compare(1234); }, 1, 1, false},
    {"dynamic FPS setting form, not equal", site_rip_compare_hook, [] { return site_rip_compare(1); }, 0, 1,
     false},
    {"jmp rel8 over a displaced byte", site_jmp_short_hook, [] { return site_jmp_short(); }, 7, 1, false},
    {"loop back to the hook point", site_loop_hook, [] { return site_loop(5); }, 10, 5, false},
};
} // namespace

// The span views a constant table with static storage, so callers may keep it, and references to
// its rows, without copying.
std::span<const SiteCase> SiteCases()
{
    return kCases;
}

// The name must match a row's text exactly and must not be null, because strcmp reads it. Renaming
// a row therefore breaks callers at run time, not at compile time.
const SiteCase& SiteCaseNamed(const char* name)
{
    for (const SiteCase& c : kCases)
        if (std::strcmp(c.name, name) == 0) return c;
    // The requested name becomes the exception's message, so a misspelt one can be read from the
    // failure.
    throw std::invalid_argument(name);
}
