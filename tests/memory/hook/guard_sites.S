# Functions with unwind data (so the image's function table knows their bounds) whose shapes a hook must
# refuse or handle: a branch into the bytes a jump would overwrite, a site too close to the function's end,
# and a run of short instructions where hooks can sit a few bytes apart.
    .intel_syntax noprefix
    .text

# Returns 2 when rcx is 0 (the je skips the first add and lands on the second), else 3 by the long
# way: 1 + 2. The je lands 3 bytes past guard_branch_site, inside a 5-byte jump placed there.
    .globl guard_branch, guard_branch_site, guard_branch_target
    .seh_proc guard_branch
guard_branch:
    push rbx
    .seh_pushreg rbx
    .seh_endprologue
    xor eax, eax
    test ecx, ecx
    je guard_branch_target
guard_branch_site:
    add eax, 1
guard_branch_target:
    add eax, 2
    add eax, 0
    pop rbx
    ret
    .seh_endproc

# Returns 5. Its last instruction, a one-byte ret, is a site whose jump would run into the next function.
    .globl guard_tail, guard_tail_site
    .seh_proc guard_tail
guard_tail:
    sub rsp, 8
    .seh_stackalloc 8
    .seh_endprologue
    mov eax, 5
    add rsp, 8
guard_tail_site:
    ret
    .seh_endproc

# Returns rcx + 16 through sixteen one-byte increments of eax (after a 32-bit move of rcx into eax).
    .globl guard_sled, guard_sled_body
    .seh_proc guard_sled
guard_sled:
    push rbx
    .seh_pushreg rbx
    .seh_endprologue
    mov eax, ecx
guard_sled_body:
    .rept 16
    inc eax
    nop
    .endr
    pop rbx
    ret
    .seh_endproc
