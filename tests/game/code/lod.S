# Level-of-detail code of the stand-in game: the seven places where the plugin scales draw distances.
# Each routine takes the address of its record in rcx (layouts in tests/game/lod.cpp), loads the game's
# registers from it, runs the matched instructions and stores what the code after the hook point saw.
# {disp32} and {load} pin the encodings the patterns expect where the assembler would pick shorter ones.
.intel_syntax noprefix
.text

# Background mesh quality. Record: +0 quality (xmm1), +4 distance (xmm0), +8 xmm1 after, +C scaled.
#   F3 0F 59 C1                    mulss xmm0, xmm1            <- lod_background_mesh_code (hook)
#   8D 42 01                       lea eax, [rdx+1]
#   F3 0F 11 84 11 0C 00 00 00     movss [rcx+rdx+0xC], xmm0
#   A9 00 00 00 80                 test eax, 0x80000000
#   75 00                          jne
.globl lod_background_mesh
.globl lod_background_mesh_code
lod_background_mesh:
    movss xmm1, dword ptr [rcx]
    movss xmm0, dword ptr [rcx+4]
    xor edx, edx
lod_background_mesh_code:
    mulss xmm0, xmm1
    lea eax, [rdx+1]
    {disp32} movss dword ptr [rcx+rdx*1+0xC], xmm0
    test eax, 0x80000000
    jne 1f
1:  movss dword ptr [rcx+8], xmm1
    ret

# Terrain quality. Record: +0 the game's quality, +4 the bits of the game's distance, +8 the distance
# stored, +C the quality stored, +10 the 1.0 stored, +18 rax as the code after the stores sees it.
# The two loads (+0, +9) are what the hook passes over; if they ran, the stores would show the record's
# own quality and distance. rax starts all ones so a write of only its low half shows too.
#   F3 0F 10 84 11 00 00 00 00     movss xmm0, [rcx+rdx]       <- lod_terrain_code (hook)
#   8B 84 11 04 00 00 00           mov eax, [rcx+rdx+4]
#   89 81 08 00 00 00              mov [rcx+8], eax            <- +16, where the callback goes on
#   F3 0F 11 81 0C 00 00 00        movss [rcx+0xC], xmm0
#   C7 81 10 00 00 00 00 00 80 3F  mov dword [rcx+0x10], 1.0
.globl lod_terrain
.globl lod_terrain_code
lod_terrain:
    xor edx, edx
    mov rax, -1
    xorps xmm0, xmm0
lod_terrain_code:
    {disp32} movss xmm0, dword ptr [rcx+rdx*1]
    {disp32} mov eax, dword ptr [rcx+rdx*1+4]
    {disp32} mov dword ptr [rcx+8], eax
    {disp32} movss dword ptr [rcx+0xC], xmm0
    {disp32} mov dword ptr [rcx+0x10], 0x3F800000
    mov qword ptr [rcx+0x18], rax
    ret

# Character draw distance. Record: +0 distance (xmm8), +4 state (not -1), +8 object (non-null),
# +10 flags (bit 8 set), +14 xmm8 after.
#   83 BC 11 04 00 00 00 FF        cmp dword [rcx+rdx+4], -1   <- lod_character_code (hook)
#   48 8B 81 08 00 00 00           mov rax, [rcx+8]
#   48 85 C0                       test rax, rax
#   74 ..                          je
#   F7 81 10 00 00 00 00 01 00 00  test dword [rcx+0x10], 0x100
#   0F 85 .. .. .. ..              jne
.globl lod_character
.globl lod_character_code
lod_character:
    sub rsp, 0x18
    movdqu xmmword ptr [rsp], xmm8
    movss xmm8, dword ptr [rcx]
    xor edx, edx
lod_character_code:
    {disp32} cmp dword ptr [rcx+rdx*1+4], -1
    {disp32} mov rax, qword ptr [rcx+8]
    test rax, rax
    je 1f
    {disp32} test dword ptr [rcx+0x10], 0x100
    {disp32} jne 1f
1:  movss dword ptr [rcx+0x14], xmm8
    movdqu xmm8, xmmword ptr [rsp]
    add rsp, 0x18
    ret

