// The texts of the kit's errors.
#include "memory/hook/hook_error.hpp"

const char* DescribeHookError(HookError error)
{
    switch (error)
    {
    case HookError::None:
        return "no error";
    case HookError::NullTarget:
        return "no target address or callback given";
    case HookError::UnreadableTarget:
        return "target is not committed, readable code";
    case HookError::UndecodableCode:
        return "instruction could not be decoded";
    case HookError::CannotRelocate:
        return "instruction cannot be relocated";
    case HookError::NoMemory:
        return "no memory for the hook's stub and trampoline";
    case HookError::ProtectionRefused:
        return "code protection could not be changed";
    case HookError::PastFunctionEnd:
        return "displaced instructions run past the end of the function";
    case HookError::BranchIntoSite:
        return "a branch of the function lands inside the overwritten bytes";
    case HookError::ThreadNotHeld:
        return "a thread could not be held still";
    case HookError::OverlapsHook:
        return "the bytes belong to another hook";
    case HookError::RetiredHookInUse:
        return "a removed hook still in use continues inside the overwritten bytes";
    case HookError::PartnerNotWritten:
        return "the hook it goes in together with could not be written";
    case HookError::BranchFromImage:
        return "a branch from elsewhere in the image lands inside the overwritten bytes";
    case HookError::ReadsOwnBytes:
        return "code reads the overwritten bytes as data";
    case HookError::PaddingIntoCode:
        return "the displaced bytes run from padding into the code after it";
    case HookError::AddressTaken:
        return "an address inside the overwritten bytes is taken as a continuation or handler";
    }
    return "unknown error";
}
