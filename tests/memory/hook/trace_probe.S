# The single-step tracer's way in and out (step_tracer.cpp), and code for it to trace: a hand-made push/ret
# and hook sites whose displaced instructions end in a call.
    .intel_syntax noprefix

    .data
    .balign 8
traced_saved_rsp:   .quad 0
site_call_pointer:  .quad site_call_callee

    .text

# uint64_t traced_run(uint64_t (*run)(void)): calls `run` with the trap flag set, so that the thread stops
# after every instruction of it; returns its result. traced_run_return is the address the call pushes;
# from there on the tracer lets the thread run. A thread the tracer gives up on goes on at
# traced_run_abort, which returns -1 from the frame saved here.
    .globl traced_run, traced_run_return, traced_run_end, traced_run_abort
    .balign 16
traced_run:
    .irp reg, rbx, rbp, rsi, rdi, r12, r13, r14, r15
    push \reg
    .endr
    sub rsp, 40
    mov [rip + traced_saved_rsp], rsp
    pushfq
    or qword ptr [rsp], 0x100
    popfq                           # the first stop comes after the call, at the first instruction of run
    call rcx
traced_run_return:
    pushfq
    and qword ptr [rsp], -0x101
    popfq
traced_run_end:
    add rsp, 40
    .irp reg, r15, r14, r13, r12, rdi, rsi, rbp, rbx
    pop \reg
    .endr
    ret
traced_run_abort:
    mov rsp, [rip + traced_saved_rsp]
    mov rax, -1
    jmp traced_run_end

# uint64_t push_ret_function(void): returns 42 by way of a ret to an address that no call pushed.
    .globl push_ret_function
    .balign 16
push_ret_function:
    lea rax, [rip + 1f]
    push rax
    ret
1:  mov eax, 42
    ret

site_call_callee:                   # rax * 2
    add rax, rax
    ret

# uint64_t site_call_rel32(uint64_t a, uint64_t b) = 2a + b: the five bytes a hook at site_call_rel32_hook
# displaces end in call rel32 (mov rax, rcx is 3 bytes).
    .globl site_call_rel32, site_call_rel32_hook
    .balign 16
site_call_rel32:
    sub rsp, 40
site_call_rel32_hook:
    mov rax, rcx
    call site_call_callee
    add rax, rdx
    add rsp, 40
    ret

# uint64_t site_call_rip(uint64_t a, uint64_t b) = 2a + b: the same with call qword [rip + pointer].
    .globl site_call_rip, site_call_rip_hook
    .balign 16
site_call_rip:
    sub rsp, 40
site_call_rip_hook:
    mov rax, rcx
    call [rip + site_call_pointer]
    add rax, rdx
    add rsp, 40
    ret
