# Callbacks without function-table entries (leaves, as an MSVC build has them) for the kit's check of what
# a callback can touch, and a game function whose hook point lies between loading every register and the
# vector state from one block and storing them all to another.
    .intel_syntax noprefix

    .data
    .globl light_stop, light_has_avx512, light_clean
light_stop:       .quad 0              # light_spin_callback loops until this is not zero
light_has_avx512: .quad 0              # wide_leaf_callback and light_probe use zmm16-31 and k1-7 too
light_clean:      .quad 0              # light_probe leaves everything beyond xmm0-15 in its initial state
light_factor:     .float 3.3
light_default_mxcsr: .long 0x1F80
    .balign 64
# An XSAVE area whose header marks every component initial. XRSTOR of the AVX component loads MXCSR as
# well, whatever the header says: the default one.
light_init_area:  .fill 24, 1, 0
                  .long 0x1F80
                  .fill 576 - 28, 1, 0

    .text

# Leaves that the check passes: integer and legacy SSE work on the record (rcx), a loop, a forward branch
# over a ret, and a loop waiting on light_stop (for a thread stopped inside the callback).
    .globl arithmetic_leaf_callback, branchy_leaf_callback, light_spin_callback
    .balign 16
arithmetic_leaf_callback:
    add qword ptr [rcx + 264 + 12 * 8], 1   # rbx += 1
    movss xmm0, dword ptr [rcx + 3 * 16]
    mulss xmm0, dword ptr [rip + light_factor]
    movss dword ptr [rcx + 3 * 16], xmm0    # xmm3 low float times 3.3: inexact, it raises MXCSR's PE flag
    ret

    .balign 16
branchy_leaf_callback:
    mov eax, 4
1:  dec eax
    jnz 1b
    test rcx, rcx
    jnz 2f
    ret
2:  add qword ptr [rcx + 264 + 11 * 8], 1   # rcx += 1
    ret

    .balign 16
light_spin_callback:
    cmp qword ptr [rip + light_stop], 0
    je light_spin_callback
    ret

# The record's edit made with BMI1 and BMI2 instructions, which are VEX-encoded but touch only general
# registers and flags: the check passes it.
    .globl bmi_leaf_callback
    .balign 16
bmi_leaf_callback:
    mov rax, [rcx + 264 + 12 * 8]
    mov edx, 64
    bzhi rax, rax, rdx                       # all 64 bits kept
    rorx rax, rax, 0
    mov r8, -1
    pext r9, rax, r8                         # every bit selected: rax again
    pdep rax, r9, r8
    andn r10, r8, rax                        # ~(-1) & rax: 0
    or rax, r10
    blsr r10, r8                             # scratch: -2, blsmsk 1, blsi 1
    blsmsk r10, r8
    blsi r10, r8
    mov edx, 1
    shlx r11, rdx, rdx                       # 2
    shrx r11, r11, rdx                       # 1
    sarx r11, r11, r10                       # 0: shifted by blsi's 1
    mulx r9, r8, rdx                         # rdx * rdx: 1
    add rax, r8                              # rbx + 1
    add rax, r11
    mov [rcx + 264 + 12 * 8], rax
    mov eax, 0x0801                          # bextr: 8 bits from bit 1 of 0x5 is 2; unused
    mov edx, 5
    bextr eax, edx, eax
    movss xmm0, dword ptr [rcx + 3 * 16]
    mulss xmm0, dword ptr [rip + light_factor]
    movss dword ptr [rcx + 3 * 16], xmm0
    ret

# Leaves that the check refuses, each for one reason.
    .globl vex_leaf_callback, x87_leaf_callback, mmx_leaf_callback, call_leaf_callback
    .globl tail_jump_leaf_callback, indirect_jump_leaf_callback, into_instruction_leaf_callback
    .globl wide_leaf_callback, movdq2q_leaf_callback
    .balign 16
# movdq2q with a 66 in front of its F2: F2 chooses the form, an MMX instruction, which empties the x87
# register stack (its top to 0, every register tagged valid).
movdq2q_leaf_callback:
    .byte 0x66, 0xF2, 0x0F, 0xD6, 0xC0       # movdq2q mm0, xmm0
    ret

    .balign 16
vex_leaf_callback:
    vzeroupper
    ret

    .balign 16
x87_leaf_callback:
    fld1
    fstp st(0)
    ret

    .balign 16
mmx_leaf_callback:
    pxor mm0, mm0
    ret

    .balign 16
call_leaf_callback:
    call arithmetic_leaf_callback
    ret

    .balign 16
tail_jump_leaf_callback:
    jmp arithmetic_leaf_callback

    .balign 16
indirect_jump_leaf_callback:
    lea rax, [rip + 1f]
    jmp rax
1:  ret

# The jz lands on the second byte of the mov: an instruction the walk in order never decodes.
    .balign 16
into_instruction_leaf_callback:
    test rcx, rcx
    jz 1f + 1
1:  mov eax, 0xC3F8770F   # from its second byte: 0F 77 (emms), F8 (clc), C3 (ret)
    ret

# AVX2 code (and AVX-512 where the processor has it) that leaves the upper halves of ymm0-15, zmm16-31 and
# the opmask registers changed: what vectorised code may leave behind without a vzeroupper.
    .balign 16
wide_leaf_callback:
    add qword ptr [rcx + 264 + 12 * 8], 1   # rbx += 1, as arithmetic_leaf_callback
    movss xmm0, dword ptr [rcx + 3 * 16]
    mulss xmm0, dword ptr [rip + light_factor]
    movss dword ptr [rcx + 3 * 16], xmm0
    vpcmpeqd ymm0, ymm0, ymm0
    .irp n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vinserti128 ymm\n, ymm\n, xmm0, 1
    .endr
    cmp qword ptr [rip + light_has_avx512], 0
    je 1f
    .irp n, 16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vpternlogd zmm\n, zmm\n, zmm\n, 0xFF
    .endr
    .irp n, 1,2,3,4,5,6,7
    kxnorw k\n, k0, k0
    .endr
