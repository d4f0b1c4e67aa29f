// Installing and removing hooks while other threads run the very code being patched.
#include "hook_test_support.hpp"

#include "memory/hook/near_alloc.hpp"
#include "memory/hook/threads.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
DWORD WINAPI SpinUntilStop(void* stop)
{
    spin_until(static_cast<const volatile std::uint8_t*>(stop));
    return 0;
}

bool InSpinLoop(DWORD64 rip)
{
    const auto begin = reinterpret_cast<DWORD64>(spin_until_hook);
    return rip >= begin && rip < begin + 12; // four pauses, the compare and the branch
}

// Suspends `thread` once it is in spin_until's loop, which it stays in once there; false when it was not
// seen there within a minute.
bool SuspendInSpinLoop(HANDLE thread, CONTEXT& context)
{
    for (const ULONGLONG until = GetTickCount64() + 60000; GetTickCount64() < until;)
    {
        SuspendThread(thread);
        context.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(thread, &context) && InSpinLoop(context.Rip)) return true;
        ResumeThread(thread);
        std::this_thread::yield();
    }
    return false;
}
} // namespace

// A thread stopped on the second pause, inside the bytes the hook displaces, is moved to that pause's copy
// in the trampoline, and runs on from there through the hook.
TEST(HookThreads, ThreadsInsideTheReplacedBytesAreMovedAndKeepRunning)
{
    volatile std::uint8_t stop = 0;
    HANDLE thread = CreateThread(nullptr, 0, SpinUntilStop, const_cast<std::uint8_t*>(&stop), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    CONTEXT context{};
    const bool inLoop = SuspendInSpinLoop(thread, context);
    // Every register but rip and the flags (which the compare sets anew) is the same all round the loop.
    const auto secondPause = reinterpret_cast<DWORD64>(spin_until_hook) + 2;
    context.Rip = secondPause;
    const bool placed = inLoop && SetThreadContext(thread, &context);
    const std::uint64_t movedBefore = ThreadsMovedSoFar();
    hookPasses = 0;
    HookFailure failure;
    MidFunctionHook hook = CreateMidFunctionHook(spin_until_hook, CountPass, &failure);
    CONTEXT moved{};
    moved.ContextFlags = CONTEXT_CONTROL;
    const bool read = GetThreadContext(thread, &moved);
    if (inLoop) ResumeThread(thread);
    for (int turn = 0; hook && placed && turn < 100000000 && hookPasses.load() == 0; ++turn)
        std::this_thread::yield();
    stop = 1;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    ASSERT_TRUE(placed) << "the spinner was held in its loop and put on the second pause";
    ASSERT_TRUE(hook) << DescribeHookError(failure.error);
    EXPECT_EQ(ThreadsMovedSoFar(), movedBefore + 1) << "the thread on the second pause was moved";
    ASSERT_TRUE(read);
    EXPECT_NE(moved.Rip, secondPause);
    EXPECT_FALSE(moved.Rip >= reinterpret_cast<DWORD64>(spin_until_hook) && moved.Rip < secondPause + 4)
        << "no longer inside the displaced bytes";
    EXPECT_GT(hookPasses.load(), 0) << "it ran on through the trampoline and back through the hook";
}

TEST(HookThreads, FreezeHoldsOtherThreadsAndReadsWhereTheyAre)
{
    volatile std::uint8_t stop = 0;
    HANDLE thread = CreateThread(nullptr, 0, SpinUntilStop, const_cast<std::uint8_t*>(&stop), 0, nullptr);
    CONTEXT context{};
    const bool inLoop = thread && SuspendInSpinLoop(thread, context);
    if (inLoop) ResumeThread(thread); // it stays in the loop from now on
    bool sawSpinner = false;
    if (inLoop)
    {
        ThreadFreeze freeze;
        EXPECT_TRUE(freeze.AllFrozen());
        const auto begin = reinterpret_cast<std::uintptr_t>(spin_until_hook);
        sawSpinner = freeze.AnyInstructionPointerIn(begin, begin + 16);
    }
    stop = 1;
    if (thread) WaitForSingleObject(thread, INFINITE), CloseHandle(thread);
    ASSERT_TRUE(inLoop) << "the spinner reached its loop";
    EXPECT_TRUE(sawSpinner) << "the spinning thread was found inside its loop";
}

namespace
{
std::atomic<int> waitersStarted{0};

DWORD WINAPI WaitForStop(void* stop)
{
    waitersStarted.fetch_add(1);
    WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
    return 0;
}

// Code no thread runs and no stack points into.
__declspec(noinline) void NeverCalled()
{
    static volatile int sink = 0;
    sink = sink + 1;
}

// From a thread of its own, so that only the top of its stack (above `ownFrame`) counts: the range's
// bounds, computed below, must not be found on a stack.
__declspec(noinline) bool FreezeSeesNoThreadIn(const void* ownFrame)
{
    ThreadFreeze freeze(ownFrame);
    const auto begin = reinterpret_cast<std::uintptr_t>(&NeverCalled) + 1;
    return freeze.AllFrozen() && freeze.Count() > 0 && !freeze.AnyThreadMayBeIn(begin, begin + 1);
}
} // namespace

// Each held thread's stack pointer must be matched with its own stack's bounds: one paired with another
// thread's stack (or not found at all) counts as "may be in" anything. With a few threads and with many.
TEST(HookThreads, FreezeFindsTheStackOfEveryHeldThread)
{
    for (int idle : {8, 40})
    {
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<HANDLE> threads;
        waitersStarted = 0;
        for (int t = 0; t < idle; ++t)
            threads.push_back(CreateThread(nullptr, 64 * 1024, WaitForStop, stop, 0, nullptr));
        while (waitersStarted.load() < idle) // all of them on their way into their wait
            std::this_thread::yield();
        bool sawNone = false;
        std::thread freezer(
            [&sawNone]
            {
                const int top = 0;
                sawNone = FreezeSeesNoThreadIn(&top);
            });
        freezer.join();
        SetEvent(stop);
        WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
        for (HANDLE thread : threads)
            CloseHandle(thread);
        CloseHandle(stop);
        EXPECT_TRUE(sawNone) << idle << " idle threads";
    }
}

namespace
{
// One install and one removal elsewhere: a freeze at which retired slots may be given back.
void InstallAndRemoveOnce()
{
    MidFunctionHook hook =
        CreateMidFunctionHook(SiteCaseNamed("HUD size: movss with disp8").hookPoint, CountPass);
    EXPECT_TRUE(hook);
}

HANDLE gate = nullptr;
std::atomic<bool> insideCallback{false};

void WaitAtTheGate(HookContext&)
{
    insideCallback = true;
    WaitForSingleObject(gate, INFINITE);
}
} // namespace

namespace
{
std::atomic<int> suspendedThreadRan{0};

DWORD WINAPI MarkRan(void*)
{
    suspendedThreadRan = 1;
    return 0;
}
} // namespace

// Games create threads suspended (to set their priority and affinity first) and suspend threads of their
// own: a freeze holds them too, and leaves them as suspended as it found them.
TEST(HookThreads, FreezeHoldsThreadsTheGameKeepsSuspended)
{
    suspendedThreadRan = 0;
    HANDLE neverStarted = CreateThread(nullptr, 64 * 1024, MarkRan, nullptr, CREATE_SUSPENDED, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiting = CreateThread(nullptr, 64 * 1024, WaitForStop, stop, 0, nullptr);
    ASSERT_TRUE(neverStarted && stop && waiting);
    Sleep(20);
    ASSERT_NE(SuspendThread(waiting), static_cast<DWORD>(-1));
    for (int round = 0; round < 3; ++round)
    {
        ThreadFreeze freeze;
        EXPECT_TRUE(freeze.AllFrozen()) << "round " << round;
        EXPECT_GE(freeze.Count(), 2u) << "round " << round;
    }
    InstallAndRemoveOnce(); // a whole install and removal with both of them held
    Sleep(20);
    EXPECT_EQ(suspendedThreadRan.load(), 0) << "a thread created suspended stays suspended";
    EXPECT_EQ(ResumeThread(waiting), 1u) << "the game's own suspension is left as it was";
    EXPECT_EQ(ResumeThread(neverStarted), 1u);
    SetEvent(stop);
    HANDLE both[] = {neverStarted, waiting};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(suspendedThreadRan.load(), 1);
    for (HANDLE handle : {neverStarted, waiting, stop})
        CloseHandle(handle);
}

TEST(HookThreads, RemovedHookKeepsItsMemoryWhileAThreadIsStillInItsCallback)
{
    const SiteCase& site = SiteCaseNamed("resolution list index: 8B moves");
    gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    MidFunctionHook hook = CreateMidFunctionHook(site.hookPoint, WaitAtTheGate);
    ASSERT_TRUE(hook);
    std::uint64_t result = 0;
    std::thread caller([&] { result = site.run(); });
    while (!insideCallback)
        std::this_thread::yield();
    hook.Reset(); // the game's bytes go back while the caller is inside the callback
    InstallAndRemoveOnce();
    InstallAndRemoveOnce();
    EXPECT_EQ(HookSlotsInUse(), 1u) << "the caller's slot; a removed hook no thread is in goes at once";
    SetEvent(gate);
    caller.join();
    EXPECT_EQ(result, site.expected) << "the caller went on through the stub and the trampoline";
    InstallAndRemoveOnce();
    EXPECT_EQ(HookSlotsInUse(), 0u) << "the caller's slot goes at the next freeze after it left";
    CloseHandle(gate);
}

namespace
{
// Forms that keep no shared state, so several threads may run them at once and check each result; one
// case per hook point, since a round never hooks one address twice.
std::vector<const SiteCase*> StressSites()
{
    std::vector<const SiteCase*> sites;
    for (const SiteCase& site : SiteCases())
    {
        bool seen = false;
        for (const SiteCase* other : sites)
            seen = seen || other->hookPoint == site.hookPoint;
        if (!seen && !site.touchesSharedData && site.passes > 0) sites.push_back(&site);
    }
    return sites;
}
} // namespace

TEST(HookThreads, StressInstallAndRemoveWhileThreadsCallTheHookedCode)
{
    const std::vector<const SiteCase*> sites = StressSites();
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> wrongResults{0};
    std::atomic<std::int64_t> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back(
            [&, t]
            {
                for (std::size_t i = static_cast<std::size_t>(t); !done.load(std::memory_order_relaxed); ++i)
                {
                    const SiteCase& site = *sites[i % sites.size()];
                    if (site.run() != site.expected) wrongResults.fetch_add(1);
                    calls.fetch_add(1, std::memory_order_relaxed);
                }
            });

    hookPasses = 0;
    // 1000 installs and 1000 removals, four hooks live at a time.
    constexpr int kRounds = 250;
    constexpr std::size_t kHooksPerRound = 4;
    for (int round = 0; round < kRounds; ++round)
    {
        std::vector<MidFunctionHook> hooks;
        for (std::size_t k = 0; k < kHooksPerRound; ++k)
        {
            const SiteCase& site =
                *sites[(static_cast<std::size_t>(round) * kHooksPerRound + k) % sites.size()];
            HookFailure failure;
            hooks.push_back(CreateMidFunctionHook(site.hookPoint, CountPass, &failure));
            EXPECT_TRUE(hooks.back()) << site.name << ": " << DescribeHookError(failure.error);
        }
    }
    done = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(wrongResults.load(), 0);
    EXPECT_GT(hookPasses.load(), 0);
    InstallAndRemoveOnce();
    EXPECT_LE(HookSlotsInUse(), 1u) << "every removed hook's memory is given back but the last one's";
    std::printf("stress: %lld checked calls, %ld hook passes, %d rounds of %zu hooks\n",
                static_cast<long long>(calls.load()), hookPasses.load(), kRounds, kHooksPerRound);
}

// A listed thread may start another before it is itself suspended: the freeze must hold that one too, or
// it runs through the site while the jump is written. Spawners start short-lived threads that call the
// hooked code, among idle threads, while hooks go in and out there.
// Off in the test run for now: under Wine 8 an install in this storm of thread creation can still wait for
// ever (every thread in a server wait; not yet found where). Run it with --gtest_also_run_disabled_tests.
TEST(HookThreads, ThreadsStartedDuringAnInstallAreHeldToo)
{
    const SiteCase& site = *StressSites().front();
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> wrongResults{0};
    std::atomic<std::int64_t> threadsStarted{0};
    HANDLE idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
        threads.emplace_back([idle] { WaitForSingleObject(idle, INFINITE); });
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&]
            {
                while (!done.load(std::memory_order_relaxed))
                {
                    std::thread child(
                        [&]
                        {
                            for (int k = 0; k < 100; ++k)
                                if (site.run() != site.expected) wrongResults.fetch_add(1);
                        });
                    threadsStarted.fetch_add(1);
                    child.join();
                }
            });
    int installs = 0;
    for (const DWORD start = GetTickCount(); GetTickCount() - start < 1500; ++installs)
    {
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(site.hookPoint, CountPass, &failure);
        EXPECT_TRUE(hook) << DescribeHookError(failure.error);
    }
    done = true;
    SetEvent(idle);
    for (std::thread& thread : threads)
        thread.join();
    CloseHandle(idle);
    EXPECT_EQ(wrongResults.load(), 0);
    std::printf("thread churn: %d installs while %lld threads started\n", installs,
                static_cast<long long>(threadsStarted.load()));
}

