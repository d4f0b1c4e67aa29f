// Our hooks beside another plugin's: MinHook on the same address or on the function that holds our hook,
// put in before or after ours and taken out in either order, while threads keep running the code.
#include "hook_test_support.hpp"
#include "memory/hook/callback_check.hpp"
#include "memory/hook/stub.hpp"
#include "step_tracer.hpp"

#include <windows.h>

#include <MinHook.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

extern "C"
{
    void foreign_detour();
    extern volatile std::uint64_t foreign_passes;
    extern void* foreign_original;
    std::uint32_t site_hud_size(std::int64_t a);
}

namespace
{
enum class Where
{
    SameAddress,   // on our hook's address
    FunctionEntry, // on the entry of the function that holds our hook
};

struct NeighbourCase
{
    const char* name;
    Where where;
    bool foreignFirst;       // the other plugin hooked before us
    bool foreignLeavesFirst; // its hook comes out before ours
};

void PrintTo(const NeighbourCase& c, std::ostream* out)
{
    *out << c.name;
}

// name, where the other hook goes, which goes in first, which comes out first
const NeighbourCase kNeighbourCases[] = {
    {"same address, ours first, ours out first", Where::SameAddress, false, false},
    {"same address, ours first, theirs out first", Where::SameAddress, false, true},
    {"same address, theirs first, ours out first", Where::SameAddress, true, false},
    {"same address, theirs first, theirs out first", Where::SameAddress, true, true},
    {"function entry, ours first, ours out first", Where::FunctionEntry, false, false},
    {"function entry, theirs first, theirs out first", Where::FunctionEntry, true, true},
};

const SiteCase& Site()
{
    return SiteCaseNamed("HUD size: movss with disp8");
}

// Game threads running the hooked function all along; each counts wrong results. Paused, each one waits
// between two runs, outside every hook, until it is let go again.
class Callers
{
  public:
    explicit Callers(int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back(
                [this]
                {
                    while (!stop_)
                        if (pause_)
                            WaitWhilePaused();
                        else if (Site().run() != Site().expected)
                            wrong_.fetch_add(1);
                });
    }
    ~Callers()
    {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }
    Callers(const Callers&) = delete;
    Callers& operator=(const Callers&) = delete;
    long Wrong() const { return wrong_.load(); }

    // Returns once every caller waits between two runs: none is inside a hook, none passes one.
    void Pause()
    {
        pause_ = true;
        while (waiting_.load() < threads_.size())
            std::this_thread::yield();
    }
    void Resume() { pause_ = false; }

