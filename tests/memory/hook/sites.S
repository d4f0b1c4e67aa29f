# One small function per hook site of the plugin, with the instructions that the game has at and around
# the hook point (the labels ending in _hook), so that hooking them displaces the same forms. Each takes
# its arguments in rcx and rdx and returns a value that depends on every displaced instruction.
    .intel_syntax noprefix

    .data
    .balign 16
site_record:      .quad 0, 0
site_table:       .quad 100, 200, 300, 400
site_scratch:     .quad 0, 0
site_hud_object:  .quad 0, 0, site_virtual           # a vtable-less object: its method at +0x10
site_hud_record:  .quad 0, site_hud_object           # the record r13 points at: the object at +8
site_floats:      .float 0.0, 0.0, 0.5, 0.0
site_two:         .float 2.0
site_one:         .float 1.0
    .globl site_value
site_value:       .long 0
site_byte:        .byte 0x5A
    .balign 16
site_hlod_record: .fill 0x78, 1, 0
                  .float 100.0                        # the HLOD distance at +0x78
    .globl site_rip_dword
site_rip_dword:   .long 1234

    .text

site_virtual:                    # the HUD object's method: returns 5
    mov eax, 5
    ret

site_int_to_float:               # float(rcx) in xmm0, as the call before the mouse hook points returns it
    cvtsi2ss xmm0, rcx
    ret

# Current resolution: 64-bit store (48 89 /r disp8), then jne rel8. Returns a + 1 if b != 0, else a + 2.
    .globl site_current_resolution, site_current_resolution_hook
site_current_resolution:
    lea rax, [rip + site_record]
    test edx, edx
site_current_resolution_hook:
    mov [rax + 8], rcx
    jne 1f
    mov rax, [rax + 8]
    add rax, 2
    ret
1:  mov rax, [rax + 8]
    add rax, 1
    ret

# Resolution string: five-byte lea with SIB and disp8, then a store through rsp. Returns a + b.
    .globl site_resolution_string, site_resolution_string_hook
site_resolution_string:
    sub rsp, 0x38
    mov [rsp + 0x20], rcx
site_resolution_string_hook:
    lea rcx, [rsp + 0x20]
    mov [rsp + 0x28], rcx
    mov rax, [rcx]
    add rax, rdx
    add rsp, 0x38
    ret

# Resolution list index: 48 8B then a REX.B move into r10. Returns a * 4 + b.
    .globl site_list_index, site_list_index_hook
site_list_index:
site_list_index_hook:
    {load} mov rax, rcx
    mov r10, rax
    shl r10, 2
    lea rax, [r10 + rdx]
    ret

# Resolution list internal: the first byte after an eight-byte indexed load (48 8B with SIB and disp32).
# Returns site_table[b] + a.
    .globl site_list_internal, site_list_internal_hook
site_list_internal:
    lea rax, [rip + site_table]
    {disp32} mov rax, [rax + rdx * 8 + 0]
site_list_internal_hook:
    add rax, rcx
    mov r9, rax
    mov rax, r9
    ret

# Cutscene FOV 1: movaps, then add rsp, imm8 and ret. Returns float(a) in xmm0, taken from xmm4.
    .globl site_fov_1, site_fov_1_hook
site_fov_1:
    sub rsp, 0x28
    cvtsi2ss xmm4, rcx
site_fov_1_hook:
    movaps xmm0, xmm4
    add rsp, 0x28
    ret

# Cutscene FOV 2: an F3 0F instruction with a rip-relative operand. Returns float(a) * 2 in xmm0.
    .globl site_fov_2, site_fov_2_hook
site_fov_2:
    cvtsi2ss xmm4, rcx
site_fov_2_hook:
    mulss xmm4, [rip + site_two]
    movaps xmm0, xmm4
    ret

# HUD objects, realtime: three-byte 32-bit store (89), a load through r13 (49 8B), then a virtual call
# through [rax + disp32] (FF 90). Returns (uint32)a + 5.
    .globl site_hud_realtime, site_hud_realtime_hook
site_hud_realtime:
    push r13
    sub rsp, 0x20
    lea r13, [rip + site_hud_record]
    lea rax, [rip + site_scratch]
site_hud_realtime_hook:
    mov [rax + 8], ecx
    mov rax, [r13 + 8]
    {load} mov rcx, rax
    {disp32} call [rax + 0x10]
    mov eax, eax
    add rax, [rip + site_scratch + 8]
    add rsp, 0x20
    pop r13
    ret

