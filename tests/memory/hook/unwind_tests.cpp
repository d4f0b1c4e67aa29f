// Exceptions and stack walks that pass through a hook's stub or trampoline reach the game's own frames as
// if the hook were not there.
#include "memory/hook/callback_check.hpp"
#include "memory/hook/mid_hook.hpp"
#include "memory/hook/near_alloc.hpp"
#include "memory/hook/stub.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

extern "C"
{
    void framed_function(void (*inner)());
    extern std::uint8_t framed_function_hook[];
    void call_framed(void (*inner)());
    extern std::uint8_t call_framed_return[];
    void call_park();
    extern std::uint8_t call_park_return[];
    extern std::uint8_t park_framed_hook[];
    extern const void* volatile unwind_probe;
    void call_at_end(void (*callee)());
    extern std::uint8_t call_at_end_hook[];
    extern std::uint8_t nonvolatile_function_hook[];
    void call_nonvolatile();
    extern std::uint8_t call_nonvolatile_return[];
    void call_park_frame_pointer();
    extern std::uint8_t call_park_frame_pointer_return[];
    extern std::uint8_t park_frame_pointer_hook[];
    void light_spin_callback(HookContext&);
    extern volatile std::uint64_t light_stop;
}

namespace
{
constexpr std::uint64_t kFramedRbx = 0x0B0B0B0B0B0B0B0Bull;
constexpr std::uint64_t kFramedRbp = 0x0D0D0D0D0D0D0D0Dull;

struct Frame
{
    std::uint64_t rip, rsp, rbx, rbp;
};

// Walks the thread's stack from `context` the way debuggers and crash reporters do, one frame per entry.
int WalkFrames(CONTEXT context, Frame* frames, int capacity)
{
    int count = 0;
    while (count < capacity && context.Rip)
    {
        DWORD64 imageBase = 0;
        RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (function)
        {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData,
                             &establisher, nullptr);
        }
        else
        {
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp); // a leaf
            context.Rsp += 8;
        }
        frames[count++] = {context.Rip, context.Rsp, context.Rbx, context.Rbp};
    }
    return count;
}

// Index of the frame whose rip is `rip`, or -1.
int FindFrame(const Frame* frames, int count, std::uintptr_t rip)
{
    for (int i = 0; i < count; ++i)
        if (frames[i].rip == rip) return i;
    return -1;
}

Frame walked[32];
int walkedCount = 0;
std::uintptr_t siteRsp = 0;

void WalkFromCallback(HookContext& ctx)
{
    siteRsp = ctx.rsp;
    CONTEXT context{};
    RtlCaptureContext(&context);
    walkedCount = WalkFrames(context, walked, 32);
}

void ThrowFromCallback(HookContext&)
{
    throw 42;
}

int CatchAround(void (*run)())
{
    try
    {
        run();
    }
    catch (int value)
    {
        return value;
    }
    return 0;
}

void RunFramed()
{
    call_framed(nullptr);
}

[[noreturn]] void Thrower()
{
    throw 7;
}

void RunCallAtEnd()
{
    call_at_end(Thrower);
}

// The x64 unwinder as Microsoft's "x64 exception handling" documentation describes it, written from that
// text, to check the records the kit registers against the documented algorithm and not only against
// Wine's unwinder (which computes the frame once and then sets rsp from it at UWOP_SET_FPREG).

// The general registers in CONTEXT follow the instruction encoding's numbers (rax, rcx, rdx, rbx, rsp, ...).
DWORD64& Gpr(CONTEXT& context, unsigned reg)
{
    return (&context.Rax)[reg];
}

M128A& Xmm(CONTEXT& context, unsigned reg)
{
    return (&context.Xmm0)[reg];
}

// A wrong frame points anywhere: reads that fail make the model fail instead of faulting.
bool ReadStack(DWORD64 address, void* out, std::size_t size)
{
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, size, &done) &&
           done == size;
}