  private:
    void WaitWhilePaused()
    {
        waiting_.fetch_add(1);
        while (pause_ && !stop_)
            std::this_thread::yield();
        waiting_.fetch_sub(1);
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> pause_{false};
    std::atomic<std::size_t> waiting_{0};
    std::atomic<long> wrong_{0};
    std::vector<std::thread> threads_;
};

// Runs the function on this thread, the callers paused, and says which hooks it passed: ours, theirs.
struct Passed
{
    bool ours;
    bool theirs;
    bool operator==(const Passed&) const = default;
};

Passed RunOnce(Callers& callers)
{
    callers.Pause();
    const long oursBefore = hookPasses.load();
    const std::uint64_t theirsBefore = foreign_passes;
    EXPECT_EQ(Site().run(), Site().expected);
    const Passed passed{hookPasses.load() != oursBefore, foreign_passes != theirsBefore};
    callers.Resume();
    return passed;
}

std::ostream& operator<<(std::ostream& out, const Passed& p)
{
    return out << "ours " << p.ours << ", theirs " << p.theirs;
}

class BesideAnotherPlugin : public testing::TestWithParam<std::tuple<NeighbourCase, StubKind>>
{
  protected:
    void SetUp() override { ASSERT_EQ(MH_Initialize(), MH_OK); }
    void TearDown() override { MH_Uninitialize(); }
};

void* ForeignTarget(const NeighbourCase& c)
{
    return c.where == Where::SameAddress ? static_cast<void*>(Site().hookPoint)
                                         : reinterpret_cast<void*>(&site_hud_size);
}

void PutForeignHookIn(void* target)
{
    ASSERT_EQ(MH_CreateHook(target, reinterpret_cast<void*>(&foreign_detour), &foreign_original), MH_OK);
    ASSERT_EQ(MH_EnableHook(target), MH_OK);
}

void TakeForeignHookOut(void* target)
{
    ASSERT_EQ(MH_DisableHook(target), MH_OK);
    ASSERT_EQ(MH_RemoveHook(target), MH_OK);
}

// MinHook frees its trampoline as the hook comes out, under a thread that is inside the detour and has yet
// to jump through it: the callers wait outside every hook meanwhile.
void TakeForeignHookOut(void* target, Callers& callers)
{
    callers.Pause();
    TakeForeignHookOut(target);
    callers.Resume();
}
} // namespace

TEST_P(BesideAnotherPlugin, BothRunAndEitherMayLeaveFirst)
{
    const NeighbourCase& c = std::get<0>(GetParam());
    const StubKind& kind = std::get<1>(GetParam());
    ASSERT_EQ(CallbackStaysInRecord(kind.callback), kind.light);
    void* target = ForeignTarget(c);
    const std::vector<std::uint8_t> original = BytesAt(Site().hookPoint);
    Callers callers(2);

    MidFunctionHook ours;
    if (c.foreignFirst) PutForeignHookIn(target);
    HookFailure failure;
    ours = CreateMidFunctionHook(Site().hookPoint, kind.callback, &failure);
    ASSERT_TRUE(ours) << DescribeHookError(failure.error);
    if (!c.foreignFirst) PutForeignHookIn(target);
    EXPECT_EQ(RunOnce(callers), (Passed{true, true}));

    if (c.foreignLeavesFirst)
    {
        TakeForeignHookOut(target, callers);
        // A hook put in under ours gives back the bytes it found, the game's, over our jump: ours is out
        // of the game's way from then on, and only the game's code runs.
        const bool oursTakenOut = c.where == Where::SameAddress && c.foreignFirst;
        EXPECT_EQ(RunOnce(callers), (Passed{!oursTakenOut, false}));
        ours.Reset();
    }
    else
    {
        ours.Reset(); // the other hook's jump stays where it is; ours passes threads on
        EXPECT_EQ(RunOnce(callers), (Passed{false, true}));
        TakeForeignHookOut(target, callers);
    }
    EXPECT_EQ(RunOnce(callers), (Passed{false, false}));
    EXPECT_EQ(callers.Wrong(), 0);
    // The one order that cannot end with the game's bytes: the other hook, taken out last, puts back
    // the jump into our memory it had found there, which passes threads on for good.
    const bool ourJumpPutBack = c.where == Where::SameAddress && !c.foreignFirst && !c.foreignLeavesFirst;
    if (!ourJumpPutBack)
    {
        EXPECT_EQ(BytesAt(Site().hookPoint), original);
    }
}

INSTANTIATE_TEST_SUITE_P(HookNeighbours, BesideAnotherPlugin,
                         testing::Combine(testing::ValuesIn(kNeighbourCases), testing::ValuesIn(kStubKinds)),
                         [](const testing::TestParamInfo<BesideAnotherPlugin::ParamType>& info)
                         {
                             std::string name = std::string(std::get<0>(info.param).name) + ", " +
                                                std::get<1>(info.param).name;
                             for (char& ch : name)
                                 if (ch == ' ' || ch == ',' || ch == '-') ch = '_';
                             return name;
                         });

namespace
{
// A page of code: a target function and sites that reach it through another plugin's jump.
class ForeignJumpPage
{
  public:
    ForeignJumpPage()
    {
        base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT, PAGE_READWRITE));
        std::memset(base_, 0xCC, kPage);
        Put(kTarget, kAddSeven);
        DWORD old = 0;
        VirtualProtect(base_, kPage, PAGE_EXECUTE_READ, &old);
    }
    ~ForeignJumpPage() { VirtualFree(base_, 0, MEM_RELEASE); }
    ForeignJumpPage(const ForeignJumpPage&) = delete;
    ForeignJumpPage& operator=(const ForeignJumpPage&) = delete;