namespace
{
// The threads of this process now, from a Toolhelp snapshot.
std::size_t ThreadsOfThisProcess()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    std::size_t count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

using LoaderLockFunction = LONG(NTAPI*)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
using LoaderUnlockFunction = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);

// Holds the loader's lock as a DLL's entry point does while the DLL is unloaded by FreeLibrary.
class LoaderLockHeld
{
  public:
    LoaderLockHeld()
    {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        lock_ = reinterpret_cast<LoaderLockFunction>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
        unlock_ = reinterpret_cast<LoaderUnlockFunction>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
        held_ = lock_ && unlock_ && lock_(0, nullptr, &cookie_) == 0;
    }
    ~LoaderLockHeld()
    {
        if (held_) unlock_(0, cookie_);
    }
    LoaderLockHeld(const LoaderLockHeld&) = delete;
    LoaderLockHeld& operator=(const LoaderLockHeld&) = delete;
    bool Held() const { return held_; }

  private:
    LoaderLockFunction lock_ = nullptr;
    LoaderUnlockFunction unlock_ = nullptr;
    ULONG_PTR cookie_ = 0;
    bool held_ = false;
};

enum class KitUse
{
    OneHook,         // an install and a removal after start-up
    PreparedFreezes, // PrepareThreadFreeze, freezes, FinishThreadFreezes: the worker's start-up
    UnderLoaderLock, // a hook removed while the plugin is unloaded by FreeLibrary
};