bool Pop(CONTEXT& context, DWORD64& into)
{
    if (!ReadStack(context.Rsp, &into, 8)) return false;
    context.Rsp += 8;
    return true;
}

// Slots a code takes: the operation, then its offset or size.
unsigned ModelCodeSlots(std::uint8_t op, std::uint8_t info)
{
    switch (op)
    {
    case 1: // UWOP_ALLOC_LARGE: the size / 8 in one slot, or whole in two
        return info ? 3 : 2;
    case 4: // UWOP_SAVE_NONVOL, UWOP_SAVE_XMM128: the offset scaled in one slot
    case 8:
        return 2;
    case 5: // the _FAR forms: the offset whole in two slots
    case 9:
        return 3;
    default:
        return 1;
    }
}

std::uint32_t Operand(const std::uint8_t* code, unsigned slots)
{
    std::uint32_t value = 0;
    std::memcpy(&value, code + 2, slots == 2 ? 2 : 4);
    return value;
}

// Applies one unwind code to the context as it stands. `frameBase` is the start of the fixed stack
// allocation that save offsets count from. False on a code the model does not know or a failed read.
bool ApplyCode(CONTEXT& context, const std::uint8_t* code, unsigned frameRegister, unsigned frameOffset,
               DWORD64 frameBase, bool& machineFrame)
{
    const std::uint8_t op = code[1] & 0x0F;
    const std::uint8_t info = code[1] >> 4;
    const unsigned slots = ModelCodeSlots(op, info);
    switch (op)
    {
    case 0: // UWOP_PUSH_NONVOL: the register was pushed
        return Pop(context, Gpr(context, info));
    case 1: // UWOP_ALLOC_LARGE
        context.Rsp += info ? Operand(code, slots) : 8 * Operand(code, slots);
        return true;
    case 2: // UWOP_ALLOC_SMALL: 8 to 128 bytes
        context.Rsp += 8 * (info + 1);
        return true;
    case 3: // UWOP_SET_FPREG: the frame register was set to rsp + 16 * FrameOffset; its value now
        context.Rsp = Gpr(context, frameRegister) - 16 * frameOffset;
        return true;
    case 4: // UWOP_SAVE_NONVOL(_FAR): the register was stored at an offset into the fixed allocation
    case 5:
        return ReadStack(frameBase + (op == 4 ? 8 * Operand(code, slots) : Operand(code, slots)),
                         &Gpr(context, info), 8);
    case 8: // UWOP_SAVE_XMM128(_FAR): all 128 bits, the short offset scaled by 16
    case 9:
        return ReadStack(frameBase + (op == 8 ? 16 * Operand(code, slots) : Operand(code, slots)),
                         &Xmm(context, info), 16);
    case 10: // UWOP_PUSH_MACHFRAME: rip, cs, rflags, the old rsp, ss at rsp (after an error code if info is
             // 1)
    {
        const DWORD64 frame = context.Rsp + (info ? 8 : 0);
        machineFrame = true;
        return ReadStack(frame, &context.Rip, 8) && ReadStack(frame + 24, &context.Rsp, 8);
    }
    default:
        return false;
    }
}

