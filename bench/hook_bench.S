# Loops whose body the benchmark hooks, and the same loop with a hand-written register save around a call.
    .intel_syntax noprefix
    .text

# void bench_loop(uint64_t count): count rounds of two adds (the eight bytes a hook displaces).
    .globl bench_loop, bench_loop_hook
    .balign 16
bench_loop:
bench_loop_hook:
    add rax, 1
    add rdx, 1
    dec rcx
    jnz bench_loop_hook
    ret

# void bench_manual_loop(uint64_t count, void (*callback)(void* context)): the same rounds, each saving
# what a hook's stub saves (16 xmm registers, rflags, 15 general registers), calling `callback` with the
# saved block and an aligned stack, and loading it all back: the least any such hook can cost.
    .globl bench_manual_loop
    .balign 16
bench_manual_loop:
    push rbx
    push rsi
    push rdi
    push r12
    push r13
    sub rsp, 8
    mov r12, rcx            # rounds left
    mov r13, rdx            # callback
1:
    push rbp
    push rax
    push rbx
    push rcx
    push rdx
    push rsi
    push rdi
    push r8
    push r9
    push r10
    push r11
    push r12
    push r13
    push r14
    push r15
    pushfq
    lea rsp, [rsp - 256]
    mov rbx, rsp
    movups [rbx + 0x00], xmm0
    movups [rbx + 0x10], xmm1
    movups [rbx + 0x20], xmm2
    movups [rbx + 0x30], xmm3
    movups [rbx + 0x40], xmm4
    movups [rbx + 0x50], xmm5
    movups [rbx + 0x60], xmm6
    movups [rbx + 0x70], xmm7
    movups [rbx + 0x80], xmm8
    movups [rbx + 0x90], xmm9
    movups [rbx + 0xA0], xmm10
    movups [rbx + 0xB0], xmm11
    movups [rbx + 0xC0], xmm12
    movups [rbx + 0xD0], xmm13
    movups [rbx + 0xE0], xmm14
    movups [rbx + 0xF0], xmm15
    mov rcx, rbx
    and rsp, -16
    sub rsp, 32
    call r13
    mov rsp, rbx
    movups xmm0, [rbx + 0x00]
    movups xmm1, [rbx + 0x10]
    movups xmm2, [rbx + 0x20]
    movups xmm3, [rbx + 0x30]
    movups xmm4, [rbx + 0x40]
    movups xmm5, [rbx + 0x50]
    movups xmm6, [rbx + 0x60]
    movups xmm7, [rbx + 0x70]
    movups xmm8, [rbx + 0x80]
    movups xmm9, [rbx + 0x90]
    movups xmm10, [rbx + 0xA0]
    movups xmm11, [rbx + 0xB0]
    movups xmm12, [rbx + 0xC0]
    movups xmm13, [rbx + 0xD0]
    movups xmm14, [rbx + 0xE0]
    movups xmm15, [rbx + 0xF0]
    lea rsp, [rsp + 256]
    popfq
    pop r15
    pop r14
    pop r13
    pop r12
    pop r11
    pop r10
    pop r9
    pop r8
    pop rdi
    pop rsi
    pop rdx
    pop rcx
    pop rbx
    pop rax
    pop rbp
    add rax, 1
    add rdx, 1
    dec r12
    jnz 1b
    add rsp, 8
    pop r13
    pop r12
    pop rdi
    pop rsi
    pop rbx
    ret

# void bench_manual_state_loop(uint64_t count, void (*callback)(void*), uint64_t mask, uint64_t form):
# the same rounds, saving what the hook's stub saves besides: the extended state in `mask` into a
# 64-aligned area below the block (its header cleared first, as XRSTOR requires), xmm0-15 copied into the
# block, the state restored after the call and xmm0-15 loaded back. `form`: 0 XSAVE, 1 XSAVEC, 2 XSAVEOPT
# (XRSTOR after each), 3 moves of each component (FXSAVE for x87 and SSE, the ymm upper halves; and with
# AVX-512 in `mask`, all 32 zmm and the 8 opmasks; RDPKRU/WRPKRU when `mask` has the protection keys).
    .globl bench_manual_state_loop
    .balign 16
bench_manual_state_loop:
    push rbx
    push rsi
    push rdi
    push r12
    push r13
    push r14
    push r15
    push rbp
    sub rsp, 8
    mov r12, rcx            # rounds left
    mov r13, rdx            # callback
    mov r14, r8             # mask
    mov r15, r9             # compacted
1:
    push rbp
    push rax
    push rbx
    push rcx
    push rdx
    push rsi
    push rdi
    push r8
    push r9
    push r10
    push r11
    push r12
    push r13
    push r14
    push r15
    pushfq
    lea rsp, [rsp - 256]
    mov rbx, rsp
    lea rsp, [rsp - 4096]
    and rsp, -64
    xor eax, eax
    .irp off, 520, 528, 536, 544, 552, 560, 568
    mov [rsp + \off], rax
    .endr
    mov eax, r14d
    mov rdx, r14
    shr rdx, 32
    cmp r15, 3
    je 5f
    cmp r15, 1
    je 4f
    ja 6f
    xsave64 [rsp]
    jmp 3f
