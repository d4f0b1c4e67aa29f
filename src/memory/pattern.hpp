#pragma once
// Finding code in the game by byte patterns, and changing a few bytes of it.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using PatternByte = std::int32_t; // 0..255 must match, -1 matches any byte

// "48 8B ?? 05" -> {0x48, 0x8B, -1, 0x05}. "?" or "??" is a wildcard; hex digits of either case.
std::vector<PatternByte> ParsePattern(const char* pattern);

// Lowest address in the module image at which the pattern matches, or null.
std::uint8_t* FindPattern(HMODULE module, const char* pattern);

// Target of the signed 32-bit displacement at `field` (rip-relative operand or branch whose displacement
// ends its instruction): field + 4 + displacement. Null for null.
std::uint8_t* ResolveRelative(const std::uint8_t* field);

// One store of 1, 2 or 4 bytes under a temporary execute-read-write protection.
void WriteProtected(void* address, std::uint8_t value);
void WriteProtected(void* address, std::uint16_t value);
void WriteProtected(void* address, std::uint32_t value);
