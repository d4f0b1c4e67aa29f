// Commands that look at the game process itself rather than at a fix.
#include "game.hpp"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
std::uint32_t OwnTimestamp()
{
    const auto* image = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    std::int32_t peOffset = 0;
    std::uint32_t timestamp = 0;
    std::memcpy(&peOffset, image + 0x3C, 4);
    std::memcpy(&timestamp, image + peOffset + 8, 4);
    return timestamp;
}

GameCommand timestamp("timestamp", 0, [](const GameArgs&) { Report("timestamp", "%u", OwnTimestamp()); });
GameCommand base("base", 0,
                 [](const GameArgs&) {
                     Report("base", "0x%llx",
                            reinterpret_cast<unsigned long long>(GetModuleHandleW(nullptr)));
                 });
// The game's executable sections, page by page: those whose protection is no longer the one their section
// asks for (a plugin that changed a page to write code must give it back).
// "<count> [<offset>:<protection>]..."
void ReportChangedCodePages()
{
    const auto* image = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
        image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    std::string changed;
    int count = 0;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section)
    {
        const DWORD flags = section->Characteristics;
        if (!(flags & IMAGE_SCN_MEM_EXECUTE)) continue;
        const DWORD wanted = (flags & IMAGE_SCN_MEM_WRITE) ? PAGE_EXECUTE_WRITECOPY : PAGE_EXECUTE_READ;
        for (DWORD at = 0; at < section->Misc.VirtualSize; at += 0x1000)
        {
            MEMORY_BASIC_INFORMATION region{};
            VirtualQuery(image + section->VirtualAddress + at, &region, sizeof(region));
            if (region.Protect == wanted) continue;
            ++count;
            char entry[48];
            std::snprintf(entry, sizeof(entry), " %lx:0x%lx", section->VirtualAddress + at, region.Protect);
            changed += entry;
        }
    }
    Report("changed code pages", "%d%s", count, changed.c_str());
}

GameCommand codePages("code-pages", 0, [](const GameArgs&) { ReportChangedCodePages(); });
GameCommand pid("pid", 0, [](const GameArgs&) { Report("pid", "%lu", GetCurrentProcessId()); });
GameCommand sleep("sleep", 1, [](const GameArgs& a) { Sleep(static_cast<DWORD>(ArgInt(a[0]))); });
} // namespace
