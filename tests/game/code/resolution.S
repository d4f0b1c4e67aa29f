# The game's display-resolution code: the store of the current output resolution, the text of a
# resolution entry, the window-resolution list and the internal-resolution lookup.
# Instructions whose encoding the patterns fix but the assembler would choose differently are spelt out
# as bytes, with the instruction in the comment.
        .intel_syntax noprefix

        .data
        .p2align 3
gameFrameCounter:
        .long 7
        .long 0
# The internal-resolution list: a row count, then the pair of the row the lookup lands on.
        .globl gameInternalResolutionList
gameInternalResolutionList:
        .quad 1
        .quad 0
        .quad 0
# Where the game keeps the pair it went on with.
gameInternalResolutionUsed:
        .quad 0

        .section .rdata,"dr"
        .p2align 3
# The window-resolution list, read-only like the game's: pairs of 32-bit width and height.
        .globl gameWindowResolutionList
gameWindowResolutionList:
        .long 1920, 1080
        .long 3840, 2160
        .long 2560, 1440
        .long 1280, 720
gameWindowResolutionListEnd:
gameWindowResolutionCount:
        .long 4
# The game's text table for resolution entries; only its address matters here.
gameResolutionTextTable:
        .quad 0

        .text

# Current resolution.
#   48 89 ?? ?? 75 ?? 8B ?? ?? ?? ?? ?? 4C 8D ?? ?? 89 ?? ?? ?? 45 33 ??
# uint64 GameCurrentResolution(uint64 packed /* width | height << 32 */, uint8* display /* record */)
# Stores the packed pair at display+0x10; returns 1 when it differed from the stored one, else 0.
        .globl GameCurrentResolution
        .globl current_resolution_site
GameCurrentResolution:
        push rbx
        sub rsp, 0x40
        mov rbx, rdx
        cmp rcx, qword ptr [rbx+0x10]       # flags survive into the jne past the store
current_resolution_site:
        mov qword ptr [rbx+0x10], rcx       # 48 89 4B 10: the hook point, rcx = width | height << 32
        jne 1f                              # 75 ..
        mov eax, dword ptr [rip+gameFrameCounter] # 8B 05 ........
        lea r8, [rbx+0x20]                  # 4C 8D 43 20
        mov dword ptr [rsp+0x30], eax       # 89 44 24 30
        .byte 0x45, 0x33, 0xC9              # xor r9d, r9d
        mov qword ptr [rbx+0x20], r9        # unchanged: clear the change note
        xor eax, eax
        jmp 2f
1:      mov eax, 1
        mov qword ptr [rbx+0x20], rax       # changed: note it
2:      add rsp, 0x40
        pop rbx
        ret

# Resolution text.
#   48 8D ?? ?? ?? 48 89 ?? ?? ?? 48 8D ?? ?? ?? ?? ?? 48 89 ?? ?? ?? 66 0F ?? ?? ?? ?? 48 C7 ?? ?? ?? 0C
#   00 00 00 48 FF ?? 48 8D ?? ?? 66 ?? ?? 75 ?? E9 ?? ?? ?? ?? 32 ??
# int64 GameResolutionText(wchar_t* text)
# Hands the text over in rax, then measures it as the game does; returns its length in UTF-16 units
# (-1 for a null text, which the game does not measure).
        .globl GameResolutionText
        .globl resolution_string_site
GameResolutionText:
        push rbx
        push rsi
        push rdi
        sub rsp, 0x60                       # rsp is 16-byte aligned here: the movdqa needs that
        mov rax, rcx                        # the finished text
        mov rdi, rcx
        mov rbx, -1
        xor esi, esi
        pxor xmm0, xmm0
        test rcx, rcx
        jz 3f
resolution_string_site:
        lea rcx, [rsp+0x30]                 # 48 8D 4C 24 30: the hook point, rax = text
        mov qword ptr [rsp+0x28], rax       # 48 89 44 24 28
        lea rdx, [rip+gameResolutionTextTable] # 48 8D 15 ........
        mov qword ptr [rsp+0x20], rdx       # 48 89 54 24 20
        movdqa xmmword ptr [rsp+0x40], xmm0 # 66 0F 7F 44 24 40
        mov qword ptr [rsp+0x38], 12        # 48 C7 44 24 38 0C 00 00 00
1:      inc rbx                             # 48 FF C3
        lea rdx, [rdi+rbx*2]                # 48 8D 14 5F
        cmp word ptr [rdx], si              # 66 39 32
        jne 1b                              # 75 ..
        .byte 0xE9                          # jmp 2f, always the 32-bit form
        .long 2f - . - 4
        .byte 0x32, 0xC0                    # xor al, al: the path that has no text
3:      mov rax, -1
        jmp 4f
2:      mov rax, rbx
4:      add rsp, 0x60
        pop rdi
        pop rsi
        pop rbx
        ret

# The window-resolution list.
#   4C 8D ?? ?? ?? ?? ?? 49 8B ?? 4C 8D ?? ?? ?? ?? ?? 48 8D ?? ?? ?? ?? ?? E8 ?? ?? ?? ?? 48 3B ?? 74 ??
# uint64 GameWindowResolutionEntry(void)
# Returns the list's second entry (the one the game names 3840x2160) as width | height << 32.
        .globl GameWindowResolutionEntry
        .globl resolution_window_site
GameWindowResolutionEntry:
        push rbx
        sub rsp, 0x20
        xor ebx, ebx
resolution_window_site:
        lea r8, [rip+gameWindowResolutionListEnd] # 4C 8D 05 ........
        .byte 0x49, 0x8B, 0xC8              # mov rcx, r8
        lea r9, [rip+gameWindowResolutionCount] # 4C 8D 0D ........
        lea rdx, [rip+gameWindowResolutionList] # 48 8D 15 ........: offset 17, displacement at 20
        call GameReadResolutionEntry        # E8 ........
        .byte 0x48, 0x3B, 0xC3              # cmp rax, rbx
        je 1f                               # 74 ..: an empty entry
1:      add rsp, 0x20
        pop rbx
        ret

# rdx = list: returns entry 1 as width | height << 32.
GameReadResolutionEntry:
        mov eax, dword ptr [rdx+12]
        shl rax, 32
        mov ecx, dword ptr [rdx+8]
        or rax, rcx
        ret

# The internal-resolution lookup.
#   48 8B ?? 49 ?? ?? 48 ?? ?? 04 48 ?? ?? 48 63 ?? ?? ?? ?? ?? ?? 48 8B ?? ?? ?? ?? ?? ??
# uint64 GameInternalResolution(uint64 mode, uint64 index, uint64 pair)
# The lookup runs in `mode` (rax at the first byte) for the entry `index` (r11); `pair` is what the list
# holds there. Returns rax as the code after the lookup sees it.
        .globl GameInternalResolution
        .globl resolution_internal_site
GameInternalResolution:
        push rbx
        push rsi
        push rdi
        lea rbx, [rip+gameInternalResolutionList]
        mov qword ptr [rbx+16], r8
        lea rsi, [rip+gameInternalResolutionUsed]
        mov rax, rcx                        # the lookup's mode
        mov r11, rdx                        # the entry's index
        mov r10, 0x5A5A5A5A5A5A5A5A         # whatever the game had there: only the plugin gives it meaning
        xor edx, edx
resolution_internal_site:
        .byte 0x48, 0x8B, 0xF8              # mov rdi, rax: the first hook point, rax = mode
        .byte 0x49, 0x8B, 0xCB              # mov rcx, r11
        shl rcx, 4                          # 48 C1 E1 04
        .byte 0x48, 0x23, 0xCA              # and rcx, rdx: one row in this list
        .byte 0x48, 0x63, 0x94, 0x0B        # movsxd rdx, dword ptr [rbx+rcx+0]: the row count
        .long 0
        .byte 0x48, 0x8B, 0x84, 0x0B        # mov rax, qword ptr [rbx+rcx+16]: the pair
        .long 16
        mov qword ptr [rsi], rax            # offset 29, the second hook point, rax = pair, r11 = index
        .byte 0x48, 0x8B, 0xCF              # mov rcx, rdi
        pop rdi
        pop rsi
        pop rbx
        ret