1:  ret

# void light_probe(const std::uint64_t* in, std::uint64_t* out): loads rax..r15 (all but rsp, 15 words,
# in HookContext order from r15 to rbp), ymm0-15 (32 bytes each) and, when light_has_avx512, zmm16-31 and
# k1-7 from the blocks after them, passes the hook point, and stores them all to the same layout at `out`.
# Block: 15 general registers, MXCSR (a word), 16 ymm (512 bytes), 16 zmm (1024 bytes), 8 opmasks.
    .set GPRS, 0
    .set YMMS, 16 * 8
    .set ZMMS, YMMS + 16 * 32
    .set KS, ZMMS + 16 * 64
    .globl light_probe, light_probe_hook
    .balign 16
light_probe:
    .irp reg, rbx, rbp, rsi, rdi, r12, r13, r14, r15
    push \reg
    .endr
    sub rsp, 168 + 8
    .irp n, 6,7,8,9,10,11,12,13,14,15
    movups [rsp + 16 * (\n - 6)], xmm\n
    .endr
    mov [rsp + 160], rdx                     # out
    cmp qword ptr [rip + light_clean], 0
    je 3f
    mov eax, 0xE4                            # AVX, opmasks, ZMM_Hi256, Hi16_ZMM: to their initial state
    xor edx, edx
    xrstor64 [rip + light_init_area]
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    movups xmm\n, [rcx + YMMS + 32 * \n]
    .endr
    jmp 1f
3:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vmovdqu ymm\n, [rcx + YMMS + 32 * \n]
    .endr
    cmp qword ptr [rip + light_has_avx512], 0
    je 1f
    .irp n, 16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmovdqu64 zmm\n, [rcx + ZMMS + 64 * (\n - 16)]
    .endr
    .irp n, 1,2,3,4,5,6,7
    kmovq k\n, [rcx + KS + 8 * \n]
    .endr
1:  ldmxcsr [rcx + 15 * 8]
    mov r15, [rcx + 0 * 8]
    mov r14, [rcx + 1 * 8]
    mov r13, [rcx + 2 * 8]
    mov r12, [rcx + 3 * 8]
    mov r11, [rcx + 4 * 8]
    mov r10, [rcx + 5 * 8]
    mov r9, [rcx + 6 * 8]
    mov r8, [rcx + 7 * 8]
    mov rdi, [rcx + 8 * 8]
    mov rsi, [rcx + 9 * 8]
    mov rdx, [rcx + 10 * 8]
    mov rbx, [rcx + 12 * 8]
    mov rax, [rcx + 13 * 8]
    mov rbp, [rcx + 14 * 8]
    mov rcx, [rcx + 11 * 8]
light_probe_hook:
    .byte 0x0F, 0x1F, 0x44, 0x00, 0x00      # nop dword ptr [rax + rax + 0]
    push rcx
    mov rcx, [rsp + 8 + 160]                 # out
    pop qword ptr [rcx + 11 * 8]
    stmxcsr [rcx + 15 * 8]
    ldmxcsr [rip + light_default_mxcsr]
    mov [rcx + 0 * 8], r15
    mov [rcx + 1 * 8], r14
    mov [rcx + 2 * 8], r13
    mov [rcx + 3 * 8], r12
    mov [rcx + 4 * 8], r11
    mov [rcx + 5 * 8], r10
    mov [rcx + 6 * 8], r9
    mov [rcx + 7 * 8], r8
    mov [rcx + 8 * 8], rdi
    mov [rcx + 9 * 8], rsi
    mov [rcx + 10 * 8], rdx
    mov [rcx + 12 * 8], rbx
    mov [rcx + 13 * 8], rax
    mov [rcx + 14 * 8], rbp
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vmovdqu [rcx + YMMS + 32 * \n], ymm\n
    .endr
    cmp qword ptr [rip + light_has_avx512], 0
    je 2f
    .irp n, 16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmovdqu64 [rcx + ZMMS + 64 * (\n - 16)], zmm\n
    .endr
    .irp n, 1,2,3,4,5,6,7
    kmovq [rcx + KS + 8 * \n], k\n
    .endr
2:  vzeroupper
    .irp n, 6,7,8,9,10,11,12,13,14,15
    movups xmm\n, [rsp + 16 * (\n - 6)]
    .endr
    add rsp, 168 + 8
    .irp reg, r15, r14, r13, r12, rdi, rsi, rbp, rbx
    pop \reg
    .endr
    ret

# void x87_probe(std::uint16_t* out): two values on the x87 stack (its top at 6, registers 6 and 7 valid),
# then the hook point, then the status and tag words to out[0] and out[1], and the stack emptied.
    .globl x87_probe, x87_probe_hook
    .balign 16
x87_probe:
    sub rsp, 40
    mov [rsp + 32], rcx
    fninit
    fld1
    fldz
x87_probe_hook:
    .byte 0x0F, 0x1F, 0x44, 0x00, 0x00      # nop dword ptr [rax + rax + 0]
    fnstenv [rsp + 4]                        # 28 bytes: control, status and tag word at 4, 8 and 12
    mov rcx, [rsp + 32]
    mov ax, [rsp + 4 + 4]
    mov [rcx], ax
    mov ax, [rsp + 4 + 8]
    mov [rcx + 2], ax
    fninit
    add rsp, 40
    ret