// One step of the documented unwind procedure: the function entry of the context's rip (none: a leaf,
// whose return address is at rsp); its record's codes in array order, each applied to the context as it
// stands, inside the prologue (rip no further from the function's start than SizeOfProlog) only those
// whose CodeOffset is not past rip; then the records it chains to. Save offsets count from the start of
// the fixed allocation: rsp without a frame register, else the frame register minus 16 * FrameOffset (the
// rsp it was set from), both as the function left them. A machine frame sets rip and rsp itself; without
// one the return address is popped. Epilogues are not simulated: nothing here unwinds from one.
bool ModelUnwind(CONTEXT& context)
{
    DWORD64 imageBase = 0;
    const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
    if (!function) return Pop(context, context.Rip);
    const DWORD64 pc = context.Rip;
    const auto* first = reinterpret_cast<const std::uint8_t*>(imageBase + function->UnwindData);
    const DWORD64 frameBase =
        (first[3] & 0x0F) ? Gpr(context, first[3] & 0x0F) - 16 * (first[3] >> 4) : context.Rsp;
    bool machineFrame = false;
    for (int depth = 0; depth < 32; ++depth)
    {
        const auto* info = reinterpret_cast<const std::uint8_t*>(imageBase + function->UnwindData);
        const unsigned version = info[0] & 7, flags = info[0] >> 3, count = info[2];
        if (version != 1) return false;
        const DWORD64 offset = pc - (imageBase + function->BeginAddress);
        const bool inPrologue = offset <= info[1];
        for (unsigned slot = 0; slot < count;)
        {
            const std::uint8_t* code = info + 4 + 2 * slot;
            slot += ModelCodeSlots(code[1] & 0x0F, code[1] >> 4);
            if (inPrologue && code[0] > offset) continue;
            if (!ApplyCode(context, code, info[3] & 0x0F, info[3] >> 4, frameBase, machineFrame))
                return false;
        }
        if (!(flags & UNW_FLAG_CHAININFO)) break;
        function = reinterpret_cast<const RUNTIME_FUNCTION*>(info + 4 + 2 * ((count + 1) & ~1u));
    }
    return machineFrame || Pop(context, context.Rip);
}

// The same step by the system's unwinder.
bool SystemUnwind(CONTEXT& context)
{
    DWORD64 imageBase = 0;
    RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
    if (!function) return Pop(context, context.Rip);
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData,
                     &establisher, nullptr);
    return true;
}

struct Unwinder
{
    const char* name;
    bool (*step)(CONTEXT&);
};
constexpr Unwinder kUnwinders[] = {{"the documented algorithm", ModelUnwind},
                                   {"RtlVirtualUnwind", SystemUnwind}};
constexpr int kUnwinderCount = 2;

// What an unwind gave: rip, rsp, the nonvolatile registers.
struct Unwound
{
    bool ok = false;
    DWORD64 rip = 0, rsp = 0;
    DWORD64 gpr[16] = {};
    M128A xmm[16] = {};
};

constexpr unsigned kNonvolatileGprs[] = {3, 5, 6, 7, 12, 13, 14, 15}; // rbx, rbp, rsi, rdi, r12-r15

Unwound Take(bool ok, CONTEXT& context)
{
    Unwound unwound;
    unwound.ok = ok;
    unwound.rip = context.Rip;
    unwound.rsp = context.Rsp;
    for (unsigned reg = 0; reg < 16; ++reg)
    {
        unwound.gpr[reg] = Gpr(context, reg);
        unwound.xmm[reg] = Xmm(context, reg);
    }
    return unwound;
}

// In a hook slot (allocated memory): its stub comes first, the trampoline after it.
bool InSlot(DWORD64 rip)
{
    MEMORY_BASIC_INFORMATION region{};
    return VirtualQuery(reinterpret_cast<void*>(rip), &region, sizeof(region)) && region.Type == MEM_PRIVATE;
}

bool InStub(DWORD64 rip)
{
    return InSlot(rip) && rip % kHookSlotSize < kMaxStubSize;
}

bool InTrampoline(DWORD64 rip)
{
    return InSlot(rip) && rip % kHookSlotSize >= kMaxStubSize;
}

// From inside the callback: the game's registers as the stub saved them, and for each unwinder the frame
// the stub's frame unwinds to and the one after it. The system's unwinder first leaves the callback's own
// frames (they are the test's, not the kit's).
HookContext seenContext;
Unwound fromStub[kUnwinderCount][2];

// Each unwinder's two frames from `context`, which must be in the stub.
void UnwindFromStub(const CONTEXT& context)
{
    const bool reachedStub = InStub(context.Rip);
    for (int u = 0; u < kUnwinderCount; ++u)
    {
        CONTEXT walk = context;
        bool ok = reachedStub;
        for (Unwound& frame : fromStub[u])
        {
            ok = ok && kUnwinders[u].step(walk);
            frame = Take(ok, walk);
        }
    }
}

