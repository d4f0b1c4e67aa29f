# Sites that code outside their own instructions reaches: branches from other functions, far and near, a
# read of an instruction's immediate as data, padding before an entry point that only a pointer reaches,
# a catch block's continuation address taken by a lea elsewhere, a scope table's __except target, and a
# lea that only takes a callback's address; and bytes that only look like a branch into a site. Each
# function has unwind data, so the function table knows its bounds, unless said otherwise.
    .intel_syntax noprefix
    .text

# Returns rcx + 3. Its site's second instruction is where reach_far_jmp and reach_far_jcc (far away, in
# other functions) jump in.
    .globl reach_far, reach_far_site, reach_far_inside
    .balign 16
    .seh_proc reach_far
reach_far:
    .seh_endprologue
    mov rax, rcx
reach_far_site:
    add rax, 1
reach_far_inside:
    add rax, 2
    ret
    .seh_endproc

# Out of reach of a short branch from reach_far.
    .fill 512, 1, 0xCC

# Never called: a rel32 jmp and a rel32 jne into reach_far's site, as hand-written assembly and generated
# code branch into the body of another function.
    .globl reach_far_jmp, reach_far_jcc
    .balign 16
    .seh_proc reach_far_jmp
reach_far_jmp:
    .seh_endprologue
    .byte 0xE9
    .long reach_far_inside - . - 4
    .seh_endproc
    .balign 16
    .seh_proc reach_far_jcc
reach_far_jcc:
    .seh_endprologue
    test ecx, ecx
    .byte 0x0F, 0x85
    .long reach_far_inside - . - 4
    ret
    .seh_endproc

    .fill 512, 1, 0xCC

# Returns rcx + 3. The function before it ends on short branches into its site's second instruction.
    .globl reach_short_jmp, reach_short_jcc, reach_short, reach_short_site, reach_short_inside
    .balign 16
    .seh_proc reach_short_jmp
reach_short_jmp:
    .seh_endprologue
    test ecx, ecx
    jne reach_short_inside_jcc       # a short jcc into reach_short
    .byte 0xEB                       # a short jmp into reach_short
    .byte reach_short_inside - . - 1
    .seh_endproc
reach_short_inside_jcc = reach_short_inside
    .balign 16
    .seh_proc reach_short
reach_short:
    .seh_endprologue
    mov rax, rcx
reach_short_site:
    add rax, 1
reach_short_inside:
    add rax, 2
    ret
    .seh_endproc

# Returns the immediate of its movabs (0x1122334455667788) read back from its own bytes: the load reads
# what a jump on the movabs would overwrite.
    .globl reach_movabs, reach_movabs_site, reach_movabs_load
    .balign 16
    .seh_proc reach_movabs
reach_movabs:
    .seh_endprologue
reach_movabs_site:
    movabs rcx, 0x1122334455667788
reach_movabs_imm = reach_movabs_site + 2
    xor eax, eax
reach_movabs_load:
    mov rax, [rip + reach_movabs_imm]
    ret
    .seh_endproc

# int3 padding before an entry point without unwind data that only a pointer reaches (returns 9). A jump
# on the padding would overwrite the entry's first bytes.
    .globl reach_pad, reach_pad_entry
    .balign 16
    .seh_proc reach_pad_owner
reach_pad_owner:
    .seh_endprologue
    ret
    .seh_endproc
reach_pad:
    int3
    int3
    int3
reach_pad_entry:
    mov eax, 9
    ret

# Returns rcx + 3; reach_catch_funclet, far away as MSVC lays out a catch block's funclet, takes the
# address of reach_catch_continue, where the function goes on once the catch block has run.
    .globl reach_catch, reach_catch_site, reach_catch_continue
    .balign 16
    .seh_proc reach_catch
reach_catch:
    .seh_endprologue
    mov rax, rcx
reach_catch_site:
    add rax, 1
reach_catch_continue:
    add rax, 2
    ret
    .seh_endproc

    .fill 512, 1, 0xCC

    .globl reach_catch_funclet, reach_catch_lea
    .balign 16
    .seh_proc reach_catch_funclet
reach_catch_funclet:
    .seh_endprologue
reach_catch_lea:
    lea rax, [rip + reach_catch_continue]
    ret
    .seh_endproc

