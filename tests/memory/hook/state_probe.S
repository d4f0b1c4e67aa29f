# A function whose hook point lies between loading and storing the extended state a callback's code may
# change: the ymm upper halves, MXCSR and the x87 control word and stack.
    .intel_syntax noprefix

    .data
    .balign 32
    .globl state_in_ymm, state_out_ymm, state_in_mxcsr, state_out_mxcsr, state_in_x87cw, state_out_x87cw
    .globl state_in_x87, state_out_x87
state_in_ymm:    .fill 16 * 32, 1, 0   # ymm0..15 before the hook point
state_out_ymm:   .fill 16 * 32, 1, 0   # ... and after it
state_in_x87:    .quad 0               # a double on the x87 stack across the hook point
state_out_x87:   .quad 0
state_in_mxcsr:  .long 0
state_out_mxcsr: .long 0
state_in_x87cw:  .short 0
state_out_x87cw: .short 0
default_mxcsr:   .long 0x1F80
default_x87cw:   .short 0x027F

    .text

# void state_probe(void)
    .globl state_probe, state_probe_hook
    .balign 16
state_probe:
    sub rsp, 168
    movups [rsp + 0x00], xmm6
    movups [rsp + 0x10], xmm7
    movups [rsp + 0x20], xmm8
    movups [rsp + 0x30], xmm9
    movups [rsp + 0x40], xmm10
    movups [rsp + 0x50], xmm11
    movups [rsp + 0x60], xmm12
    movups [rsp + 0x70], xmm13
    movups [rsp + 0x80], xmm14
    movups [rsp + 0x90], xmm15
    fninit
    fldcw [rip + state_in_x87cw]
    fld qword ptr [rip + state_in_x87]
    ldmxcsr [rip + state_in_mxcsr]
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vmovdqu ymm\n, [rip + state_in_ymm + \n * 32]
    .endr
state_probe_hook:
    .byte 0x0F, 0x1F, 0x44, 0x00, 0x00      # nop dword ptr [rax + rax + 0]
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vmovdqu [rip + state_out_ymm + \n * 32], ymm\n
    .endr
    vzeroupper
    stmxcsr [rip + state_out_mxcsr]
    fnstcw [rip + state_out_x87cw]
    fstp qword ptr [rip + state_out_x87]
    ldmxcsr [rip + default_mxcsr]
    fninit
    fldcw [rip + default_x87cw]
    movups xmm6, [rsp + 0x00]
    movups xmm7, [rsp + 0x10]
    movups xmm8, [rsp + 0x20]
    movups xmm9, [rsp + 0x30]
    movups xmm10, [rsp + 0x40]
    movups xmm11, [rsp + 0x50]
    movups xmm12, [rsp + 0x60]
    movups xmm13, [rsp + 0x70]
    movups xmm14, [rsp + 0x80]
    movups xmm15, [rsp + 0x90]
    add rsp, 168
    ret

# void avx_callback_body(void): what compiler-vectorised code may do to the vector registers under the
# calling convention: ymm0-5 written in full, the upper halves of ymm6-15 too, then vzeroupper, which
# zeroes all upper halves.
    .globl avx_callback_body
    .balign 16
avx_callback_body:
    vpcmpeqd ymm0, ymm0, ymm0
    .irp n, 1,2,3,4,5
    vmovdqa ymm\n, ymm0
    .endr
    .irp n, 6,7,8,9,10,11,12,13,14,15
    vinserti128 ymm\n, ymm\n, xmm0, 1
    .endr
    vzeroupper
    ret

# void control_callback_body(void): a callback that leaves MXCSR and the x87 control word and stack changed.
    .globl control_callback_body
    .balign 16
control_callback_body:
    sub rsp, 8
    mov dword ptr [rsp], 0x9FC0             # flush to zero, all exceptions masked, round to nearest
    ldmxcsr [rsp]
    fninit                                  # empties the x87 stack
    mov word ptr [rsp], 0x0C7F              # round toward zero
    fldcw [rsp]
    fldpi
    add rsp, 8
    ret