# Model draw distance, far. Record: +0 the game's far distance, +4 stored right after the hook point,
# +8 xmm6 after.
#   0F 28 F0                       movaps xmm6, xmm0           <- lod_model_far_code
#   F3 0F 11 B1 04 00 00 00        movss [rcx+4], xmm6         <- +3 (hook)
#   85 C0                          test eax, eax
#   74 ..                          je
#   4D 85 C0                       test r8, r8
#   74 ..                          je
.globl lod_model_far
.globl lod_model_far_code
lod_model_far:
    sub rsp, 0x18
    movdqu xmmword ptr [rsp], xmm6
    movss xmm0, dword ptr [rcx]
    mov eax, 1
    mov r8, rcx
lod_model_far_code:
    movaps xmm6, xmm0
    {disp32} movss dword ptr [rcx+4], xmm6
    test eax, eax
    je 1f
    test r8, r8
    je 1f
1:  movss dword ptr [rcx+8], xmm6
    movdqu xmm6, xmmword ptr [rsp]
    add rsp, 0x18
    ret

# Model draw distance, near. Record: +0 the game's near distance, +4 xmm8 as the called routine sees
# it, +8 xmm8 after.
#   44 0F 28 C0                    movaps xmm8, xmm0           <- lod_model_near_code
#   85 C0                          test eax, eax               <- +4 (hook)
#   74 ..                          je
#   4D 85 C0                       test r8, r8
#   74 ..                          je
#   49 8B C8                       mov rcx, r8
#   E8 .. .. .. ..                 call lod_model_near_draw
.globl lod_model_near
.globl lod_model_near_code
lod_model_near:
    sub rsp, 0x28
    movdqu xmmword ptr [rsp+0x10], xmm8
    movss xmm0, dword ptr [rcx]
    mov eax, 1
    mov r8, rcx
lod_model_near_code:
    movaps xmm8, xmm0
    test eax, eax
    je 1f
    test r8, r8
    je 1f
    {load} mov rcx, r8
    call lod_model_near_draw
1:  movss dword ptr [r8+8], xmm8
    movdqu xmm8, xmmword ptr [rsp+0x10]
    add rsp, 0x28
    ret

lod_model_near_draw:
    movss dword ptr [rcx+4], xmm8
    ret

# Parts draw distance: the game's getter, float lod_parts_distance(record). Record (0x1758 bytes):
# +1750 distance, +1754 flag; the getter returns the record's distance when the flag is 1, else 1500.0.
#   74 ..                          je (no record)              <- lod_parts_code
#   38 88 54 17 00 00              cmp [rax+0x1754], cl        <- +2 (hook)
#   0F 85 .. .. .. ..              jne
#   F3 0F 10 80 50 17 00 00        movss xmm0, [rax+0x1750]
#   48 83 C4 20                    add rsp, 0x20
#   5B                             pop rbx
#   C3                             ret
.globl lod_parts_distance
.globl lod_parts_code
lod_parts_distance:
    push rbx
    sub rsp, 0x20
    mov rax, rcx
    mov ecx, 1
    test rax, rax
lod_parts_code:
    je 2f
    cmp byte ptr [rax+0x1754], cl
    {disp32} jne 2f
    movss xmm0, dword ptr [rax+0x1750]
    add rsp, 0x20
    pop rbx
    ret
2:  mov eax, 0x44BB8000 # 1500.0
    movd xmm0, eax
    add rsp, 0x20
    pop rbx
    ret

# HLOD draw distance. Record: +78 HLOD distance, +7C the object's distance, +80 set to 1 when the
# object is beyond the HLOD distance, +84 count of switches to the HLOD model.
#   0F 2F 45 78                    comiss xmm0, [rbp+0x78]     <- lod_hlod_code (hook)
#   76 ..                          jbe (within the distance)
#   4C 8B C1                       mov r8, rcx
#   48 8D 55 78                    lea rdx, [rbp+0x78]
#   49 8B C8                       mov rcx, r8
#   E8 .. .. .. ..                 call lod_hlod_switch
#   80 0B 01                       or byte [rbx], 1
.globl lod_hlod
.globl lod_hlod_code
lod_hlod:
    push rbp
    push rbx
    sub rsp, 0x28
    mov rbp, rcx
    lea rbx, [rcx+0x80]
    mov byte ptr [rbx], 0
    movss xmm0, dword ptr [rbp+0x7C]
lod_hlod_code:
    comiss xmm0, dword ptr [rbp+0x78]
    jbe 1f
    {load} mov r8, rcx
    lea rdx, [rbp+0x78]
    {load} mov rcx, r8
    call lod_hlod_switch
    or byte ptr [rbx], 1
1:  add rsp, 0x28
    pop rbx
    pop rbp
    ret

lod_hlod_switch:
    inc dword ptr [rcx+0x84]
    ret
