#include "memory/pattern.hpp"

#include "memory/hook/code_write.hpp"
#include "memory/scan.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace
{
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An unsigned hex number at `cursor` after any white space; 0 and the cursor unmoved when there is no digit.
// A value too large for 32 bits stays at INT_MAX: like any value above FF, it matches no byte.
PatternByte ReadHex(const char*& cursor)
{
    const char* at = cursor;
    while (IsSpace(*at))
        ++at;
    if (HexDigit(*at) < 0) return 0;
    long long value = 0;
    for (; HexDigit(*at) >= 0; ++at)
        value = std::min<long long>(value * 16 + HexDigit(*at), INT_MAX);
    cursor = at;
    return static_cast<PatternByte>(value);
}

// Size of the image from its PE headers, or 0 when the headers cannot be read.
std::size_t ImageSize(const std::uint8_t* base)
{
    constexpr std::size_t kLfanewAt = 0x3C, kSizeOfImageAt = 0x50;
    auto readable = [](const std::uint8_t* at, std::size_t size)
    {
        const ReadableRun run = NextReadableRun(at, at + size);
        return run.first == at && run.last == at + size;
    };
    if (!readable(base, kLfanewAt + 4)) return 0;
    std::int32_t lfanew = 0;
    std::memcpy(&lfanew, base + kLfanewAt, sizeof(lfanew));
    const std::uint8_t* field = base + lfanew + kSizeOfImageAt;
    if (!readable(field, 4)) return 0;
    std::uint32_t size = 0;
    std::memcpy(&size, field, sizeof(size));
    return size;
}

constexpr std::uintptr_t kPageSize = 0x1000;

DWORD ProtectionOfPage(const void* address)
{
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(address, &region, sizeof(region));
    return region.Protect;
}

template <typename T> void StoreProtected(void* address, T value)
{
    // VirtualProtect reports the old protection of the first page only, so a store across a page
    // boundary remembers the second page's own.
    auto* const last = static_cast<std::uint8_t*>(address) + sizeof(T) - 1;
    const bool straddles = reinterpret_cast<std::uintptr_t>(address) / kPageSize !=
                           reinterpret_cast<std::uintptr_t>(last) / kPageSize;
    const DWORD lastPrevious = straddles ? ProtectionOfPage(last) : 0;
    DWORD previous = 0;
    if (!VirtualProtect(address, sizeof(T), PAGE_EXECUTE_READWRITE, &previous))
    {
        spdlog::error("WriteProtected: Could not change the protection at 0x{:x}.",
                      reinterpret_cast<std::uintptr_t>(address));
        return;
    }
    // Game threads may be running these bytes: no processor may fetch half of the change.
    if (!StoreCode(address, &value, sizeof(T)))
        spdlog::error("WriteProtected: Could not hold the game's threads still to write at 0x{:x}.",
                      reinterpret_cast<std::uintptr_t>(address));
    DWORD ignored = 0;
    VirtualProtect(address, 1, previous, &ignored);
    if (straddles) VirtualProtect(last, 1, lastPrevious, &ignored);
}
} // namespace

std::vector<PatternByte> ParsePattern(const char* pattern)
{
    std::vector<PatternByte> tokens;
    const char* const end = pattern + std::strlen(pattern);
    for (const char* cursor = pattern; cursor < end; ++cursor) // the step over the separator
    {
        if (*cursor == '?')
        {
            if (*++cursor == '?') ++cursor;
            tokens.push_back(-1);
        }
        else
            tokens.push_back(ReadHex(cursor));
    }
    return tokens;
}

std::uint8_t* FindPattern(HMODULE module, const char* pattern)
{
    const std::vector<PatternByte> tokens = ParsePattern(pattern);
    auto* base = reinterpret_cast<std::uint8_t*>(module);
    const std::size_t size = ImageSize(base);
    if (tokens.size() > size) return nullptr;
    if (tokens.empty()) return base;
    // Readable stretches in ascending order: the first one with a match holds the lowest match. A match
    // never spans a page that cannot be read.
    const std::uint8_t* end = base + size;
    for (ReadableRun run = NextReadableRun(base, end); run.first != end; run = NextReadableRun(run.last, end))
        if (const std::uint8_t* hit =
                SearchRange(run.first, static_cast<std::size_t>(run.last - run.first), tokens))
            return const_cast<std::uint8_t*>(hit);
    return nullptr;
}

std::uint8_t* ResolveRelative(const std::uint8_t* field)
{
    if (!field) return nullptr;
    std::int32_t displacement = 0;
    std::memcpy(&displacement, field, sizeof(displacement));
    return const_cast<std::uint8_t*>(field) + 4 + displacement;
}

void WriteProtected(void* address, std::uint8_t value)
{
    StoreProtected(address, value);
}
void WriteProtected(void* address, std::uint16_t value)
{
    StoreProtected(address, value);
}
void WriteProtected(void* address, std::uint32_t value)
{
    StoreProtected(address, value);
}
