// Whether the kit can hook a site: its displaced instructions relocated where they stand, then the rules
// about the site's own function (its extent, its fragments' code up to their switch tables, every branch,
// switch table and rip-relative operand of it, its scope tables), then those about the code around it.
#include "memory/hook/site_check.hpp"

#include "memory/hook/site_code.hpp"
#include "memory/hook/site_reach.hpp"

#include <cstring>

namespace
{
constexpr std::size_t kSiteBytes = 32; // enough for 14 bytes of whole instructions, each at most 15

bool Refuse(HookFailure& failure, HookError error, const std::uint8_t* at)
{
    failure = {error, reinterpret_cast<std::uintptr_t>(at)};
    return false;
}

// The first instruction of the function's code whose relative branch, switch table or rip-relative
// operand reaches inside the site, with what it does there.
HookFailure ReachIntoSite(const FunctionExtent& function, std::vector<Fragment>& fragments,
                          const std::uint8_t* site, std::size_t length)
{
    const auto inCode = [&](const std::uint8_t* at) { return InCode(fragments, at); };
    HookFailure found;
    ForEachInstruction(fragments,
                       [&](Fragment& fragment, const std::uint8_t* at, const DecodedInstruction& insn)
                       {
                           HookError reach = ReachOf(at, insn, site, length);
                           ForEachTarget(TableAddressedBy(at, insn, function, fragment.codeEnd), function,
                                         inCode,
                                         [&](const std::uint8_t* target)
                                         {
                                             if (Lands(target, site, length))
                                                 reach = HookError::BranchIntoSite;
                                             return reach != HookError::None;
                                         });
                           if (reach != HookError::None)
                               found = {reach, reinterpret_cast<std::uintptr_t>(at)};
                           return reach != HookError::None;
                       });
    return found;
}

const std::uint8_t* ScopeTargetInside(const FunctionExtent& function, const std::uint8_t* site,
                                      std::size_t length)
{
    for (const std::uint8_t* target : function.scopeTargets)
        if (Lands(target, site, length)) return target;
    return nullptr;
}

HookFailure CheckOwnFunction(const std::uint8_t* site, std::size_t displacedLength,
                             const FunctionExtent& function)
{
    const auto at = [](const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
    if (site < function.begin || site + displacedLength > function.end)
        return {HookError::PastFunctionEnd, at(function.end)};
    std::vector<Fragment> fragments = FragmentsOf(function);
    for (const Fragment& fragment : fragments)
    {
        const std::uint8_t* unreadable =
            FirstUnreadable(fragment.begin, static_cast<std::size_t>(fragment.end - fragment.begin));
        if (unreadable != fragment.end) return {HookError::UnreadableTarget, at(unreadable)};
    }
    FindCodeEnds(function, fragments);
    const Fragment* own = FragmentHolding(fragments, site);
    if (own && site + displacedLength > own->codeEnd) return {HookError::PastFunctionEnd, at(own->codeEnd)};
    const HookFailure reach = ReachIntoSite(function, fragments, site, displacedLength);
    if (reach.error != HookError::None) return reach;
    if (const std::uint8_t* target = ScopeTargetInside(function, site, displacedLength))
        return {HookError::AddressTaken, at(target)};
    return {};
}
} // namespace

// Every fragment is read in full first: a page inside the function that cannot be read refuses the site.
// Then each fragment's code is decoded up to its data, and every relative branch, switch table and
// rip-relative operand of it checked, then the scope tables. Then, for any site, its own instructions,
// the code around it and the branches a pass over the image named. Computed jumps cannot be seen.
bool CheckSiteInFunction(const std::uint8_t* site, std::size_t displacedLength,
                         const FunctionExtent& function, HookFailure& failure)
{
    HookFailure found = function.Known() ? CheckOwnFunction(site, displacedLength, function) : HookFailure{};
    if (found.error == HookError::None) found = CheckAroundSite(site, displacedLength, function);
    if (found.error == HookError::None) return true;
    failure = found;
    return false;
}

bool CheckHookSite(const std::uint8_t* site, std::size_t readable, const FunctionExtent& function,
                   std::size_t jumpSize, RelocatedCode& code, HookFailure& failure)
{
    // The relocator may look 14 bytes past what it must cover: give it int3 where the code ends.
    std::uint8_t bytes[kSiteBytes];
    std::memset(bytes, 0xCC, sizeof(bytes));
    std::memcpy(bytes, site, readable < sizeof(bytes) ? readable : sizeof(bytes));
    const auto address = reinterpret_cast<std::uintptr_t>(site);
    if (!RelocateInstructions(bytes, address, jumpSize, address, code, failure))
    {
        if (failure.error == HookError::None) failure = {HookError::CannotRelocate, address};
        return false;
    }
    if (code.displacedLength > readable) return Refuse(failure, HookError::UnreadableTarget, site + readable);
    return CheckSiteInFunction(site, code.displacedLength, function, failure);
}
