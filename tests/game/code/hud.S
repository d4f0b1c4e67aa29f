// HUD code of the stand-in game, as the HUD fix looks for it: the realtime and resolution-change code
// that hands HUD background objects their packed size (width in bits 0-15, height in bits 16-31), the
// HUD area code, and the two mouse mappings.
//
// The HUD object record: +0 virtual table, +0xB0 name (const char*), +0xF0 int16 width, +0xF2 int16 height,
// +0x168 float scale.
        .intel_syntax noprefix
        .text

// void GameHudRealtime(const void* drawRecord, std::uint8_t* layout)
// Packs the size of the object at drawRecord + 8 into eax and stores it at layout + 0x10 (the hook point),
// then calls the object's virtual slot 0x100 / 8 = 32 with the object.
//   89 ?? ?? 49 8B ?? ?? 48 8B ?? FF 90 ?? ?? ?? ?? 8B ?? 33 ??
        .globl GameHudRealtime
GameHudRealtime:
        push rbx
        push r13
        sub rsp, 0x28
        mov r13, rcx
        mov rbx, rdx
        mov rcx, [r13 + 8]
        movzx eax, word ptr [rcx + 0xF2]
        shl eax, 16
        movzx edx, word ptr [rcx + 0xF0]
        or eax, edx
        .globl GameHudRealtimeMatch
GameHudRealtimeMatch:
        mov dword ptr [rbx + 0x10], eax         // 89 43 10       match + 0: hook point, rax = packed size
        mov rcx, [r13 + 8]                      // 49 8B 4D 08
        mov rax, [rcx]                          // 48 8B 01
        call qword ptr [rax + 0x100]            // FF 90 disp32
        mov eax, dword ptr [rbx]                // 8B 03
        xor eax, dword ptr [rbx + 4]            // 33 43 04
        add rsp, 0x28
        pop r13
        pop rbx
        ret

// std::uint64_t GameHudResChange(std::uint8_t* object)
// The resolution-change code with the object in rdx and the game's own packed size (the object's current
// size) in r10. Writes r10 into the object's size fields and returns it.
//   4C 8B ?? 45 84 ?? 0F 85 ?? ?? ?? ?? 80 ?? ?? ?? 00 41 ?? 01 00 00 00
        .globl GameHudResChange
GameHudResChange:
        sub rsp, 0x28
        mov rdx, rcx
        movzx eax, word ptr [rdx + 0xF2]
        shl eax, 16
        movzx r10d, word ptr [rdx + 0xF0]
        or r10d, eax
        xor r8d, r8d                            // the object is not being destroyed
        mov byte ptr [rsp + 0x20], 1            // its size is to be applied
        .globl GameHudResChangeMatch
GameHudResChangeMatch:
        mov r11, [rdx]                          // 4C 8B 1A       match + 0: hook point, r10 = packed size
        test r8b, r8b                           // 45 84 C0
        {disp32} jne 2f                         // 0F 85 rel32
        cmp byte ptr [rsp + 0x20], 0            // 80 7C 24 20 00
        mov r9d, 1                              // 41 B9 01 00 00 00
        je 2f
        mov dword ptr [rdx + 0xF0], r10d        // width and height at once
2:
        mov rax, r10
        add rsp, 0x28
        ret

// float GameHudSize(float* area, float width, float height)
// The HUD area code: width in xmm1 and height in xmm2; stores them at area[4] and area[5] (the height at
// the hook point) and returns the stored height.
//   F3 0F ?? ?? ?? 48 8B ?? 89 ?? ?? ?? 48 8B ?? ?? ?? 48 85 ?? 74 ?? 48 81 ?? ?? ?? ?? ?? 48 89 ?? ?? ??
        .globl GameHudSize
GameHudSize:
        sub rsp, 0x38
        movss dword ptr [rcx + 0x10], xmm1
        mov qword ptr [rsp + 0x28], 0           // no parent area
        .globl GameHudSizeMatch
GameHudSizeMatch:
        movss dword ptr [rcx + 0x14], xmm2      // F3 0F 11 51 14 match + 0: hook point
        {load} mov rax, rcx                     // 48 8B C1
        mov dword ptr [rsp + 0x20], eax         // 89 44 24 20
        mov rdx, qword ptr [rsp + 0x28]         // 48 8B 54 24 28
        test rdx, rdx                           // 48 85 D2
        je 3f                                   // 74 rel8
        add rdx, 0x100                          // 48 81 C2 imm32
        mov qword ptr [rsp + 0x28], rdx         // 48 89 54 24 28
3:
        movss xmm0, dword ptr [rcx + 0x14]
        add rsp, 0x38
        ret

// Both mouse mappings ask this for the height they map onto: the float at rcx + 0x108.
HudMouseHeight:
        movss xmm0, dword ptr [rcx + 0x108]
        ret

// float GameHudMouseInput1(std::uint8_t* mouse, float height)
// Mouse mapping 1: calls HudMouseHeight (the game's height: `height`), stores the xmm0 it then holds at
// mouse + 0x100 and returns it.
//   E8 ?? ?? ?? ?? F3 0F ?? ?? ?? ?? ?? ?? F7 ?? 66 0F ?? ?? 0F ?? ??
        .globl GameHudMouseInput1
GameHudMouseInput1:
        push rbx
        sub rsp, 0x20
        mov rbx, rcx
        movss dword ptr [rbx + 0x108], xmm1
        mov eax, 1
        .globl GameHudMouseInput1Match
GameHudMouseInput1Match:
        call HudMouseHeight                     // E8 rel32       match + 0
        movss dword ptr [rbx + 0x100], xmm0     // F3 0F 11 83 disp32   match + 5: hook point
        neg eax                                 // F7 D8
        movd xmm1, eax                          // 66 0F 6E C8
        movaps xmm2, xmm0                       // 0F 28 D0
        movss xmm0, dword ptr [rbx + 0x100]
        add rsp, 0x20
        pop rbx
        ret

// float GameHudMouseInput2(std::uint8_t* mouse, float height)
// Mouse mapping 2: as mapping 1, storing the xmm0 it then holds at mouse + 8 through r9.
//   E8 ?? ?? ?? ?? 0F 57 ?? 44 0F ?? ?? F3 0F ?? ?? 0F 28 ?? F3 ?? 0F ?? ?? ??
        .globl GameHudMouseInput2
GameHudMouseInput2:
        sub rsp, 0x28
        mov r9, rcx
        movss dword ptr [r9 + 0x108], xmm1
        .globl GameHudMouseInput2Match
GameHudMouseInput2Match:
        call HudMouseHeight                     // E8 rel32       match + 0
        xorps xmm1, xmm1                        // 0F 57 C9       match + 5: hook point
        cmove r8d, eax                          // 44 0F 44 C0
        movss xmm1, xmm0                        // F3 0F 10 C8
        movaps xmm2, xmm0                       // 0F 28 D0
        movss dword ptr [r9 + 8], xmm0          // F3 41 0F 11 41 08
        movss xmm0, dword ptr [r9 + 8]
        add rsp, 0x28
        ret
