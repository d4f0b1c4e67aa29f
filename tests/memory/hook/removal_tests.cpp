// Removing a hook while the game's threads run through it, as when the plugin is unloaded by FreeLibrary:
// once the removal returns, no thread may run the callback again, nor still be inside it, because its code
// may be unmapped right after. Where the game's bytes cannot go back, the hook stays and passes threads on.
#include "hook_test_support.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
constexpr std::size_t kPage = 4096;

struct RemovalSeen
{
    const void* site = nullptr;
    std::vector<HookRemovalNote> notes;
};
RemovalSeen removalSeen;

void NoteRemoval(const void* site, HookRemovalNote note)
{
    removalSeen.site = site;
    removalSeen.notes.push_back(note);
}

// Hears what the kit reports of removals for as long as it lives.
class RemovalReports
{
  public:
    RemovalReports()
    {
        removalSeen = {};
        SetHookRemovalReport(NoteRemoval);
    }
    ~RemovalReports() { SetHookRemovalReport(nullptr); }
    RemovalReports(const RemovalReports&) = delete;
    RemovalReports& operator=(const RemovalReports&) = delete;
};

// The add-seven function in a page of a shared section, so that the page can be mapped again later with a
// protection that can no longer be changed.
class SectionCode
{
  public:
    SectionCode()
    {
        section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE | SEC_COMMIT, 0,
                                      kPage, nullptr);
        code_ = static_cast<std::uint8_t*>(
            MapViewOfFile(section_, FILE_MAP_ALL_ACCESS | FILE_MAP_EXECUTE, 0, 0, kPage));
        std::memset(code_, 0xCC, kPage);
        std::memcpy(code_, kAddSeven.data(), kAddSeven.size());
        DWORD previous = 0;
        VirtualProtect(code_, kPage, PAGE_EXECUTE_READ, &previous);
    }
    ~SectionCode()
    {
        UnmapViewOfFile(code_);
        CloseHandle(section_);
    }
    SectionCode(const SectionCode&) = delete;
    SectionCode& operator=(const SectionCode&) = delete;

    std::uint8_t* Code() const { return code_; }
    AddSevenFunction Function() const { return reinterpret_cast<AddSevenFunction>(code_); }

    // Maps the same bytes at the same address again, readable and executable only: no protection change
    // can make them writable any more.
    bool MapAgainReadOnly()
    {
        UnmapViewOfFile(code_);
        return MapViewOfFileEx(section_, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, kPage, code_) == code_;
    }

  private:
    HANDLE section_ = nullptr;
    std::uint8_t* code_ = nullptr;
};

// ---- A thread inside the callback when the removal begins ---------------------------------------------

std::atomic<bool> removalBegun{false};
std::atomic<int> insideCallback{0};
std::atomic<long> callbackEntries{0};

// Holds its pass until the removal has begun, then takes a while longer, as a callback that logs does;
// the pass it was in adds 100 to the first argument.
void SlowPass(HookContext& context)
{
    insideCallback.fetch_add(1);
    callbackEntries.fetch_add(1);
    while (!removalBegun.load())
        YieldProcessor();
    const ULONGLONG until = GetTickCount64() + 20;
    while (GetTickCount64() < until)
        YieldProcessor();
    context.rcx += 100;
    insideCallback.fetch_sub(1);
}

struct CallerResults
{
    std::atomic<long> passes{0};
    std::atomic<long> wrong{0};
    std::atomic<long> hooked{0}; // passes that went through the callback
};

void CallUntil(AddSevenFunction function, const std::atomic<bool>& stop, CallerResults& results)
{
    while (!stop.load())
    {
        const std::uint64_t sum = function(1, 2);
        if (sum == 110)
            results.hooked.fetch_add(1);
        else if (sum != 10)
            results.wrong.fetch_add(1);
        results.passes.fetch_add(1);
    }
}

// Waits until every caller thread has made `more` passes beyond what they had made.
void WaitForPasses(const CallerResults& results, long more)
{
    const long target = results.passes.load() + more;
    while (results.passes.load() < target)
        std::this_thread::yield();
}
} // namespace

