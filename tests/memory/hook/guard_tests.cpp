// Sites the kit must refuse or treat with care, in functions the image's function table knows, and hooks
// removed while a thread is still inside them.
#include "hook_test_support.hpp"

#include "memory/hook/near_alloc.hpp"
#include "memory/hook/site_check.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

extern "C"
{
    std::uint64_t guard_branch(std::uint64_t rcx);
    extern std::uint8_t guard_branch_site[];
    extern std::uint8_t guard_branch_target[];
    std::uint64_t guard_tail();
    extern std::uint8_t guard_tail_site[];
    std::uint64_t guard_sled(std::uint64_t rcx);
    extern std::uint8_t guard_sled_body[];
}

namespace
{
const auto Address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };

TEST(HookGuards, TheFunctionTableGivesTheSitesFunction)
{
    const FunctionExtent function = FindFunctionExtent(guard_branch_site);
    ASSERT_TRUE(function.Known());
    EXPECT_EQ(function.begin, reinterpret_cast<const std::uint8_t*>(guard_branch));
    EXPECT_GT(function.end, guard_branch_target);
}

TEST(HookGuards, RefusesSitesThatABranchOrTheFunctionsEndRulesOut)
{
    struct
    {
        std::uint8_t* site;
        HookError error;
        std::uintptr_t at;
        const char* why;
    } cases[] = {
        {guard_branch_site, HookError::BranchIntoSite, Address(guard_branch_site) - 2,
         "the je before the site lands on its second instruction"},
        {guard_tail_site, HookError::PastFunctionEnd, Address(guard_tail_site) + 1,
         "a one-byte ret at the function's end"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        const std::vector<std::uint8_t> before = BytesAt(c.site);
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(c.site, CountPass, &failure);
        EXPECT_FALSE(hook);
        EXPECT_EQ(failure.error, c.error) << DescribeHookError(failure.error);
        EXPECT_EQ(failure.at, c.at);
        EXPECT_EQ(BytesAt(c.site), before);
        RelocatedCode code;
        HookFailure checked;
        EXPECT_FALSE(CheckHookSite(c.site, 32, FindFunctionExtent(c.site), 5, code, checked));
        EXPECT_EQ(checked.error, c.error);
    }
}

TEST(HookGuards, ABranchToTheSitesFirstByteIsFine)
{
    hookPasses = 0;
    MidFunctionHook hook = CreateMidFunctionHook(guard_branch_target, CountPass);
    ASSERT_TRUE(hook);
    EXPECT_EQ(guard_branch(0), 2u);
    EXPECT_EQ(guard_branch(1), 3u);
    EXPECT_EQ(hookPasses.load(), 2);
}

// A callback that takes its own hook out: the bytes go back at once, but the stub it returns into and the
// trampoline it then runs must stay until it has left them.
MidFunctionHook selfRemoving;
std::atomic<int> selfRemovals{0};
void RemoveOwnHook(HookContext&)
{
    selfRemoving.Reset();
    ++selfRemovals;
}

void RemoveOwnHookThenHookElsewhere(HookContext& ctx)
{
    RemoveOwnHook(ctx);
    // A second freeze while this thread is still inside the removed hook's stub.
    MidFunctionHook other = CreateMidFunctionHook(guard_branch_target, CountPass);
    EXPECT_TRUE(other);
}

TEST(HookGuards, ACallbackMayRemoveItsOwnHook)
{
    for (const MidHookCallback callback : {RemoveOwnHook, RemoveOwnHookThenHookElsewhere})
    {
        selfRemovals = 0;
        selfRemoving = CreateMidFunctionHook(guard_sled_body, callback);
        ASSERT_TRUE(selfRemoving);
        EXPECT_EQ(guard_sled(10), 26u) << "the thread went on through the removed hook's memory";
        EXPECT_EQ(selfRemovals.load(), 1);
        EXPECT_FALSE(selfRemoving);
        EXPECT_EQ(guard_sled(10), 26u) << "the bytes are back";
        EXPECT_EQ(selfRemovals.load(), 1);
    }
    MidFunctionHook later = CreateMidFunctionHook(guard_branch_target, CountPass);
    later.Reset();
    EXPECT_EQ(HookSlotsInUse(), 0u) << "once left, the removed hooks' memory is given back";
}

// A thread waits in the callback of a removed hook at the sled's start, whose trampoline will jump back 5
// bytes on. A new hook 3 bytes on would cover that return point with the middle of its jump: the install
// waits for the thread and, while it stays, refuses.
HANDLE gate = nullptr;
std::atomic<bool> waiting{false};
void WaitAtGate(HookContext&)
{
    waiting = true;
    WaitForSingleObject(gate, INFINITE);
}

TEST(HookGuards, ANewHookDoesNotCoverTheWayBackOfARemovedOneStillInUse)
{
    gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    MidFunctionHook first = CreateMidFunctionHook(guard_sled_body, WaitAtGate);
    ASSERT_TRUE(first);
    std::uint64_t result = 0;
    std::thread caller([&] { result = guard_sled(100); });
    while (!waiting)
        std::this_thread::yield();
    first.Reset();
    HookFailure failure;
    MidFunctionHook second = CreateMidFunctionHook(guard_sled_body + 3, CountPass, &failure);
    EXPECT_FALSE(second);
    EXPECT_EQ(failure.error, HookError::RetiredHookInUse) << DescribeHookError(failure.error);
    EXPECT_EQ(failure.at, Address(guard_sled_body));
    SetEvent(gate);
    caller.join();
    EXPECT_EQ(result, 116u) << "the thread came back through the removed hook's trampoline";
    second = CreateMidFunctionHook(guard_sled_body + 3, CountPass, &failure);
    EXPECT_TRUE(second) << "once it has left: " << DescribeHookError(failure.error);
    hookPasses = 0;
    EXPECT_EQ(guard_sled(100), 116u);
    EXPECT_EQ(hookPasses.load(), 1);
    CloseHandle(gate);
}
} // namespace