struct KitUseCase
{
    const char* name;
    KitUse use;
};

void PrintTo(const KitUseCase& c, std::ostream* out)
{
    *out << c.name;
}

const KitUseCase kKitUses[] = {
    {"one hook", KitUse::OneHook},
    {"prepared freezes", KitUse::PreparedFreezes},
    {"under the loader lock", KitUse::UnderLoaderLock},
};

class KitThreads : public testing::TestWithParam<KitUseCase>
{
};
} // namespace

// A game or loader may wait for every thread a plugin started: once the kit's work is done, none of its
// threads is left, while a game thread keeps running through the hooked code.
TEST_P(KitThreads, NoneOutlivesTheWork)
{
    volatile std::uint8_t stop = 0;
    // The spinner must be past its start before this thread takes the loader's lock: a thread that is
    // still starting waits for that lock before its first instruction, and would never pass the hook.
    std::atomic<bool> running{false};
    std::thread spinner(
        [&stop, &running]
        {
            running = true;
            spin_until(&stop);
        });
    while (!running)
        std::this_thread::yield();
    const std::size_t before = ThreadsOfThisProcess();
    hookPasses = 0;
    {
        std::unique_ptr<LoaderLockHeld> loaderLock;
        if (GetParam().use == KitUse::UnderLoaderLock)
        {
            loaderLock = std::make_unique<LoaderLockHeld>();
            ASSERT_TRUE(loaderLock->Held());
        }
        if (GetParam().use == KitUse::PreparedFreezes) PrepareThreadFreeze();
        for (int round = 0; round < 3; ++round)
        {
            HookFailure failure;
            MidFunctionHook hook = CreateMidFunctionHook(spin_until_hook, CountPass, &failure);
            ASSERT_TRUE(hook) << DescribeHookError(failure.error);
            while (hookPasses.load() <= round)
                std::this_thread::yield();
        }
        if (GetParam().use == KitUse::PreparedFreezes) FinishThreadFreezes();
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before);
    stop = 1;
    spinner.join();
}

