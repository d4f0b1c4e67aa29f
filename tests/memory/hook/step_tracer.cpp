#include "step_tracer.hpp"

#include "memory/hook/decoder.hpp"

#include <windows.h>

extern "C"
{
    std::uint64_t traced_run(std::uint64_t (*run)());
    extern std::uint8_t traced_run_return[], traced_run_end[], traced_run_abort[];
}

namespace
{
constexpr DWORD kTrapFlag = 0x100;
constexpr int kShadowDepth = 256;

struct ShadowEntry
{
    std::uintptr_t returnAddress;
    bool systemCall; // pushed by a call in a system DLL
};

// One trace at a time; the handler reads and writes these only on the traced thread.
DWORD tracedThread = 0;
long stepLimit = 0;
std::uintptr_t watchBegin = 0, watchEnd = 0;
std::uintptr_t exeBegin = 0, exeEnd = 0;
TraceResult result;
ShadowEntry shadow[kShadowDepth];
int shadowTop = 0;

// Code of a system DLL (Wine's, which is not built for shadow stacks and whose system call path returns
// its own way): the model checks the rets of the test program and of the kit's memory only.
bool InSystemCode(std::uintptr_t rip)
{
    if (rip >= exeBegin && rip < exeEnd) return false;
    MEMORY_BASIC_INFORMATION region{};
    return VirtualQuery(reinterpret_cast<void*>(rip), &region, sizeof(region)) && region.Type == MEM_IMAGE;
}

// A ret to `target`: the entry it matches, with only system DLLs' calls above it (whose rets the model does
// not hold them to), or -1.
int MatchingEntry(std::uintptr_t target)
{
    for (int i = shadowTop - 1; i >= 0; --i)
    {
        if (shadow[i].returnAddress == target) return i;
        if (!shadow[i].systemCall) return -1;
    }
    return -1;
}

bool IsRet(const DecodedInstruction& insn, const std::uint8_t* code)
{
    const std::uint8_t op = code[insn.opcodeOffset];
    return insn.opcodeMap == 0 && (op == 0xC3 || op == 0xC2 || op == 0xCB || op == 0xCA);
}

// What the instruction about to run at `rip` does to the shadow stack.
void Model(const CONTEXT& context, bool systemCode)
{
    const auto* code = reinterpret_cast<const std::uint8_t*>(context.Rip);
    const DecodedInstruction insn = DecodeInstruction(code, 15);
    if (insn.call != CallKind::None)
    {
        if (shadowTop < kShadowDepth) shadow[shadowTop++] = {context.Rip + insn.length, systemCode};
        return;
    }
    if (!IsRet(insn, code)) return;
    const int match = MatchingEntry(*reinterpret_cast<const std::uintptr_t*>(context.Rsp));
    if (match >= 0)
    {
        shadowTop = match;
        return;
    }
    if (systemCode) return;
    if (!result.mismatchedRets++) result.firstMismatch = context.Rip; // the processor would fault here
}

LONG CALLBACK Step(EXCEPTION_POINTERS* exception)
{
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP ||
        GetCurrentThreadId() != tracedThread)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT& context = *exception->ContextRecord;
    const std::uintptr_t rip = context.Rip;
    if (rip >= reinterpret_cast<std::uintptr_t>(traced_run_return) &&
        rip <= reinterpret_cast<std::uintptr_t>(traced_run_end))
    {
        context.EFlags &= ~kTrapFlag; // back in traced_run: done
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    const bool systemCode = InSystemCode(rip);
    if (!systemCode && ++result.steps > stepLimit)
    {
        context.Rip = reinterpret_cast<std::uintptr_t>(traced_run_abort);
        context.EFlags &= ~kTrapFlag;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (rip >= watchBegin && rip < watchEnd) ++result.stepsInWatch;
    Model(context, systemCode);
    context.EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
}
} // namespace

TraceResult TraceRun(std::uint64_t (*run)(), long limit, std::uintptr_t begin, std::uintptr_t end)
{
    result = TraceResult{};
    stepLimit = limit;
    watchBegin = begin;
    watchEnd = end;
    shadow[0] = {reinterpret_cast<std::uintptr_t>(traced_run_return), false}; // the call that starts it
    shadowTop = 1;
    const auto* exe = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        exe + reinterpret_cast<const IMAGE_DOS_HEADER*>(exe)->e_lfanew);
    exeBegin = reinterpret_cast<std::uintptr_t>(exe);
    exeEnd = exeBegin + nt->OptionalHeader.SizeOfImage;
    tracedThread = GetCurrentThreadId();
    void* handler = AddVectoredExceptionHandler(1, Step);
    const std::uint64_t value = traced_run(run);
    RemoveVectoredExceptionHandler(handler);
    tracedThread = 0;
    result.value = value;
    result.cameOut = result.steps <= stepLimit;
    return result;
}