TEST(HookRemoval, WaitsForThreadsInsideTheCallbackAndNeverCallsItAgain)
{
    SectionCode code;
    removalBegun = false;
    callbackEntries = 0;
    MidFunctionHook hook = CreateMidFunctionHook(code.Code(), SlowPass);
    ASSERT_TRUE(hook);
    std::atomic<bool> stop{false};
    CallerResults results;
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back(CallUntil, code.Function(), std::cref(stop), std::ref(results));
    while (insideCallback.load() == 0)
        std::this_thread::yield();

    removalBegun = true;
    hook.Reset();
    EXPECT_EQ(insideCallback.load(), 0) << "the removal returned while a thread was inside the callback";
    const long entries = callbackEntries.load();
    WaitForPasses(results, 300);
    stop = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(callbackEntries.load(), entries) << "the callback ran after its hook was removed";
    EXPECT_GE(results.hooked.load(), 1)
        << "the threads inside finished their passes with the callback's change";
    EXPECT_EQ(results.wrong.load(), 0);
    EXPECT_EQ(code.Function()(1, 2), 10u);
    EXPECT_EQ(BytesAt(code.Code(), kAddSeven.size()), kAddSeven) << "the game's bytes are back";
}

TEST(HookRemoval, ASiteThatCannotBeMadeWritableStaysAndPassesThreadsOn)
{
    SectionCode code;
    MidFunctionHook hook = CreateMidFunctionHook(code.Code(), CountPass);
    ASSERT_TRUE(hook);
    hookPasses = 0;
    EXPECT_EQ(code.Function()(1, 2), 10u);
    ASSERT_EQ(hookPasses.load(), 1);
    ASSERT_TRUE(code.MapAgainReadOnly());
    DWORD previous = 0;
    ASSERT_FALSE(VirtualProtect(code.Code(), 1, PAGE_EXECUTE_READWRITE, &previous))
        << "the system lets a read-only view of the section be made writable";

    RemovalReports reports;
    hook.Reset();
    EXPECT_EQ(removalSeen.site, code.Code());
    EXPECT_EQ(removalSeen.notes, std::vector{HookRemovalNote::SiteNotWritable});
    hookPasses = 0;
    EXPECT_EQ(code.Function()(1, 2), 10u);
    EXPECT_EQ(hookPasses.load(), 0) << "the callback, which may be unloaded now, is not called any more";
}

namespace
{
// A thread whose security descriptor grants nobody anything: it cannot be held still.
HANDLE StartGuardedSpinner(volatile std::uint8_t& stop)
{
    static SECURITY_DESCRIPTOR descriptor;
    static ACL emptyAcl;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(&emptyAcl, sizeof(emptyAcl), ACL_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, &emptyAcl, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &descriptor, FALSE};
    return CreateThread(
        &attributes, 0,
        [](void* flag) -> DWORD
        {
            spin_until(static_cast<const volatile std::uint8_t*>(flag));
            return 0;
        },
        const_cast<std::uint8_t*>(&stop), 0, nullptr);
}
} // namespace

TEST(HookRemoval, AThreadThatCannotBeHeldLeavesTheHookInPlacePassingThreadsOn)
{
    SectionCode code;
    MidFunctionHook hook = CreateMidFunctionHook(code.Code(), CountPass);
    ASSERT_TRUE(hook);
    const std::vector<std::uint8_t> jump = BytesAt(code.Code(), kAddSeven.size());
    volatile std::uint8_t stop = 0;
    HANDLE guarded = StartGuardedSpinner(stop);
    ASSERT_NE(guarded, nullptr);

    {
        RemovalReports reports;
        hook.Reset();
        // Nor can it be told whether that thread is inside the callback.
        EXPECT_EQ(removalSeen.notes,
                  (std::vector{HookRemovalNote::CallbackStillRunning, HookRemovalNote::ThreadNotHeld}));
    }
    EXPECT_EQ(BytesAt(code.Code(), kAddSeven.size()), jump)
        << "bytes were written back while a thread that may execute them ran";
    hookPasses = 0;
    EXPECT_EQ(code.Function()(1, 2), 10u);
    EXPECT_EQ(hookPasses.load(), 0) << "the callback is not called any more";
    stop = 1;
    WaitForSingleObject(guarded, INFINITE);
    CloseHandle(guarded);
}
