// Which hook an address belongs to, as the kit's table answers for an exception handler.
#include "hook_test_support.hpp"

#include "memory/hook/hook_map.hpp"
#include "memory/hook/near_alloc.hpp"
#include "memory/hook/stub.hpp"

namespace
{
// Where the hook's jump leads: its slot, which begins with the stub.
std::uintptr_t SlotOf(const std::uint8_t* site)
{
    if (site[0] == 0xE9)
    {
        std::int32_t rel = 0;
        std::memcpy(&rel, site + 1, 4);
        return reinterpret_cast<std::uintptr_t>(site + 5 + rel);
    }
    std::uintptr_t slot = 0; // jmp qword [rip+0]; dq slot
    std::memcpy(&slot, site + 6, 8);
    return slot;
}

struct AddressCase
{
    const char* name;
    std::uintptr_t (*address)(std::uintptr_t site, std::uintptr_t slot);
    HookPart part;
};

// kAddSeven hooked at its lea: the jump overwrites the lea and the add (8 bytes), the ret stays.
const AddressCase kAddressCases[] = {
    {"site_first_byte", [](std::uintptr_t site, std::uintptr_t) { return site; }, HookPart::SiteBytes},
    {"inside_the_jump", [](std::uintptr_t site, std::uintptr_t) { return site + 2; }, HookPart::SiteBytes},
    {"last_overwritten_byte", [](std::uintptr_t site, std::uintptr_t) { return site + 7; },
     HookPart::SiteBytes},
    {"the_game_s_ret_after_them", [](std::uintptr_t site, std::uintptr_t) { return site + 8; },
     HookPart::None},
    {"before_the_site", [](std::uintptr_t site, std::uintptr_t) { return site - 1; }, HookPart::None},
    {"stub_first_byte", [](std::uintptr_t, std::uintptr_t slot) { return slot; }, HookPart::Stub},
    {"trampoline_first_byte", [](std::uintptr_t, std::uintptr_t slot) { return slot + kMaxStubSize + 1; },
     HookPart::Trampoline},
    {"slot_last_byte", [](std::uintptr_t, std::uintptr_t slot) { return slot + kHookSlotSize - 1; },
     HookPart::Slot},
    {"callback_first_byte",
     [](std::uintptr_t, std::uintptr_t) { return reinterpret_cast<std::uintptr_t>(&CountPass); },
     HookPart::Callback},
    {"no_hook_s_code",
     [](std::uintptr_t, std::uintptr_t) { return reinterpret_cast<std::uintptr_t>(&SlotOf); },
     HookPart::None},
};

class HookMapTest : public testing::TestWithParam<AddressCase>
{
  protected:
    void SetUp() override
    {
        code = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        std::memcpy(code, kAddSeven.data(), kAddSeven.size());
        hook = CreateMidFunctionHook(code, CountPass);
        ASSERT_TRUE(hook);
    }
    void TearDown() override
    {
        hook.Reset();
        VirtualFree(code, 0, MEM_RELEASE);
    }
    std::uint8_t* code = nullptr;
    MidFunctionHook hook;
};
} // namespace

TEST_P(HookMapTest, NamesThePartOfTheHook)
{
    const auto site = reinterpret_cast<std::uintptr_t>(code);
    const HookAddress found = FindHookAddress(GetParam().address(site, SlotOf(code)));
    EXPECT_EQ(found.part, GetParam().part);
    EXPECT_EQ(found.site, GetParam().part == HookPart::None ? 0 : site);
}

INSTANTIATE_TEST_SUITE_P(Parts, HookMapTest, testing::ValuesIn(kAddressCases), CaseName<AddressCase>);

TEST(HookMap, RemovedHookSiteIsTheGamesAgain)
{
    auto* code = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    std::memcpy(code, kAddSeven.data(), kAddSeven.size());
    MidFunctionHook hook = CreateMidFunctionHook(code, CountPass);
    ASSERT_TRUE(hook);
    const auto site = reinterpret_cast<std::uintptr_t>(code);
    EXPECT_EQ(FindHookAddress(site + 1).part, HookPart::SiteBytes);
    hook.Reset();
    EXPECT_EQ(FindHookAddress(site + 1).part, HookPart::None);
    EXPECT_EQ(reinterpret_cast<AddSevenFunction>(code)(1, 2), 10u);
    VirtualFree(code, 0, MEM_RELEASE);
}
