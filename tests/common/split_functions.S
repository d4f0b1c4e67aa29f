# The code section of a small image that the hook kit's and the checker's tests lay out in memory
# (split_image.hpp): functions shaped as MSVC lays out x86-64 code, with a function split into fragments
# that each have a function-table entry, and switch tables placed in the code behind the function's last
# instruction. The blob is data here; the image holds it from RVA 0x2000 on, so the RVA of a label is its
# offset from split_text plus 0x2000, and the image ends where the blob ends (RVA 0xE000).
    .intel_syntax noprefix
    .section .rdata,"dr"
    .globl split_text, split_text_end
    .globl split_a, split_a_part2, split_a_part3, split_a_jne, split_a_site_ok, split_a_site, split_a_end
    .globl split_b, split_b_load, split_b_site, split_b_part2, split_b_end
    .globl split_c, split_c_site_ok, split_c_ret, split_c_table, split_c_end
    .globl split_d, split_d_site, split_d_end
    .globl split_e, split_e_end
    .globl split_f, split_f_end
    .globl split_cb_light, split_cb_light_end1, split_cb_light_part2, split_cb_light_end
    .globl split_cb_falls, split_cb_falls_part2, split_cb_falls_end
    .globl split_cb_runs_on, split_cb_runs_on_part2, split_cb_runs_on_end
    .globl split_cb_off_end, split_cb_off_end_end
    .globl split_cb_gap, split_cb_gap_end1, split_cb_gap_part2, split_cb_gap_end

    .set TEXT_RVA, 0x2000

# A switch on ecx as MSVC compiles one: cases 0 to `last` through a table of image-relative addresses,
# the rest to `default`; `load` labels the table read.
    .macro switch_on_ecx last, table, default, load
    cmp ecx, \last
    ja \default
    lea r8, [rip + split_text - TEXT_RVA]                    # the image's base
\load:
    mov ecx, [r8 + rcx * 4 + \table - split_text + TEXT_RVA]
    add rcx, r8
    jmp rcx
    .endm

split_text:

# Three fragments, the third chained to the second and the second to the first (as the LZMA encoder of a
# 7-Zip build lays out a function that runs once per block): the jne that ends the second fragment lands
# on the mov behind the third fragment's jmp. A 5-byte jump on the jmp would put that mov's first bytes
# under the jump's displacement.
split_a:
    push rbx
    sub rsp, 0x20
    mov eax, ecx
split_a_part2:
    test edx, edx
split_a_jne:
    jne split_a_after_jmp
split_a_part3:
split_a_site_ok:                     # lea and jmp: exactly 5 bytes, the jne's target just behind them
    lea eax, [rdx + 7]
split_a_site:                        # jmp rel8, then the jne's target 2 bytes in
    jmp split_a_join
split_a_after_jmp:
    mov rbx, [rsp + 0x30]
    add eax, ebx
split_a_join:
    add rsp, 0x20
    pop rbx
    ret
split_a_end:

# A switch in the first fragment whose table lies behind the code of the second. The table's first entry
# is the second fragment's start (the first fragment's end); its second lands behind the xor at
# split_b_site, the first fragment's own code.
    .balign 16, 0xCC
split_b:
    sub rsp, 0x28
    switch_on_ecx 2, split_b_table, split_b_default, split_b_load
split_b_site:
    xor eax, eax
split_b_case1:
    mov eax, 2
    jmp split_b_done
split_b_part2:
    mov eax, 1
    jmp split_b_done
split_b_default:
    mov eax, -1
split_b_done:
    add rsp, 0x28
    ret
    .balign 4, 0xCC
split_b_table:
    .long split_b_part2 - split_text + TEXT_RVA
    .long split_b_case1 - split_text + TEXT_RVA
    .long split_b_default - split_text + TEXT_RVA
split_b_end:

# One fragment that ends with its switch table behind a 3-byte nop. A jump on the ret would overwrite the
# nop and the table's first entry, whose bytes (30 24 00 00, RVA 0x2430) decode as an xor.
    .org 0x400, 0xCC
