// The game's movie player, changed by the movies fix (code/movies.S).
#include "game.hpp"

#include <windows.h>

#include <cstring>

extern "C"
{
    extern const std::uint8_t GameMoviesMatch[];
    std::uint64_t GameMovies(std::uint8_t* player, std::uint64_t value);
}

namespace
{
GamePattern moviesPattern("movies", GameMoviesMatch, 0);

// movies <rax>: the movie player's store with <rax> in rax; reports rax as the store and the code after it
// saw it, and the 32 bits stored.
GameCommand movies("movies", 1,
                   [](const GameArgs& a)
                   {
                       alignas(16) std::uint8_t player[0x190] = {};
                       const std::uint64_t rax = GameMovies(player, static_cast<std::uint64_t>(ArgInt(a[0])));
                       std::uint32_t stored = 0;
                       std::memcpy(&stored, player + 0x100, sizeof(stored));
                       Report("movies rax", "%llu", static_cast<unsigned long long>(rax));
                       Report("movies stored", "%u", stored);
                   });

// movies-code: module offset of the movie player's code, as the address line should show it.
GameCommand moviesCode("movies-code", 0,
                       [](const GameArgs&)
                       {
                           const auto* base =
                               reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
                           Report("movies code", "%llx",
                                  static_cast<unsigned long long>(GameMoviesMatch - base));
                       });
} // namespace