void UnwindFromCallback(HookContext& ctx)
{
    seenContext = ctx;
    CONTEXT context{};
    RtlCaptureContext(&context);
    for (int step = 0; step < 8 && !InStub(context.Rip); ++step)
        SystemUnwind(context);
    UnwindFromStub(context);
}

void ExpectSameRegisters(const Unwound& got, const Unwound& expected)
{
    EXPECT_EQ(got.rip, expected.rip);
    EXPECT_EQ(got.rsp, expected.rsp);
    for (unsigned reg : kNonvolatileGprs)
        EXPECT_EQ(got.gpr[reg], expected.gpr[reg]) << "general register " << reg;
    for (unsigned reg = 6; reg < 16; ++reg)
        EXPECT_TRUE(!std::memcmp(&got.xmm[reg], &expected.xmm[reg], sizeof(M128A))) << "xmm" << reg;
}

// A game function whose load at the hook point runs in the trampoline, and its caller.
struct ParkCase
{
    const char* name;
    void (*caller)();
    std::uint8_t* hookPoint;
    std::uint8_t* callerReturn;
};
const ParkCase kParkCases[] = {
    {"pushes and an allocation", call_park, park_framed_hook, call_park_return},
    {"rbp as frame register, xmm6 saved", call_park_frame_pointer, park_frame_pointer_hook,
     call_park_frame_pointer_return},
};

// A thread stopped at a known place: the load of a park function faults on the probe page, and the
// exception handler keeps the thread there (inside the handler, its context as the fault left it) until
// the test has read that context and made the page readable again; the load then runs once more.
struct ParkedThread
{
    void* page = nullptr; // unreadable while the thread is to stop
    HANDLE stopped = nullptr;
    HANDLE release = nullptr;
    CONTEXT context{};
};
ParkedThread parked;

LONG CALLBACK ParkAtProbeFault(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2 ||
        record.ExceptionInformation[1] != reinterpret_cast<ULONG_PTR>(parked.page))
        return EXCEPTION_CONTINUE_SEARCH;
    parked.context = *info->ContextRecord;
    SetEvent(parked.stopped);
    WaitForSingleObject(parked.release, INFINITE);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Readies the probe page and the handler; `Release` lets the stopped thread go on and takes them away.
void* parkHandler = nullptr;
void PrepareParking()
{
    parked.page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    parked.stopped = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    parked.release = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    unwind_probe = parked.page;
    parkHandler = AddVectoredExceptionHandler(1, ParkAtProbeFault);
}

void ReleaseParking(HANDLE thread)
{
    DWORD old = 0;
    VirtualProtect(parked.page, 4096, PAGE_READONLY, &old);
    SetEvent(parked.release);
    WaitForSingleObject(thread, INFINITE);
    RemoveVectoredExceptionHandler(parkHandler);
    CloseHandle(parked.stopped);
    CloseHandle(parked.release);
    VirtualFree(parked.page, 0, MEM_RELEASE);
}

void (*threadCaller)() = nullptr;

// A thread that runs `caller`.
HANDLE StartCaller(void (*caller)())
{
    threadCaller = caller;
    return CreateThread(
        nullptr, 0,
        [](void*) -> DWORD
        {
            threadCaller();
            return 0;
        },
        nullptr, 0, nullptr);
}

// Suspends `thread` once its rip is where `at` says, a place the thread stays in once it is there; false
// when it was not seen there within a minute (it never got there).
bool SuspendWhere(HANDLE thread, CONTEXT& context, bool (*at)(DWORD64 rip))
{
    for (const ULONGLONG until = GetTickCount64() + 60000; GetTickCount64() < until;)
    {
        Sleep(1);
        SuspendThread(thread);
        context.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(thread, &context) && at(context.Rip)) return true;
        ResumeThread(thread);
    }
    return false;
}
} // namespace

