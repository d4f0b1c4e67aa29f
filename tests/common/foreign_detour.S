# The detour of another plugin's hook (MinHook's), as such plugins write them for code they do not own:
# it counts its passes without touching a register or the flags, then goes on through the hook library's
# trampoline.
    .intel_syntax noprefix

    .data
    .balign 8
    .globl foreign_passes, foreign_original
foreign_passes:   .quad 0
foreign_original: .quad 0

    .text
    .globl foreign_detour
foreign_detour:
    push rax
    mov rax, [rip + foreign_passes]
    lea rax, [rax + 1]
    mov [rip + foreign_passes], rax
    pop rax
    jmp qword ptr [rip + foreign_original]