# HUD objects, resolution change: 4C 8B, a byte test on r8b (45 84), then jne rel32.
# Returns b + 100 if the low byte of a is non-zero, else b + 200.
    .globl site_hud_res_change, site_hud_res_change_hook
site_hud_res_change:
    mov r8, rcx
site_hud_res_change_hook:
    {load} mov r10, rdx
    test r8b, r8b
    {disp32} jne 1f
    lea rax, [r10 + 200]
    ret
1:  lea rax, [r10 + 100]
    ret

# HUD size: five-byte F3 0F load (movss with disp8). Returns the bits of float(a) + 0.5.
    .globl site_hud_size, site_hud_size_hook
site_hud_size:
    lea rax, [rip + site_floats]
    cvtsi2ss xmm1, rcx
site_hud_size_hook:
    movss xmm2, [rax + 8]
    {load} mov rcx, rax
    addss xmm2, xmm1
    movd eax, xmm2
    ret

# Mouse input 1: right after a call, an eight-byte F3 0F instruction with a rip-relative operand.
# Returns the bits of float(a) * 2.
    .globl site_mouse_1, site_mouse_1_hook
site_mouse_1:
    sub rsp, 0x28
    call site_int_to_float
site_mouse_1_hook:
    mulss xmm0, [rip + site_two]
    add rsp, 0x28
    movd eax, xmm0
    ret

# Mouse input 2: right after a call, xorps (0F 57) and a four-byte 44 0F instruction.
# Returns the bits of float(a) + 1.
    .globl site_mouse_2, site_mouse_2_hook
site_mouse_2:
    sub rsp, 0x38
    movups [rsp + 0x20], xmm8
    call site_int_to_float
site_mouse_2_hook:
    xorps xmm1, xmm1
    movaps xmm8, xmm0
    addss xmm1, [rip + site_one]
    addss xmm8, xmm1
    movd eax, xmm8
    movups xmm8, [rsp + 0x20]
    add rsp, 0x38
    ret

# Movies: six-byte rip-relative 32-bit store (89 05), a 32-bit move, imul with imm32 (48 69).
# Returns (uint32)a + b * 1000.
    .globl site_movies, site_movies_hook
site_movies:
    mov eax, ecx
site_movies_hook:
    mov [rip + site_value], eax
    mov ecx, edx
    imul rcx, rcx, 1000
    mov eax, [rip + site_value]
    add rax, rcx
    ret

# Background mesh quality: four-byte F3 0F (divss between registers), then a 32-bit lea (8D).
# Returns (a + 1) << 32 | bits of float(b) / float(a).
    .globl site_background_mesh, site_background_mesh_hook
site_background_mesh:
    cvtsi2ss xmm0, rcx
    cvtsi2ss xmm1, rdx
site_background_mesh_hook:
    divss xmm1, xmm0
    lea eax, [rcx + 1]
    shl rax, 32
    movd ecx, xmm1
    or rax, rcx
    ret

# Terrain quality: nine-byte F3 0F load (SIB, disp32) and seven-byte 32-bit load (SIB, disp32); the
# callback may skip both by resuming at site_terrain_resume, a rip-relative 32-bit store.
# Returns a << 32 | bits of float(b).
    .globl site_terrain, site_terrain_hook, site_terrain_resume
site_terrain:
    sub rsp, 0x28
    mov [rsp + 0x10], ecx
    cvtsi2ss xmm1, rdx
    movss [rsp + 0x14], xmm1
site_terrain_hook:
    {disp32} movss xmm0, [rsp + 0x14]
    {disp32} mov eax, [rsp + 0x10]
site_terrain_resume:
    mov [rip + site_value], eax
    shl rax, 32
    movd ecx, xmm0
    or rax, rcx
    add rsp, 0x28
    ret

# Character draw distance: eight-byte compare with -1 (83 /7, SIB and disp32). Returns 1 if (int32)a == -1.
    .globl site_character, site_character_hook
site_character:
    sub rsp, 0x28
    mov [rsp + 0x10], ecx
site_character_hook:
    {disp32} cmp dword ptr [rsp + 0x10], -1
    sete al
    movzx eax, al
    add rsp, 0x28
    ret

# Model draw distance, far: after a movaps, an eight-byte rip-relative F3 0F instruction, then a test and
# je. Returns the bits of float(a) * 2, plus 1.0 if b != 0.
    .globl site_model_far, site_model_far_hook