TEST(HookUnwind, ExceptionFromCallbackIsCaughtByTheGamesCaller)
{
    ASSERT_EQ(CatchAround(RunFramed), 0);
    MidFunctionHook hook = CreateMidFunctionHook(framed_function_hook, ThrowFromCallback);
    ASSERT_TRUE(hook);
    EXPECT_EQ(CatchAround(RunFramed), 42);
    EXPECT_EQ(CatchAround(RunFramed), 42) << "and again: nothing was left behind";
}

TEST(HookUnwind, StackWalkFromCallbackReachesTheGamesFrames)
{
    MidFunctionHook hook = CreateMidFunctionHook(framed_function_hook, WalkFromCallback);
    ASSERT_TRUE(hook);
    call_framed(nullptr);
    const int site = FindFrame(walked, walkedCount, reinterpret_cast<std::uintptr_t>(framed_function_hook));
    ASSERT_GE(site, 0) << "the stub's frame unwinds to the hooked address";
    EXPECT_EQ(walked[site].rsp, siteRsp) << "with the game's rsp at the hook point";
    EXPECT_EQ(walked[site].rbx, kFramedRbx);
    EXPECT_EQ(walked[site].rbp, kFramedRbp);
    ASSERT_LT(site + 1, walkedCount);
    EXPECT_EQ(walked[site + 1].rip, reinterpret_cast<std::uintptr_t>(call_framed_return))
        << "the next frame is the game's caller";
    EXPECT_EQ(walked[site + 1].rsp, siteRsp + 32 + 3 * 8 + 8) << "above the frame and its return address";
}

namespace
{
// What the unwinders give for a thread stopped in a trampoline, read while it is stopped (its stack goes
// on changing once it runs again).
struct StoppedInTrampoline
{
    bool inTrampoline = false;
    DWORD64 entryBegin = 0;
    Unwound game, unwound[2][kUnwinderCount];
};

StoppedInTrampoline UnwindStopped(const CONTEXT& context, std::uint8_t* hookPoint)
{
    StoppedInTrampoline seen;
    seen.inTrampoline = InTrampoline(context.Rip);
    CONTEXT atSite = context;
    atSite.Rip = reinterpret_cast<DWORD64>(hookPoint);
    seen.game = Take(SystemUnwind(atSite), atSite);
    DWORD64 imageBase = 0;
    const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
    seen.entryBegin = entry ? imageBase + entry->BeginAddress : 0;
    const DWORD64 rips[2] = {context.Rip, seen.entryBegin};
    for (int at = 0; at < 2; ++at)
        for (int u = 0; u < kUnwinderCount; ++u)
        {
            CONTEXT walk = context;
            walk.Rip = rips[at];
            seen.unwound[at][u] = Take(rips[at] && kUnwinders[u].step(walk), walk);
        }
    return seen;
}
} // namespace

// A thread stopped in the trampoline unwinds as the game's function does at the hook point: the system's
// unwind from the game's own address with the same registers, at the instruction where it stopped and at
// the first byte of its function entry (where the unwinder counts as inside a prologue of size 0).
TEST(HookUnwind, ThreadStoppedInTheTrampolineUnwindsAsTheGamesFunction)
{
    for (const ParkCase& park : kParkCases)
    {
        SCOPED_TRACE(park.name);
        MidFunctionHook hook = CreateMidFunctionHook(park.hookPoint, [](HookContext&) {});
        ASSERT_TRUE(hook);
        PrepareParking();
        HANDLE thread = StartCaller(park.caller);
        ASSERT_NE(thread, nullptr);
        const bool stopped = WaitForSingleObject(parked.stopped, 60000) == WAIT_OBJECT_0;
        const StoppedInTrampoline seen =
            stopped ? UnwindStopped(parked.context, park.hookPoint) : StoppedInTrampoline{};
        ReleaseParking(thread);
        CloseHandle(thread);
        ASSERT_TRUE(stopped) << "the thread's load faulted on the probe page";
        ASSERT_TRUE(seen.inTrampoline) << "the load that stopped the thread ran in the trampoline";
        ASSERT_NE(seen.entryBegin, 0u) << "the trampoline has a function entry";
        ASSERT_EQ(seen.game.rip, reinterpret_cast<DWORD64>(park.callerReturn));
        for (int at = 0; at < 2; ++at)
            for (int u = 0; u < kUnwinderCount; ++u)
            {
                SCOPED_TRACE(testing::Message()
                             << kUnwinders[u].name
                             << (at ? ", at the entry's first byte" : ", where the thread stopped"));
                ASSERT_TRUE(seen.unwound[at][u].ok);
                ExpectSameRegisters(seen.unwound[at][u], seen.game);
            }
    }
}

