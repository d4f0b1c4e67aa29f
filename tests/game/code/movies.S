// The movie player of the stand-in game, as the movies fix looks for it:
//   89 ?? ?? ?? ?? ?? 8B ?? 48 69 ?? ?? ?? ?? ?? 80 ?? ?? ?? ?? ?? ?? 00 75 ??
// The fix hooks the store at match + 0 and may replace the value in rax before it.
        .intel_syntax noprefix
        .text

// std::uint64_t GameMovies(std::uint8_t* player, std::uint64_t value)
// Stores the low 32 bits of `value` (held in rax) at player + 0x100, checks the flag of movie slot 0 and
// returns rax as the code after the store saw it. Slot flags: player + 0x180 + 0x130 * slot; the player
// record must be at least 0x190 bytes.
        .globl GameMovies
GameMovies:
        push rsi
        mov rax, rdx
        xor esi, esi                            // slot 0
        .globl GameMoviesMatch
GameMoviesMatch:
        mov dword ptr [rcx + 0x100], eax        // 89 81 disp32   match + 0: hook point
        {load} mov edx, esi                     // 8B D6
        imul rdx, rdx, 0x130                    // 48 69 D2 imm32
        cmp byte ptr [rcx + rdx + 0x180], 0     // 80 BC 11 disp32 00
        jne 1f                                  // 75 rel8
        mov dword ptr [rcx + 0x104], 1          // the slot is idle: mark the player as presenting
1:
        pop rsi
        ret
