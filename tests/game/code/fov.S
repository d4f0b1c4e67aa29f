// Cutscene camera code of the stand-in game: the end of one routine and the start of the next, as the
// cutscene field-of-view fix looks for them:
//   0F 28 ?? 48 83 ?? ?? C3 48 83 ?? ?? F3 0F ?? ?? ?? ?? ?? ?? E8 ?? ?? ?? ??
// Both routines carry the field-of-view value in xmm4; the fix hooks the movaps (match + 0) and the
// store 63 bytes into the match.
        .intel_syntax noprefix
        .text

// void GameCutsceneFov(const float lanes[4], float seen[8])
// Runs both camera routines with xmm4 = lanes; seen[0..3] gets xmm0 as the first routine's movaps copied
// it from xmm4, seen[4..7] gets xmm4 as the second routine stored it.
        .globl GameCutsceneFov
GameCutsceneFov:
        push rbx
        push rsi
        sub rsp, 0x28
        mov rsi, rcx
        mov rbx, rdx
        movups xmm4, [rsi]
        call CutsceneCameraEnd
        movups [rbx], xmm0
        movups xmm4, [rsi]
        add rbx, 16
        call CutsceneCameraStart
        add rsp, 0x28
        pop rsi
        pop rbx
        ret

// Returns the camera's packed field-of-view lanes in xmm0.
CutsceneCameraEnd:
        sub rsp, 0x28
        .globl GameCutsceneFovMatch
GameCutsceneFovMatch:
        movaps xmm0, xmm4                       // 0F 28 C4       match + 0: first hook point
        add rsp, 0x28                           // 48 83 C4 28
        ret                                     // C3
// Loads the base field of view, asks the lens for its state, then stores the lanes of xmm4 at [rbx].
CutsceneCameraStart:
        sub rsp, 0x28                           // 48 83 EC 28    match + 8
        movss xmm0, dword ptr [rip + CutsceneBaseFov] // F3 0F 10 05 rel32
        call CutsceneLens                       // E8 rel32       match + 20
        // Filler up to the second hook point, 63 bytes into the match.
        .skip 63 - (. - GameCutsceneFovMatch), 0x90
        .globl GameCutsceneFov2
GameCutsceneFov2:
        movups [rbx], xmm4                      // 0F 11 23       match + 63: second hook point
        add rsp, 0x28
        ret

CutsceneLens:
        xorps xmm1, xmm1
        ret

        .section .rdata,"dr"
        .p2align 2
CutsceneBaseFov:
        .float 0.75
