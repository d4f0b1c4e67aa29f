#pragma once
// The registers of a game thread at a hook point, as the stub saves them on that thread's stack. A callback
// may change any of them but rsp: a change of rsp is dropped, the thread goes on with the rsp it had (the
// stub's frame lies below it, and moving the game's stack is not something a hook can do soundly). Beyond
// this record the stub keeps the rest of the processor's state the system has enabled (the ymm and zmm
// upper halves, zmm16-31, the opmask registers, MXCSR, the x87 state) and gives it back unchanged,
// whatever the callback's code does to it; changes of xmm0-15 here reach the game with their upper halves
// kept.
#include <cstddef>
#include <cstdint>

union HookXmm
{
    float f32[4];
    double f64[2];
    std::uint32_t u32[4];
    std::uint64_t u64[2];
};
static_assert(sizeof(HookXmm) == 16);

struct HookContext
{
    HookXmm xmm0, xmm1, xmm2, xmm3, xmm4, xmm5, xmm6, xmm7;
    HookXmm xmm8, xmm9, xmm10, xmm11, xmm12, xmm13, xmm14, xmm15;
    std::uintptr_t rflags;
    std::uintptr_t r15, r14, r13, r12, r11, r10, r9, r8;
    std::uintptr_t rdi, rsi, rdx, rcx, rbx, rax, rbp;
    std::uintptr_t rsp;              // the thread's rsp at the hook point; a change here is dropped
    std::uintptr_t stubStackPointer; // where the stub keeps its frame: callbacks leave it alone
    std::uintptr_t resumeAddress;    // where the thread continues: the trampoline unless a callback moves it
};

// The stub addresses every field by these offsets; keep the layout fixed.
static_assert(offsetof(HookContext, xmm15) == 15 * 16);
static_assert(offsetof(HookContext, rflags) == 256);
static_assert(offsetof(HookContext, r15) == 264);
static_assert(offsetof(HookContext, r8) == 264 + 7 * 8);
static_assert(offsetof(HookContext, rax) == 264 + 13 * 8);
static_assert(offsetof(HookContext, rsp) == 264 + 15 * 8);
static_assert(offsetof(HookContext, stubStackPointer) == 264 + 16 * 8);
static_assert(offsetof(HookContext, resumeAddress) == 264 + 17 * 8);
static_assert(sizeof(HookContext) == 264 + 18 * 8);

using MidHookCallback = void (*)(HookContext& ctx);