INSTANTIATE_TEST_SUITE_P(HookThreads, KitThreads, testing::ValuesIn(kKitUses), CaseName<KitUseCase>);

// A thread whose security descriptor grants nobody anything, as a game or its anti-tamper code may guard
// its own threads: it cannot be opened, suspended or read, and it runs.
TEST(HookThreads, AThreadThatCannotBeOpenedIsNotTakenAsEnded)
{
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ACL emptyAcl;
    ASSERT_TRUE(InitializeAcl(&emptyAcl, sizeof(emptyAcl), ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &emptyAcl, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
    volatile std::uint8_t stop = 0;
    DWORD id = 0;
    HANDLE guarded = CreateThread(&attributes, 0, SpinUntilStop, const_cast<std::uint8_t*>(&stop), 0, &id);
    ASSERT_NE(guarded, nullptr);
    HANDLE opened = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    if (opened) CloseHandle(opened);
    ASSERT_EQ(opened, nullptr) << "the system lets anyone open a thread whose descriptor grants nothing";

    {
        ThreadFreeze freeze;
        EXPECT_FALSE(freeze.AllFrozen());
    }
    const std::vector<std::uint8_t> before = BytesAt(spin_until_hook);
    HookFailure failure;
    MidFunctionHook hook = CreateMidFunctionHook(spin_until_hook, CountPass, &failure);
    EXPECT_FALSE(hook);
    EXPECT_EQ(failure.error, HookError::ThreadNotHeld);
    EXPECT_EQ(BytesAt(spin_until_hook), before) << "nothing written while that thread runs";

    stop = 1;
    WaitForSingleObject(guarded, INFINITE);
    CloseHandle(guarded);
    MidFunctionHook after = CreateMidFunctionHook(spin_until_hook, CountPass);
    EXPECT_TRUE(after) << "once it has ended, it is no longer in the way";
}