split_c:
    sub rsp, 0x38
    switch_on_ecx 1, split_c_table, split_c_default, split_c_load
    .org 0x430, 0xCC
split_c_zero:
    mov eax, 10
    jmp split_c_done
split_c_one:
    mov eax, 11
    jmp split_c_done
split_c_default:
    xor eax, eax
split_c_done:
split_c_site_ok:                     # add and ret: exactly 5 bytes, up to the nop
    add rsp, 0x38
split_c_ret:
    ret
    .byte 0x66, 0x66, 0x90
split_c_table:
    .long split_c_zero - split_text + TEXT_RVA
    .long split_c_one - split_text + TEXT_RVA
split_c_end:

# Hook callbacks (rcx: the register record) split as MSVC splits functions, for the kit's check of what a
# callback can touch: it must read every fragment, and no code may run on past what it read.
    .set RECORD_RBX, 264 + 12 * 8
    .set RECORD_RAX, 264 + 13 * 8
    .org 0x800, 0xCC
# Light: the rarely taken path lies in a fragment of its own further on, and comes back with a ret.
split_cb_light:
    cmp qword ptr [rcx + RECORD_RAX], 0
    jne split_cb_light_part2
    ret
split_cb_light_end1:

# The first fragment runs on into the second, right behind it, which calls.
    .balign 16, 0xCC
split_cb_falls:
    sub rsp, 0x28
    mov eax, ecx
split_cb_falls_part2:
    call split_cb_light
    add rsp, 0x28
    ret
split_cb_falls_end:

# The same shape without the call: light.
    .balign 16, 0xCC
split_cb_runs_on:
    mov rax, [rcx + RECORD_RBX]
split_cb_runs_on_part2:
    add rax, 1
    mov [rcx + RECORD_RBX], rax
    ret
split_cb_runs_on_end:

# One entry whose last instruction runs on past its end, into a call that no entry covers.
    .balign 16, 0xCC
split_cb_off_end:
    add qword ptr [rcx + RECORD_RBX], 1
split_cb_off_end_end:
    call split_cb_light
    ret

# The first fragment runs on into the gap before its second fragment.
    .balign 16, 0xCC
split_cb_gap:
    test ecx, ecx
    jz split_cb_gap_part2
    mov eax, 1
split_cb_gap_end1:
    ret

    .org 0x900, 0xCC
split_cb_light_part2:
    add qword ptr [rcx + RECORD_RBX], 1
    ret
split_cb_light_end:

    .org 0x980, 0xCC
split_cb_gap_part2:
    ret
split_cb_gap_end:

# A function across a page boundary, at RVA 0x3F80: the tests make its second page unreadable.
    .org 0x3F80 - TEXT_RVA, 0xCC
split_e:
    .rept 64
    add eax, 1
    .endr
    ret
split_e_end:

# A switch whose table's first entry, RVA 0xCBE1, reads E1 CB: "loope -53" if the table were decoded as
# code, a branch 51 bytes back into the imul at split_d_site, which nothing really branches into.
    .org 0xCB80 - TEXT_RVA, 0xCC
split_d:
    switch_on_ecx 1, split_d_table, split_d_default, split_d_load
split_d_default:
    xor eax, eax
    ret
    .org 0xCBE1 - TEXT_RVA, 0xCC
split_d_zero:
    mov eax, 20
    ret
split_d_one:
    mov eax, 21
    ret
split_d_site:
    imul eax, ecx, 3
    add eax, 7
    ret
    .org split_d_site + 53 - split_text, 0xCC
split_d_table:
    .long split_d_zero - split_text + TEXT_RVA
    .long split_d_one - split_text + TEXT_RVA
split_d_end:

# The image's last function ends with the image, on a ret, an instruction without ModRM.
    .org 0xDFE0 - TEXT_RVA, 0xCC
split_f:
    mov eax, 1
    .org 0xDFFF - TEXT_RVA, 0x90
    ret
split_f_end:
split_text_end:
