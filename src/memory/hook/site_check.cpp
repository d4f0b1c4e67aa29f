#include "memory/hook/site_check.hpp"

#include <windows.h>

FunctionExtent FindFunctionExtent(const void* site)
{
    DWORD64 imageBase = 0;
    const auto address = reinterpret_cast<DWORD64>(site);
    const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(address, &imageBase, nullptr);
    if (!entry || entry->EndAddress <= entry->BeginAddress) return {};
    const auto* base = reinterpret_cast<const std::uint8_t*>(imageBase);
    return {base + entry->BeginAddress, base + entry->EndAddress};
}

bool CheckHookSite(const std::uint8_t* site, std::size_t readable, const FunctionExtent& function,
                   std::size_t jumpSize, RelocatedCode& code, HookFailure& failure)
{
    const auto address = reinterpret_cast<std::uintptr_t>(site);
    if (!RelocateInstructions(site, address, jumpSize, address, code, failure)) return false;
    if (code.displacedLength > readable)
    {
        failure = {HookError::UnreadableTarget, address + readable};
        return false;
    }
    (void)function;
    return true;
}