4:  xsavec64 [rsp]
    jmp 3f
6:  xsaveopt64 [rsp]
    jmp 3f
5:  call save_by_moves
3:
    movups [rbx + 0x00], xmm0
    movups [rbx + 0x10], xmm1
    movups [rbx + 0x20], xmm2
    movups [rbx + 0x30], xmm3
    movups [rbx + 0x40], xmm4
    movups [rbx + 0x50], xmm5
    movups [rbx + 0x60], xmm6
    movups [rbx + 0x70], xmm7
    movups [rbx + 0x80], xmm8
    movups [rbx + 0x90], xmm9
    movups [rbx + 0xA0], xmm10
    movups [rbx + 0xB0], xmm11
    movups [rbx + 0xC0], xmm12
    movups [rbx + 0xD0], xmm13
    movups [rbx + 0xE0], xmm14
    movups [rbx + 0xF0], xmm15
    mov rcx, rbx
    sub rsp, 32
    call r13
    add rsp, 32
    cmp r15, 3
    je 7f
    mov eax, r14d
    mov rdx, r14
    shr rdx, 32
    xrstor64 [rsp]
    jmp 8f
7:  call restore_by_moves
8:
    mov rsp, rbx
    movups xmm0, [rbx + 0x00]
    movups xmm1, [rbx + 0x10]
    movups xmm2, [rbx + 0x20]
    movups xmm3, [rbx + 0x30]
    movups xmm4, [rbx + 0x40]
    movups xmm5, [rbx + 0x50]
    movups xmm6, [rbx + 0x60]
    movups xmm7, [rbx + 0x70]
    movups xmm8, [rbx + 0x80]
    movups xmm9, [rbx + 0x90]
    movups xmm10, [rbx + 0xA0]
    movups xmm11, [rbx + 0xB0]
    movups xmm12, [rbx + 0xC0]
    movups xmm13, [rbx + 0xD0]
    movups xmm14, [rbx + 0xE0]
    movups xmm15, [rbx + 0xF0]
    lea rsp, [rsp + 256]
    popfq
    pop r15
    pop r14
    pop r13
    pop r12
    pop r11
    pop r10
    pop r9
    pop r8
    pop rdi
    pop rsi
    pop rdx
    pop rcx
    pop rbx
    pop rax
    pop rbp
    add rax, 1
    add rdx, 1
    dec r12
    jnz 1b
    add rsp, 8
    pop rbp
    pop r15
    pop r14
    pop r13
    pop r12
    pop rdi
    pop rsi
    pop rbx
    ret

# The extended state in r14's mask, component by component, at [rsp + 8] (the area, seen from the callee):
# FXSAVE's 512 bytes, then ymm upper halves or whole zmm registers, opmasks, the protection-key register.
    .set MOVES_VECTORS, 512
    .set MOVES_MASKS, MOVES_VECTORS + 32 * 64
    .set MOVES_PKRU, MOVES_MASKS + 8 * 8
    .balign 16
save_by_moves:
    fxsave64 [rsp + 8]
    test r14, 0xE0
    jz 1f
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmovdqu64 [rsp + 8 + MOVES_VECTORS + 64 * \n], zmm\n
    .endr
    .irp n, 0,1,2,3,4,5,6,7
    kmovq [rsp + 8 + MOVES_MASKS + 8 * \n], k\n
    .endr
    jmp 2f
1:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vextracti128 [rsp + 8 + MOVES_VECTORS + 16 * \n], ymm\n, 1
    .endr
2:  test r14, 0x200
    jz 3f
    xor ecx, ecx
    rdpkru
    mov [rsp + 8 + MOVES_PKRU], eax
3:  ret

    .balign 16
restore_by_moves:
    fxrstor64 [rsp + 8]
    test r14, 0xE0
    jz 1f
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmovdqu64 zmm\n, [rsp + 8 + MOVES_VECTORS + 64 * \n]
    .endr
    .irp n, 0,1,2,3,4,5,6,7
    kmovq k\n, [rsp + 8 + MOVES_MASKS + 8 * \n]
    .endr
    jmp 2f
1:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vinserti128 ymm\n, ymm\n, [rsp + 8 + MOVES_VECTORS + 16 * \n], 1
    .endr
2:  test r14, 0x200
    jz 3f
    mov eax, [rsp + 8 + MOVES_PKRU]
    xor ecx, ecx
    xor edx, edx
    wrpkru
3:  ret

# void bench_two_sites(uint64_t count): count rounds passing two hook points, as a frame of a game passes
# two hooked places of its code.
    .globl bench_two_sites, bench_two_sites_first, bench_two_sites_second
    .balign 16
bench_two_sites:
bench_two_sites_first:
    add rax, 1
    add rdx, 1
    imul r8, r8, 3
bench_two_sites_second:
    add r9, 1
    add r10, 1
    dec rcx
    jnz bench_two_sites_first
    ret
