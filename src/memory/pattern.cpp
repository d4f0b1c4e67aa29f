#include "memory/pattern.hpp"

#include "memory/hook/code_write.hpp"
#include "memory/scan.hpp"
#include "memory/scan_snapshot.hpp"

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

template <typename T> void StoreProtected(void* address, T value)
{
    const WritableCode writable(address, sizeof(T));
    if (!writable.Ok())
    {
        spdlog::error("WriteProtected: Could not change the protection at 0x{:x}.",
                      reinterpret_cast<std::uintptr_t>(address));
        return;
    }
    // Game threads may be running these bytes: no processor may fetch half of the change.
    if (!StoreCode(address, &value, sizeof(T)))
        spdlog::error("WriteProtected: Could not hold the game's threads still to write at 0x{:x}.",
                      reinterpret_cast<std::uintptr_t>(address));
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
    // The start-up pass answers for the patterns it scanned, each answer checked against what was written
    // into the image since; every other scan walks the image afresh.
    if (const SnapshotAnswer answer = AnswerFromSnapshot(module, pattern); answer.known) return answer.match;
    return ScanImage(module, ParsePattern(pattern));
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
