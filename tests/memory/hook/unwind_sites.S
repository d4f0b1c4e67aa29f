# Functions with unwind data (.pdata/.xdata from the .seh_ directives) whose hook points lie past their
# prologues, and callers that remember where their calls return, to check unwinding through a hook.
    .intel_syntax noprefix

    .data
    .balign 8
    .globl unwind_stop
unwind_stop:     .quad 0                # spin_framed runs until this is not zero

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

# void spin_framed(void): a frame, then a loop at the hook point until unwind_stop is set. Hooked, the
# loop's copy in the trampoline branches to itself: a thread stays in the trampoline.
    .globl spin_framed, spin_framed_hook
    .balign 16
    .seh_proc spin_framed
spin_framed:
    push rbx
    .seh_pushreg rbx
    sub rsp, 48
    .seh_stackalloc 48
    .seh_endprologue
    lea rbx, [rip + unwind_stop]
spin_framed_hook:
    mov eax, [rbx]
    test eax, eax
    jz spin_framed_hook
    add rsp, 48
    pop rbx
    ret
    .seh_endproc

# void call_spin(void): calls spin_framed; call_spin_return is where it returns.
    .globl call_spin, call_spin_return
    .balign 16
    .seh_proc call_spin
call_spin:
    sub rsp, 40
    .seh_stackalloc 40
    .seh_endprologue
    call spin_framed
call_spin_return:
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