    // Writes `prefix`, then a jump to the target in the form given, at `offset`; returns its address.
    std::uint8_t* Site(std::size_t offset, const std::vector<std::uint8_t>& prefix, bool absolute)
    {
        DWORD old = 0;
        VirtualProtect(base_, kPage, PAGE_READWRITE, &old);
        Put(offset, prefix);
        std::uint8_t* jump = base_ + offset + prefix.size();
        if (absolute)
        {
            const std::uint64_t target = reinterpret_cast<std::uintptr_t>(base_ + kTarget);
            Put(offset + prefix.size(), {0xFF, 0x25, 0, 0, 0, 0}); // jmp [rip+0], the address follows
            std::memcpy(jump + 6, &target, 8);
        }
        else
        {
            const auto rel = static_cast<std::int32_t>((base_ + kTarget) - (jump + 5));
            jump[0] = 0xE9;
            std::memcpy(jump + 1, &rel, 4);
        }
        VirtualProtect(base_, kPage, PAGE_EXECUTE_READ, &old);
        return base_ + offset;
    }

  private:
    static constexpr std::size_t kPage = 0x1000;
    static constexpr std::size_t kTarget = 0x800;
    void Put(std::size_t offset, const std::vector<std::uint8_t>& bytes)
    {
        std::memcpy(base_ + offset, bytes.data(), bytes.size());
    }
    std::uint8_t* base_;
};

struct ForeignJumpCase
{
    const char* name;
    std::vector<std::uint8_t> before; // the game's instructions before the other plugin's jump
    bool absolute;                    // FF 25 and its address, else E9
};

void PrintTo(const ForeignJumpCase& c, std::ostream* out)
{
    *out << c.name;
}

// name, instructions before the jump, its form
const ForeignJumpCase kForeignJumps[] = {
    {"E9 at the hook point", {}, false},
    {"E9 after a mov", {0x48, 0x89, 0xC8}, false}, // mov rax, rcx
    {"FF 25 at the hook point", {}, true},
    {"FF 25 after a mov", {0x48, 0x89, 0xC8}, true},
    {"FF 25 after a two byte mov", {0x89, 0xC8}, true}, // mov eax, ecx
};

class OverAnotherPluginsJump : public testing::TestWithParam<ForeignJumpCase>
{
};
} // namespace

