# Functions with unwind data (.pdata/.xdata from the .seh_ directives) whose hook points lie past their
# prologues, and callers that remember where their calls return, to check unwinding through a hook.
    .intel_syntax noprefix

    .data
    .balign 8
    .globl unwind_probe
unwind_probe:    .quad 0                # what the load at park_framed's hook point reads: a page the test
                                        # makes unreadable, so that the load faults where it runs

    .text

# void framed_function(void (*inner)(void)): a frame with rbx, rbp and rsi pushed and 40 bytes
# allocated; loads known values into them before the hook point, then calls `inner` (may be null).
    .globl framed_function, framed_function_hook
    .balign 16
    .seh_proc framed_function
framed_function:
    push rbx
    .seh_pushreg rbx
    push rbp
    .seh_pushreg rbp
    push rsi
    .seh_pushreg rsi
    sub rsp, 32
    .seh_stackalloc 32
    .seh_endprologue
    mov rsi, rcx
    mov rbx, 0x0B0B0B0B0B0B0B0B
    mov rbp, 0x0D0D0D0D0D0D0D0D
framed_function_hook:
    .byte 0x0F, 0x1F, 0x44, 0x00, 0x00      # nop dword ptr [rax + rax + 0]
    test rsi, rsi
    jz 1f
    call rsi
1:
    add rsp, 32
    pop rsi
    pop rbp
    pop rbx
    ret
    .seh_endproc

# void call_framed(void (*inner)(void)): calls framed_function; call_framed_return is where it returns.
    .globl call_framed, call_framed_return
    .balign 16
    .seh_proc call_framed
call_framed:
    sub rsp, 40
    .seh_stackalloc 40
    .seh_endprologue
    call framed_function
call_framed_return:
    nop
    add rsp, 40
    ret
    .seh_endproc

# void park_framed(void): a frame, then at the hook point a load from unwind_probe. Hooked, the load runs
# in the trampoline (it is not the first displaced instruction), and with unwind_probe unreadable the thread
# stops there: its exception's context is a thread stopped in the trampoline, with the game's frame.
    .globl park_framed, park_framed_hook
    .balign 16
    .seh_proc park_framed
park_framed:
    push rbx
    .seh_pushreg rbx
    sub rsp, 48
    .seh_stackalloc 48
    .seh_endprologue
    mov rbx, [rip + unwind_probe]
park_framed_hook:
    .byte 0x66, 0x90                        # xchg ax, ax (a two-byte nop)
    mov eax, [rbx]                          # 2 bytes: the jump covers the nop, the load and the next nop
    nop
    add rsp, 48
    pop rbx
    ret
    .seh_endproc

# void call_park(void): calls park_framed; call_park_return is where it returns.
    .globl call_park, call_park_return
    .balign 16
    .seh_proc call_park
call_park:
    sub rsp, 40
    .seh_stackalloc 40
    .seh_endprologue
    call park_framed
call_park_return:
    nop
    add rsp, 40
    ret
    .seh_endproc

# void call_at_end(void (*callee)(void)): the displaced instructions at the hook point end in a call.
    .globl call_at_end, call_at_end_hook
    .balign 16
    .seh_proc call_at_end
call_at_end:
    push rbx
    .seh_pushreg rbx
    sub rsp, 32
    .seh_stackalloc 32
    .seh_endprologue
    mov rbx, rcx
call_at_end_hook:
    mov rax, rbx                            # 3 bytes
    call rax                                # 2 bytes: the hook's jump covers both
    add rsp, 32
    pop rbx
    ret
    .seh_endproc

# void nonvolatile_function(void): saves every nonvolatile register (rbx, rbp, rsi, rdi, r12-r15 pushed,
# xmm6-xmm15 stored in the 168 bytes allocated) and puts a known value in each before the hook point: an
# unwind of the hook's frame must give all of them back. The value of a register is its number in every
# byte (xmm registers: 0x10 + number in the low quadword).
    .globl nonvolatile_function, nonvolatile_function_hook
    .balign 16
    .seh_proc nonvolatile_function
nonvolatile_function:
    .irp reg, rbx, rbp, rsi, rdi, r12, r13, r14, r15
    push \reg
    .seh_pushreg \reg
    .endr
    sub rsp, 168
    .seh_stackalloc 168
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movaps [rsp + 16 * (\n - 6)], xmm\n
    .seh_savexmm xmm\n, 16 * (\n - 6)
    .endr
    .seh_endprologue
    mov rbx, 0x0303030303030303
    mov rbp, 0x0505050505050505
    mov rsi, 0x0606060606060606
    mov rdi, 0x0707070707070707
    mov r12, 0x0C0C0C0C0C0C0C0C
    mov r13, 0x0D0D0D0D0D0D0D0D
    mov r14, 0x0E0E0E0E0E0E0E0E
    mov r15, 0x0F0F0F0F0F0F0F0F
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    mov eax, 0x10 + \n
    movq xmm\n, rax
    .endr