# Returns rcx + 3 with a scope table of __C_specific_handler over its body: __except's code (the jump
# target) is its site's second instruction.
    .globl reach_scope, reach_scope_site, reach_scope_target
    .balign 16
    .seh_proc reach_scope
reach_scope:
    push rbx
    .seh_pushreg rbx
    .seh_endprologue
    mov rax, rcx
reach_scope_begin:
reach_scope_site:
    add rax, 1
reach_scope_target:
    add rax, 2
reach_scope_end:
    pop rbx
    ret
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long 1
    .rva reach_scope_begin, reach_scope_end
    .long 1                          # EXCEPTION_EXECUTE_HANDLER: no filter
    .rva reach_scope_target
    .text
    .seh_endproc

# Returns the address of reach_lea_callee in rax and rcx + 7 in rdx. The lea only takes the address (a
# callback's, passed on); the first four bytes there, read as a jump table's entry, would give a target
# inside reach_lea_site.
    .globl reach_lea, reach_lea_site
    .balign 16
    .seh_proc reach_lea
reach_lea:
    .seh_endprologue
    lea rax, [rip + reach_lea_callee]
    mov rdx, rcx
    jmp reach_lea_site
reach_lea_callee:
    .byte 0x08, 0x00, 0x00, 0x00     # or [rax], al; add [rax], al: never run here, only pointed to
reach_lea_site:
    add rdx, 3
    add rdx, 4
    ret
    .seh_endproc

# Returns rcx + 3. Never called, far away: a function whose twenty `mov al, 0xB0` and a `mov al, 0xE8` put
# the bytes of a rel32 call into reach_fake's site inside an immediate. Decoded from its start, the E8 is
# no instruction; decoded from a byte of the other parity, as a guess from the bytes just before it does
# half the time, it is.
    .globl reach_fake, reach_fake_site, reach_fake_call
    .balign 16
    .seh_proc reach_fake
reach_fake:
    .seh_endprologue
    mov rax, rcx
reach_fake_site:
    add rax, 1
reach_fake_inside:
    add rax, 2
    ret
    .seh_endproc

    .fill 512, 1, 0xCC

    .balign 16
    .seh_proc reach_fake_owner
reach_fake_owner:
    .seh_endprologue
    .rept 20
    .byte 0xB0, 0xB0
    .endr
    .byte 0xB0
reach_fake_call:
    .byte 0xE8
    .long reach_fake_inside - . - 4
    ret
    .seh_endproc

# Never called: a function whose switch table (offsets from the table, read through the lea's register)
# lies behind its code, where bytes of the table read as a jne into the site of reach_after_table, which
# follows at once. Decoded as code, the table also holds bytes that resynchronise on that jne.
    .globl reach_table_jne
    .balign 16
    .seh_proc reach_table_owner
reach_table_owner:
    .seh_endprologue
    lea rcx, [rip + reach_table]
    movsxd rax, dword ptr [rcx + rdx * 4]
    add rax, rcx
    jmp rax
reach_table_case:
    ret
reach_table:
    .long reach_table_case - reach_table
    .fill 16, 1, 0x90
reach_table_jne:
    .byte 0x75
    .byte reach_after_table_inside - . - 1
    .seh_endproc

# Returns rcx + 3.
    .globl reach_after_table, reach_after_table_site
    .seh_proc reach_after_table
reach_after_table:
    .seh_endprologue
    mov rax, rcx
reach_after_table_site:
    add rax, 1
reach_after_table_inside:
    add rax, 2
    ret
    .seh_endproc

# Returns rcx + 3, without unwind data, behind a movabs, also without, right after a function the table
# knows. Decoded from a short branch's reach before the site, the movabs's immediate reads as nops and a
# jne into the site; decoded from where the known function ends, it is one instruction.
    .globl reach_leaf, reach_leaf_site
    .balign 16
    .seh_proc reach_leaf_before
reach_leaf_before:
    .seh_endprologue
    ret
    .seh_endproc
reach_leaf_movabs:
    movabs rax, 0x7F75909090909090
    ret
    .fill reach_leaf - . , 1, 0xCC
reach_leaf = reach_leaf_movabs + 130
    mov rax, rcx
reach_leaf_site:
    add rax, 1
reach_leaf_inside:
    add rax, 2
    ret