namespace
{
// Runs the thread's callback (a leaf without unwind data) up to its return into the stub, and unwinds the
// stub's frame and the game's function from there.
void UnwindFromLightCallback(CONTEXT context)
{
    Pop(context, context.Rip);
    UnwindFromStub(context);
}

bool InLightSpinCallback(DWORD64 rip)
{
    const auto begin = reinterpret_cast<DWORD64>(light_spin_callback);
    return rip >= begin && rip < begin + 16;
}

// The stub's frame, seen from the callback: both stubs' records (the full-state one from inside a callback
// that unwinds, the light one from a thread stopped in a light callback, which calls nothing).
void RunFullStubCase()
{
    MidFunctionHook hook = CreateMidFunctionHook(nonvolatile_function_hook, UnwindFromCallback);
    ASSERT_TRUE(hook);
    call_nonvolatile();
}

void RunLightStubCase()
{
    ASSERT_TRUE(CallbackStaysInRecord(light_spin_callback)) << "the callback gets the light stub";
    light_stop = 0;
    MidFunctionHook hook = CreateMidFunctionHook(nonvolatile_function_hook, light_spin_callback);
    ASSERT_TRUE(hook);
    HANDLE thread = StartCaller(call_nonvolatile);
    ASSERT_NE(thread, nullptr);
    CONTEXT context{};
    const bool inCallback = SuspendWhere(thread, context, InLightSpinCallback);
    if (inCallback)
    {
        seenContext = *reinterpret_cast<const HookContext*>(context.Rcx); // the callback's argument
        UnwindFromLightCallback(context);
    }
    light_stop = 1;
    if (inCallback) ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    ASSERT_TRUE(inCallback) << "the thread was seen in the callback";
}

void ExpectUnwoundToNonvolatileSite(const Unwound (&frames)[2])
{
    const Unwound& site = frames[0];
    ASSERT_TRUE(site.ok) << "the stub's frame unwinds";
    EXPECT_EQ(site.rip, reinterpret_cast<DWORD64>(nonvolatile_function_hook));
    EXPECT_EQ(site.rsp, seenContext.rsp) << "the game's rsp at the hook point";
    for (unsigned reg : kNonvolatileGprs)
        EXPECT_EQ(site.gpr[reg], 0x0101010101010101ull * reg) << "general register " << reg;
    for (unsigned reg = 6; reg < 16; ++reg)
    {
        EXPECT_EQ(site.xmm[reg].Low, 0x10u + reg) << "xmm" << reg;
        EXPECT_EQ(site.xmm[reg].High, 0) << "xmm" << reg;
    }
    const Unwound& caller = frames[1];
    ASSERT_TRUE(caller.ok) << "the game's function unwinds from the hook point";
    EXPECT_EQ(caller.rip, reinterpret_cast<DWORD64>(call_nonvolatile_return));
    EXPECT_EQ(caller.rsp, seenContext.rsp + 168 + 8 * 8 + 8) << "above the frame and its return address";
}
} // namespace

