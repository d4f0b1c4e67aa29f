#pragma once
// What can stop a hook from going in (the kit's errors, each with the address it is about, and their texts
// for a log line), and what can keep a removed hook in the game's code.
#include <cstdint>

enum class HookError : std::uint8_t
{
    None,
    NullTarget,        // no address given
    UnreadableTarget,  // the target bytes, or a page of their function, are not committed readable code
    UndecodableCode,   // an instruction at `at` could not be decoded
    CannotRelocate,    // the instruction at `at` cannot run from the trampoline
    NoMemory,          // no memory for stub and trampoline
    ProtectionRefused, // the target's protection could not be changed
    PastFunctionEnd,   // the displaced instructions run past the end of the site's code (`at`: where it ends)
    BranchIntoSite,    // a branch of the site's function (`at`) lands inside the bytes the jump overwrites
    ThreadNotHeld,     // a thread of the process could not be suspended or read: nothing was written
    OverlapsHook,      // the bytes belong to another hook (`at`: its site)
    RetiredHookInUse,  // a removed hook that a thread may still be in continues inside the overwritten bytes
    PartnerNotWritten, // the hook it goes in together with (`at`: that hook's site) could not be written
    BranchFromImage,   // a branch from elsewhere in the image (`at`) lands inside the overwritten bytes
    ReadsOwnBytes,     // an instruction (`at`) reads the bytes the jump overwrites as data
    PaddingIntoCode,   // the displaced bytes run from padding into the code after it (`at`: that code)
    AddressTaken,      // an address inside the overwritten bytes is taken (`at`: the lea or the table entry)
};

struct HookFailure
{
    HookError error = HookError::None;
    std::uintptr_t at = 0; // the address the error is about
};

// Short English text for a log line, e.g. "instruction cannot be relocated".
const char* DescribeHookError(HookError error);

// What became of a removed hook, when it was not simply taken out.
enum class HookRemovalNote : std::uint8_t
{
    TakenOut,             // the game's bytes are back (not reported)
    LeftToNeighbour,      // another plugin's hook lies over ours (see SetHookRemovalReport)
    SiteNotWritable,      // the site's protection could not be changed: our jump stays
    ThreadNotHeld,        // a thread could not be held still to put the bytes back: our jump stays
    CallbackStillRunning, // a thread was still inside the callback when the removal stopped waiting for it
};