nonvolatile_function_hook:
    .byte 0x0F, 0x1F, 0x44, 0x00, 0x00      # nop dword ptr [rax + rax + 0]
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movaps xmm\n, [rsp + 16 * (\n - 6)]
    .endr
    add rsp, 168
    .irp reg, r15, r14, r13, r12, rdi, rsi, rbp, rbx
    pop \reg
    .endr
    ret
    .seh_endproc

# void call_nonvolatile(void): calls nonvolatile_function; call_nonvolatile_return is where it returns.
    .globl call_nonvolatile, call_nonvolatile_return
    .balign 16
    .seh_proc call_nonvolatile
call_nonvolatile:
    sub rsp, 40
    .seh_stackalloc 40
    .seh_endprologue
    call nonvolatile_function
call_nonvolatile_return:
    nop
    add rsp, 40
    ret
    .seh_endproc

# void park_frame_pointer(void): like park_framed with rbp as frame register 32 bytes into the frame
# (UWOP_SET_FPREG), rbx, rsi and xmm6 saved and given values of its own before the load at the hook point.
    .globl park_frame_pointer, park_frame_pointer_hook
    .balign 16
    .seh_proc park_frame_pointer
park_frame_pointer:
    push rbp
    .seh_pushreg rbp
    push rbx
    .seh_pushreg rbx
    push rsi
    .seh_pushreg rsi
    sub rsp, 48
    .seh_stackalloc 48
    lea rbp, [rsp + 32]
    .seh_setframe rbp, 32
    movaps [rbp - 16], xmm6
    .seh_savexmm xmm6, 16
    .seh_endprologue
    mov rbx, 0x0B0B0B0B0B0B0B0B
    mov eax, 0x16
    movq xmm6, rax
    mov rsi, [rip + unwind_probe]
park_frame_pointer_hook:
    .byte 0x66, 0x90                        # xchg ax, ax (a two-byte nop)
    mov eax, [rsi]                          # 2 bytes: the jump covers the nop, the load and the next nop
    nop
    movaps xmm6, [rbp - 16]
    add rsp, 48
    pop rsi
    pop rbx
    pop rbp
    ret
    .seh_endproc

# void call_park_frame_pointer(void): calls park_frame_pointer; call_park_frame_pointer_return is where it
# returns.
    .globl call_park_frame_pointer, call_park_frame_pointer_return
    .balign 16
    .seh_proc call_park_frame_pointer
call_park_frame_pointer:
    sub rsp, 40
    .seh_stackalloc 40
    .seh_endprologue
    call park_frame_pointer
call_park_frame_pointer_return:
    nop
    add rsp, 40
    ret
    .seh_endproc

# The callee of the two functions below: jumps on to the function in unwind_callee.
    .data
    .balign 8
    .globl unwind_callee
unwind_callee:   .quad 0
    .text
    .balign 16
unwind_callee_thunk:
    jmp [rip + unwind_callee]

# void call_rel32_at_end(void), void call_rip_at_end(void): a frame (rbx pushed, 32 bytes allocated), then
# at the hook point a 3-byte move and a call that the hook's jump covers both of: call rel32, or
# call qword [rip + unwind_callee].
    .globl call_rel32_at_end, call_rel32_at_end_hook
    .balign 16
    .seh_proc call_rel32_at_end
call_rel32_at_end:
    push rbx
    .seh_pushreg rbx
    sub rsp, 32
    .seh_stackalloc 32
    .seh_endprologue
call_rel32_at_end_hook:
    mov rax, rbx
    call unwind_callee_thunk
    nop
    add rsp, 32
    pop rbx
    ret
    .seh_endproc

    .globl call_rip_at_end, call_rip_at_end_hook
    .balign 16
    .seh_proc call_rip_at_end
call_rip_at_end:
    push rbx
    .seh_pushreg rbx
    sub rsp, 32
    .seh_stackalloc 32
    .seh_endprologue
call_rip_at_end_hook:
    mov rax, rbx
    call [rip + unwind_callee]
    nop
    add rsp, 32
    pop rbx
    ret
    .seh_endproc

# void call_displaced(void (*function)(void)): calls `function`; call_displaced_return is where it returns.
    .globl call_displaced, call_displaced_return
    .balign 16
    .seh_proc call_displaced
call_displaced:
    sub rsp, 40
    .seh_stackalloc 40
    .seh_endprologue
    call rcx
call_displaced_return:
    nop
    add rsp, 40
    ret
    .seh_endproc