site_model_far:
    sub rsp, 0x28
    movups [rsp + 0x10], xmm6
    cvtsi2ss xmm0, rcx
    movaps xmm6, xmm0
site_model_far_hook:
    mulss xmm6, [rip + site_two]
    test edx, edx
    je 1f
    addss xmm6, [rip + site_one]
1:  movd eax, xmm6
    movups xmm6, [rsp + 0x10]
    add rsp, 0x28
    ret

# Model draw distance, near: a 32-bit test, je rel8 and a 64-bit test on r8 (4D 85), all displaced.
# Returns 10 if a == 0, else 20 if b == 0, else 30.
    .globl site_model_near, site_model_near_hook
site_model_near:
    mov r8, rdx
    movaps xmm1, xmm0
site_model_near_hook:
    test ecx, ecx
    je 1f
    test r8, r8
    je 2f
    mov eax, 30
    ret
1:  mov eax, 10
    ret
2:  mov eax, 20
    ret

# Parts draw distance: after a je rel8 that can jump over it, a six-byte rip-relative compare of a memory
# byte with al (38 05), then jne rel32. Returns 3 if a == 0, else 1 if (uint8)b == 0x5A, else 2.
    .globl site_parts, site_parts_hook
site_parts:
    mov eax, edx
    test ecx, ecx
    je 3f
site_parts_hook:
    cmp [rip + site_byte], al
    {disp32} jne 2f
    mov eax, 1
    ret
2:  mov eax, 2
    ret
3:  mov eax, 3
    ret

# HLOD draw distance: comiss with a memory operand through rbp (0F 2F, four bytes), then jbe rel8.
# Returns 1 if float(a) <= 100, else 2.
    .globl site_hlod, site_hlod_hook
site_hlod:
    push rbp
    lea rbp, [rip + site_hlod_record]
    cvtsi2ss xmm0, rcx
site_hlod_hook:
    comiss xmm0, [rbp + 0x78]
    jbe 1f
    mov eax, 2
    pop rbp
    ret
1:  mov eax, 1
    pop rbp
    ret

# Frameskip: after a seven-byte test of memory with imm32 (F7), the hook point is a jne rel32.
# rcx points at a record; returns 1 if bit 2 of its dword at +8 is set, else 2.
    .globl site_frameskip, site_frameskip_hook
site_frameskip:
    test dword ptr [rcx + 8], 4
site_frameskip_hook:
    {disp32} jne 1f
    mov eax, 2
    ret
1:  mov eax, 1
    ret

# Dynamic FPS target: six-byte 32-bit store with disp32 (89 81), then add rsp, imm8 and ret.
# rcx points at a record; stores b at +0x100 and returns it.
    .globl site_dynamic_fps, site_dynamic_fps_hook
site_dynamic_fps:
    sub rsp, 0x28
    mov eax, edx
site_dynamic_fps_hook:
    mov [rcx + 0x100], eax
    add rsp, 0x28
    mov eax, [rcx + 0x100]
    ret

# Menu input: four-byte 64-bit load (48 8B with disp8), then movaps. rcx points at a record;
# returns its qword at +8 plus the bits of float(b).
    .globl site_menu_input, site_menu_input_hook
site_menu_input:
    cvtsi2ss xmm1, rdx
site_menu_input_hook:
    mov rax, [rcx + 8]
    movaps xmm0, xmm1
    movd edx, xmm0
    add rax, rdx
    ret

# Dynamic FPS setting form: a seven-byte rip-relative compare with r8d (44 39 05). Returns 1 if
# (uint32)a equals site_rip_dword (1234), else 0.
    .globl site_rip_compare, site_rip_compare_hook
site_rip_compare:
    mov r8, rcx
site_rip_compare_hook:
    cmp [rip + site_rip_dword], r8d
    sete al
    movzx eax, al
    ret

# A short jmp over a byte inside the displaced range. Returns 7.
    .globl site_jmp_short, site_jmp_short_hook
site_jmp_short:
site_jmp_short_hook:
    xor eax, eax
    jmp 1f
    int3
1:  add eax, 7
    ret

# loop back to the hook point itself: every round passes the hook. Returns 2 * a for a >= 1.
    .globl site_loop, site_loop_hook
site_loop:
    xor eax, eax
site_loop_hook:
    add eax, 2
    loop site_loop_hook
    ret
