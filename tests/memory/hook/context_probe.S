# Functions that show what a hook does to a thread's registers.
    .intel_syntax noprefix

    .data
    .balign 16
    .globl probe_in_xmm, probe_in_gpr, probe_in_flags, probe_out_xmm, probe_out_gpr, probe_out_flags, probe_rsp
probe_in_xmm:    .fill 16 * 16, 1, 0   # xmm0..15 before the hook point
probe_out_xmm:   .fill 16 * 16, 1, 0   # ... and after it
probe_in_gpr:    .fill 16, 8, 0        # indexed by register number: rax rcx rdx rbx rsp rbp rsi rdi r8..r15
probe_out_gpr:   .fill 16, 8, 0        # the rsp entry holds rsp after the hook point
probe_in_flags:  .quad 0
probe_out_flags: .quad 0
probe_rsp:       .quad 0               # rsp at the hook point

    .text

# void context_probe(void)
# Loads every xmm register, the flags and every general register but rsp from the probe_in_ tables, passes
# a five-byte nop (the hook point), then stores what the registers hold into the probe_out_ tables.
    .globl context_probe, context_probe_hook
    .balign 16
context_probe:
    push rbx
    push rbp
    push rsi
    push rdi
    push r12
    push r13
    push r14
    push r15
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
    mov [rip + probe_rsp], rsp
    movups xmm0, [rip + probe_in_xmm + 0x00]
    movups xmm1, [rip + probe_in_xmm + 0x10]
    movups xmm2, [rip + probe_in_xmm + 0x20]
    movups xmm3, [rip + probe_in_xmm + 0x30]
    movups xmm4, [rip + probe_in_xmm + 0x40]
    movups xmm5, [rip + probe_in_xmm + 0x50]
    movups xmm6, [rip + probe_in_xmm + 0x60]
    movups xmm7, [rip + probe_in_xmm + 0x70]
    movups xmm8, [rip + probe_in_xmm + 0x80]
    movups xmm9, [rip + probe_in_xmm + 0x90]
    movups xmm10, [rip + probe_in_xmm + 0xA0]
    movups xmm11, [rip + probe_in_xmm + 0xB0]
    movups xmm12, [rip + probe_in_xmm + 0xC0]
    movups xmm13, [rip + probe_in_xmm + 0xD0]
    movups xmm14, [rip + probe_in_xmm + 0xE0]
    movups xmm15, [rip + probe_in_xmm + 0xF0]
    push qword ptr [rip + probe_in_flags]
    popfq                                   # from here on nothing changes a flag before the hook point
    mov rax, [rip + probe_in_gpr + 0 * 8]
    mov rcx, [rip + probe_in_gpr + 1 * 8]
    mov rdx, [rip + probe_in_gpr + 2 * 8]
    mov rbx, [rip + probe_in_gpr + 3 * 8]
    mov rbp, [rip + probe_in_gpr + 5 * 8]
    mov rsi, [rip + probe_in_gpr + 6 * 8]
    mov rdi, [rip + probe_in_gpr + 7 * 8]
    mov r8, [rip + probe_in_gpr + 8 * 8]
    mov r9, [rip + probe_in_gpr + 9 * 8]
    mov r10, [rip + probe_in_gpr + 10 * 8]
    mov r11, [rip + probe_in_gpr + 11 * 8]
    mov r12, [rip + probe_in_gpr + 12 * 8]
    mov r13, [rip + probe_in_gpr + 13 * 8]
    mov r14, [rip + probe_in_gpr + 14 * 8]
    mov r15, [rip + probe_in_gpr + 15 * 8]
context_probe_hook:
    .byte 0x0F, 0x1F, 0x44, 0x00, 0x00      # nop dword ptr [rax + rax + 0]
    pushfq
    pop qword ptr [rip + probe_out_flags]
    cld
    mov [rip + probe_out_gpr + 0 * 8], rax
    mov [rip + probe_out_gpr + 1 * 8], rcx
    mov [rip + probe_out_gpr + 2 * 8], rdx
    mov [rip + probe_out_gpr + 3 * 8], rbx
    mov [rip + probe_out_gpr + 4 * 8], rsp
    mov [rip + probe_out_gpr + 5 * 8], rbp
    mov [rip + probe_out_gpr + 6 * 8], rsi
    mov [rip + probe_out_gpr + 7 * 8], rdi
    mov [rip + probe_out_gpr + 8 * 8], r8
    mov [rip + probe_out_gpr + 9 * 8], r9
    mov [rip + probe_out_gpr + 10 * 8], r10
    mov [rip + probe_out_gpr + 11 * 8], r11
    mov [rip + probe_out_gpr + 12 * 8], r12
    mov [rip + probe_out_gpr + 13 * 8], r13
    mov [rip + probe_out_gpr + 14 * 8], r14
    mov [rip + probe_out_gpr + 15 * 8], r15
    movups [rip + probe_out_xmm + 0x00], xmm0
    movups [rip + probe_out_xmm + 0x10], xmm1
    movups [rip + probe_out_xmm + 0x20], xmm2
    movups [rip + probe_out_xmm + 0x30], xmm3
    movups [rip + probe_out_xmm + 0x40], xmm4
    movups [rip + probe_out_xmm + 0x50], xmm5
    movups [rip + probe_out_xmm + 0x60], xmm6
    movups [rip + probe_out_xmm + 0x70], xmm7
    movups [rip + probe_out_xmm + 0x80], xmm8
    movups [rip + probe_out_xmm + 0x90], xmm9
    movups [rip + probe_out_xmm + 0xA0], xmm10
    movups [rip + probe_out_xmm + 0xB0], xmm11
    movups [rip + probe_out_xmm + 0xC0], xmm12
    movups [rip + probe_out_xmm + 0xD0], xmm13
    movups [rip + probe_out_xmm + 0xE0], xmm14
    movups [rip + probe_out_xmm + 0xF0], xmm15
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
    pop r15
    pop r14
    pop r13
    pop r12
    pop rdi
    pop rsi
    pop rbp
    pop rbx
    ret

# uint64_t resume_probe(void): 1 + 2 + 4 = 7 when run as written. A hook at resume_probe_hook displaces
# both one-byte-immediate adds; a callback that resumes at resume_probe_skip leaves out the 1 and the 2.
    .globl resume_probe, resume_probe_hook, resume_probe_skip
    .balign 16
resume_probe:
    xor eax, eax
resume_probe_hook:
    add eax, 1
    add eax, 2
resume_probe_skip:
    add eax, 4
    ret

# void spin_until(const volatile uint8_t* stop): loops over four pause instructions (two bytes, and slow)
# until *stop is set, so a thread in it is mostly stopped on one of them: often on the second or third,
# inside the six bytes that a hook at spin_until_hook displaces. The loop's branch goes back to the hook
# point itself.
    .globl spin_until, spin_until_hook
    .balign 16
spin_until:
spin_until_hook:
    pause
    pause
    pause
    pause
    cmp byte ptr [rcx], 0
    je spin_until_hook
    ret

# A position-independent function that a test copies to memory of its own:
# uint64_t far_function(uint64_t a, uint64_t b) = (a + b) * 3 + 7, the first 14 bytes all plain instructions.
    .globl far_function, far_function_end
    .balign 16
far_function:
    mov rax, rcx            # 3 bytes
    add rax, rdx            # 3
    imul rax, rax, 3        # 4
    add rax, 7              # 4
    xor r8, r8              # 3
    ret
far_function_end:
