#pragma once
// What the sweeps over real code share: the callback's body, the crash report a process writes before it
// ends, formatted by hand (the crashed thread may hold the C run-time's locks), and the pipes to the child
// processes that run them.
#include "memory/hook/context.hpp"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline volatile std::uint64_t registerSink = 0;

// Reads every field of the record and does nothing else.
inline void ReadEveryRegister(HookContext& ctx)
{
    std::uint64_t sum = 0;
    for (const HookXmm* x = &ctx.xmm0; x <= &ctx.xmm15; ++x)
        sum += x->u64[0] ^ x->u64[1];
    sum += ctx.rflags + ctx.r15 + ctx.r14 + ctx.r13 + ctx.r12 + ctx.r11 + ctx.r10 + ctx.r9 + ctx.r8;
    sum += ctx.rdi + ctx.rsi + ctx.rdx + ctx.rcx + ctx.rbx + ctx.rax + ctx.rbp + ctx.rsp;
    sum += ctx.stubStackPointer + ctx.resumeAddress;
    registerSink = sum;
}

inline char* AppendHex(char* at, std::uint64_t value)
{
    *at++ = ' ';
    *at++ = '0';
    *at++ = 'x';
    for (int i = 0; i < 16; ++i)
        *at++ = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
    return at;
}

// The exceptions that end a process that does not handle them: a hook sent a thread astray.
inline bool IsCrash(DWORD code)
{
    return code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_ILLEGAL_INSTRUCTION ||
           code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_BREAKPOINT ||
           code == EXCEPTION_INT_DIVIDE_BY_ZERO || code == EXCEPTION_STACK_OVERFLOW ||
           code == EXCEPTION_DATATYPE_MISALIGNMENT;
}

inline std::atomic<bool> crashReported{false};

// Writes "crash" and `values` in hexadecimal, then `tail`, as one line to `out`, and ends the process. A
// second thread that crashes meanwhile waits for that end.
inline void ReportCrashAndEnd(HANDLE out, const std::uint64_t* values, std::size_t count, const char* tail)
{
    if (crashReported.exchange(true))
        for (;;)
            Sleep(INFINITE);
    char line[1024] = "\ncrash";
    char* at = line + 6;
    for (std::size_t i = 0; i < count && i < 16; ++i)
        at = AppendHex(at, values[i]);
    const std::size_t room = static_cast<std::size_t>(line + sizeof(line) - 1 - at);
    const std::size_t tailLength = std::strlen(tail) < room ? std::strlen(tail) : room;
    std::memcpy(at, tail, tailLength);
    at += tailLength;
    *at++ = '\n';
    DWORD written = 0;
    WriteFile(out, line, static_cast<DWORD>(at - line), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
}

// A pipe of which a child process inherits one end: the read end when `childReads`, else the write end.
inline void ChildPipe(HANDLE& read, HANDLE& write, bool childReads)
{
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    CreatePipe(&read, &write, &inherit, 0);
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

// The start-up record of a child process that reads `input` and writes both of its output streams to
// `output`.
inline STARTUPINFOW StandardHandles(HANDLE input, HANDLE output)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    return startup;
}
