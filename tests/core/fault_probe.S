# A read that faults on an unreadable address; the tests' own handler goes on after it.
    .intel_syntax noprefix
    .text

#   8B 01                          mov eax, [rcx]      <- fault_probe_read
#   C3                             ret                 <- fault_probe_read_after
.globl fault_probe_read
.globl fault_probe_read_after
fault_probe_read:
    mov eax, dword ptr [rcx]
fault_probe_read_after:
    ret