// Our hook site lies on another plugin's hand-written jump inside a function: the jump is relocated as a
// jump to the same place (its address, for FF 25, read where it lies), never copied as code.
TEST_P(OverAnotherPluginsJump, IsRelocatedAsAJump)
{
    ForeignJumpPage page;
    std::uint8_t* site = page.Site(0x100, GetParam().before, GetParam().absolute);
    const auto function = reinterpret_cast<AddSevenFunction>(reinterpret_cast<void*>(site));
    ASSERT_EQ(function(30, 5), 42u);
    HookFailure failure;
    MidFunctionHook hook = CreateMidFunctionHook(site, CountPass, &failure);
    ASSERT_TRUE(hook) << DescribeHookError(failure.error);
    hookPasses = 0;
    EXPECT_EQ(function(30, 5), 42u);
    EXPECT_EQ(hookPasses.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(HookNeighbours, OverAnotherPluginsJump, testing::ValuesIn(kForeignJumps),
                         CaseName<ForeignJumpCase>);

// What MinHook makes of the far jump our kit writes when no memory lies within 2 GiB of a site
// (jmp [rip+0] and its 8-byte address): it takes the 6-byte jump alone, aims its copy's displacement back
// at the address, which stays in the game's code behind its own 5-byte jump, and goes on from there.
TEST(HookNeighbours, MinHookOverOurFarJumpForm)
{
    ASSERT_EQ(MH_Initialize(), MH_OK);
    ForeignJumpPage page;
    std::uint8_t* site = page.Site(0x200, {}, true);
    const auto function = reinterpret_cast<AddSevenFunction>(reinterpret_cast<void*>(site));
    PutForeignHookIn(site);
    const std::uint64_t before = foreign_passes;
    EXPECT_EQ(function(30, 5), 42u);
    EXPECT_EQ(foreign_passes, before + 1);
    TakeForeignHookOut(site);
    EXPECT_EQ(function(30, 5), 42u);
    MH_Uninitialize();
}

namespace
{
// Where our jump at `site` leads: the hook's slot, its stub first.
std::uint8_t* StubOf(const std::uint8_t* site)
{
    std::int32_t rel = 0;
    std::memcpy(&rel, site + 1, sizeof(rel));
    return site[0] == 0xE9 ? const_cast<std::uint8_t*>(site) + 5 + rel : nullptr;
}

class LeftToTheNeighbour : public testing::TestWithParam<StubKind>
{
  protected:
    void SetUp() override { ASSERT_EQ(MH_Initialize(), MH_OK); }
    void TearDown() override { MH_Uninitialize(); }
};
} // namespace

// Ours removed under the other plugin's hook on the same address, with threads running through both all
// along: from then on a thread that comes through the other hook into our stub goes straight on to the
// trampoline, with nothing saved or called (neither stub's frame, nor the full-state save).
TEST_P(LeftToTheNeighbour, PassesThreadsStraightToTheTrampoline)
{
    const StubKind& kind = GetParam();
    ASSERT_EQ(CallbackStaysInRecord(kind.callback), kind.light);
    Callers callers(2);
    HookFailure failure;
    MidFunctionHook ours = CreateMidFunctionHook(Site().hookPoint, kind.callback, &failure);
    ASSERT_TRUE(ours) << DescribeHookError(failure.error);
    std::uint8_t* stub = StubOf(Site().hookPoint);
    ASSERT_NE(stub, nullptr);
    PutForeignHookIn(Site().hookPoint);
    ours.Reset();
    ASSERT_EQ(stub[0], 0xE9) << "a jump where the stub's first instruction was";
    std::int32_t rel = 0;
    std::memcpy(&rel, stub + 1, sizeof(rel));
    EXPECT_EQ(stub + 5 + rel, stub + kMaxStubSize + 1) << "to the trampoline";
    const std::uint64_t theirsBefore = foreign_passes;
    const TraceResult trace = TraceRun(Site().run, 200000, reinterpret_cast<std::uintptr_t>(stub) + 1,
                                       reinterpret_cast<std::uintptr_t>(stub) + kMaxStubSize);
    ASSERT_TRUE(trace.cameOut);
    EXPECT_EQ(trace.value, Site().expected);
    EXPECT_EQ(trace.stepsInWatch, 0) << "instructions of the stub past its first ran";
    EXPECT_EQ(trace.mismatchedRets, 0);
    EXPECT_NE(foreign_passes, theirsBefore) << "through the other plugin's hook";
    EXPECT_EQ(RunOnce(callers), (Passed{false, true}));
    TakeForeignHookOut(Site().hookPoint, callers);
    EXPECT_EQ(RunOnce(callers), (Passed{false, false}));
    EXPECT_EQ(callers.Wrong(), 0);
}

INSTANTIATE_TEST_SUITE_P(HookNeighbours, LeftToTheNeighbour, testing::ValuesIn(kStubKinds),
                         CaseName<StubKind>);
