// The stand-in game's choice of its first start-up stage, as the intro skip looks for it:
//   41 ?? ?? ?? 04 00 00 00 EB ?? 41 ?? ?? ?? 03 00 00 00 EB ?? 8A ?? ?? 41 88 ?? ??
// Stage 4 plays the logo movies, stage 3 goes straight on. The fix turns the constant 4 (match + 4) into
// 7 and the flag value 1 (match + 31, past the matched bytes) into 3. The image holds the routine once;
// `--intro-copy` copies it into the room after it before the plugin loads (intro_skip.cpp), so that a run
// can show that only the first (lowest) of two matches changes.
        .intel_syntax noprefix
        .text

// void GameIntroStage(std::uint8_t* state)
// state + 0x00: nonzero while the logos have not been shown; writes the stage (dword) at + 0x10, the
// flag (byte) at + 0x14, and copies the byte at + 0x18 to + 0x20. Its only branches are short ones
// within it, so a copy of its bytes runs the same anywhere.
        .globl GameIntroStage
GameIntroStage:
        mov r8, rcx
        cmp byte ptr [rcx], 0
        je 1f
        .globl GameIntroStageMatch
GameIntroStageMatch:
        mov dword ptr [r8 + 0x10], 4            // 41 C7 40 10 04 00 00 00   match + 0
        jmp 2f                                  // EB 0A
1:      mov dword ptr [r8 + 0x10], 3            // 41 C7 40 10 03 00 00 00   match + 10
        jmp 2f                                  // EB 00
2:      mov al, byte ptr [rcx + 0x18]           // 8A 41 18                  match + 20
        mov byte ptr [r8 + 0x20], al            // 41 88 40 20               match + 23
        mov byte ptr [r8 + 0x14], 1             // 41 C6 40 14 01            match + 27, the 1 at + 31
        ret
        .globl GameIntroStageEnd
GameIntroStageEnd:

// Room for the copy, int3 until --intro-copy fills it: no pattern matches here in the executable's file
// or in a run without the copy.
        .p2align 6
        .globl GameIntroCopyRoom
GameIntroCopyRoom:
        .fill 64, 1, 0xCC
        .globl GameIntroCopyRoomEnd
GameIntroCopyRoomEnd:
