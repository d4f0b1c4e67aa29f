# A read the game expects to fault now and then: its own exception handler goes on after it (faults.cpp).
    .intel_syntax noprefix
    .text

#   8B 01                          mov eax, [rcx]      <- game_fault_read (faults on an unreadable rcx)
#   C3                             ret                 <- game_fault_read_after
.globl game_fault_read
.globl game_fault_read_after
game_fault_read:
    mov eax, dword ptr [rcx]
game_fault_read_after:
    ret