// The stub's frame unwinds to the hook site with the game's rsp and every nonvolatile register the game
// had there, then on through the game's function to its caller.
TEST(HookUnwind, StubFrameUnwindsToTheSiteWithTheGamesRegisters)
{
    struct Case
    {
        const char* stub;
        void (*run)();
    };
    const Case cases[] = {{"full-state stub", RunFullStubCase}, {"light stub", RunLightStubCase}};
    for (const Case& c : cases)
        for (int u = 0; u < kUnwinderCount; ++u)
        {
            SCOPED_TRACE(testing::Message() << c.stub << ", " << kUnwinders[u].name);
            if (u == 0)
            {
                std::memset(fromStub, 0, sizeof(fromStub));
                c.run();
                if (testing::Test::HasFatalFailure()) return;
            }
            ExpectUnwoundToNonvolatileSite(fromStub[u]);
        }
}

TEST(HookUnwind, ExceptionFromTheCalleeOfADisplacedCallIsCaughtFurtherUp)
{
    ASSERT_EQ(CatchAround(RunCallAtEnd), 7);
    MidFunctionHook hook = CreateMidFunctionHook(call_at_end_hook, [](HookContext&) {});
    ASSERT_TRUE(hook);
    EXPECT_EQ(CatchAround(RunCallAtEnd), 7);
}

extern "C"
{
    extern void (*unwind_callee)();
    void call_rel32_at_end();
    void call_rip_at_end();
    extern std::uint8_t call_rel32_at_end_hook[], call_rip_at_end_hook[];
    void call_displaced(void (*function)());
    extern std::uint8_t call_displaced_return[];
}

namespace
{
struct DisplacedCallCase
{
    const char* name;
    void (*function)();
    std::uint8_t* hookPoint;
};
const DisplacedCallCase kDisplacedCalls[] = {
    {"call rel32", call_rel32_at_end, call_rel32_at_end_hook},
    {"call [rip+x]", call_rip_at_end, call_rip_at_end_hook},
};

void (*displacedFunction)() = nullptr;
int walkingUnwinder = 0;
DWORD64 afterTrampoline[kUnwinderCount] = {}; // the rip of the frame that the trampoline's frame unwinds to
bool sawTrampoline[kUnwinderCount] = {};

// Called from the trampoline's real call: walks up by one unwinder to the trampoline's frame and one
// frame further.
void WalkFromDisplacedCallee()
{
    CONTEXT context{};
    RtlCaptureContext(&context);
    for (int step = 0; step < 8; ++step)
    {
        const bool inTrampoline = InTrampoline(context.Rip);
        if (!kUnwinders[walkingUnwinder].step(context)) return;
        if (inTrampoline)
        {
            sawTrampoline[walkingUnwinder] = true;
            afterTrampoline[walkingUnwinder] = context.Rip;
            return;
        }
    }
}

void RunDisplaced()
{
    call_displaced(displacedFunction);
}
} // namespace

// The callee of a displaced call returns into the trampoline: an exception there, or a stack walk, unwinds
// through the trampoline's frame (at the call's return point) as through the game's function, to the
// game's caller; by the documented algorithm and by the system's unwinder.
TEST(HookUnwind, TheTrampolinesFrameAtADisplacedCallsReturnPoint)
{
    for (const DisplacedCallCase& c : kDisplacedCalls)
    {
        SCOPED_TRACE(c.name);
        displacedFunction = c.function;
        unwind_callee = Thrower;
        ASSERT_EQ(CatchAround(RunDisplaced), 7);
        MidFunctionHook hook = CreateMidFunctionHook(c.hookPoint, [](HookContext&) {});
        ASSERT_TRUE(hook);
        EXPECT_EQ(CatchAround(RunDisplaced), 7);
        unwind_callee = WalkFromDisplacedCallee;
        for (walkingUnwinder = 0; walkingUnwinder < kUnwinderCount; ++walkingUnwinder)
        {
            SCOPED_TRACE(kUnwinders[walkingUnwinder].name);
            sawTrampoline[walkingUnwinder] = false;
            call_displaced(c.function);
            ASSERT_TRUE(sawTrampoline[walkingUnwinder]) << "the callee returns into the trampoline";
            EXPECT_EQ(afterTrampoline[walkingUnwinder], reinterpret_cast<DWORD64>(call_displaced_return));
        }
    }
}
