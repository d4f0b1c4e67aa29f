#pragma once
// Mid-function hooks: divert a thread at any instruction of the game into a callback that may read and
// change its registers, then run the displaced instructions and go on.
//
// What a hook site must allow: the jump overwrites 5 bytes (14 when no memory lies within 2 GiB) and the
// whole instructions under them. Where the image's function table knows the site's function (every
// fragment of it, when the compiler split it into several entries), the kit refuses a site whose
// displaced instructions run past the end of its entry or into the function's data (a switch table), or
// inside whose overwritten bytes a relative branch or a switch-table entry of the function lands, or an
// __except target or handler of its scope tables lies, or whose function cannot be read. For any site it
// also refuses one inside whose overwritten bytes (past the first, where the jump stands) a short or
// near branch of the code around it lands, or a direct branch from anywhere in the image that a pass over
// the image named (SetImageBranches; the plugin's start-up makes that pass); whose bytes a rip-relative
// operand of that code reads as data; inside which a rip-relative lea takes an address (in MSVC's C++
// code, where a catch block goes on); or whose displaced instructions run from int3 or nop padding into
// the code after it, outside the functions the table knows. Bytes that only look like such a branch (an
// immediate, a switch table) cost a refusal at worst. It cannot see computed jumps, jumps through tables
// laid out otherwise, or far branches no pass named: a site that such a jump reaches past its first byte
// is not safe. A call among the displaced instructions must be the last of them.
#include "memory/hook/context.hpp"
#include "memory/hook/hook_error.hpp"

#include <cstdint>

struct HookRecord; // the kit's own record of a hook (hook_record.hpp)

class MidFunctionHook
{
  public:
    MidFunctionHook() = default;
    MidFunctionHook(const MidFunctionHook&) = delete;
    MidFunctionHook& operator=(const MidFunctionHook&) = delete;
    MidFunctionHook(MidFunctionHook&& other) noexcept;
    MidFunctionHook& operator=(MidFunctionHook&& other) noexcept; // removes the hook this one held
    ~MidFunctionHook();                                           // removes the hook

    bool IsInstalled() const; // also while it waits for its batch to end
    explicit operator bool() const { return IsInstalled(); }
    void Reset(); // removes the hook now: the game's bytes come back

  private:
    friend MidFunctionHook CreateMidFunctionHook(void*, MidHookCallback, HookFailure*);
    friend void WriteTogether(MidFunctionHook&, MidFunctionHook&);
    HookRecord* record_ = nullptr;
};

// Installs at once. On failure the game's code is unchanged, the hook is empty and *failure (if given)
// says why.
MidFunctionHook CreateMidFunctionHook(void* target, MidHookCallback callback, HookFailure* failure = nullptr);

// Between these two calls, on the thread that made them, CreateMidFunctionHook prepares each hook at once
// (and fails at once for anything the code rules out) but the jumps go into the game together at the end,
// within one freeze of the game's threads: a game with many threads is held still once, not once per hook.
// `report` hears of every hook that could not be written then; that hook is empty from then on.
void BeginHookBatch();
void EndHookBatch(void (*report)(const void* site, const HookFailure& failure));

// Within a batch, for two hooks prepared in it: they go into the game together or not at all (the one
// reads what the other leaves in a register, say). If either cannot be written when the batch ends,
// neither is, and `report` hears of both; the one that could have gone in fails with PartnerNotWritten.
// A hook is tied to one other at most; removing either before the batch ends unties them. Outside a
// batch, or for a hook not waiting in it, nothing happens: such a hook went in when it was created.
void WriteTogether(MidFunctionHook& one, MidFunctionHook& other);

// Removing a hook never waits without end and always stops its callback from being called: a hook whose
// bytes cannot go back stays, and its memory stays for the life of the process, passing threads on to the
// instructions it displaced without calling the callback. Before the removal returns, it waits a little
// for threads that were inside the callback to leave it (the plugin may be unloaded right after).
//
// Another plugin may hook over one of ours (its jump written over ours, which it relocates). When ours is
// removed then, its site is left as it is, with the other plugin's jump: the other plugin's hook keeps
// working, and so does the game once that one is removed too.
//
// `report` hears of each removal that did not simply take the hook out, with the site, as it happens;
// null: nobody is told.
void SetHookRemovalReport(void (*report)(const void* site, HookRemovalNote note));
