#pragma once
// Taking a hook out of the game's code, or, when its bytes cannot go back (another plugin's hook lies over
// ours, the site cannot be made writable, a thread cannot be held), leaving it in place as a pass-through:
// either way its callback is not called again.
#include "memory/hook/hook_record.hpp"

// Under the kit's lock, for a record whose jump is in the game's code. The record is retired or left in
// place; the report hears of every removal that did not simply take the hook out.
void RemoveHook(HookRecord* record, const void* callerFrame);

// Who hears of removals that did not simply take a hook out; null: nobody. Under the kit's lock.
void ReportRemovalsTo(void (*report)(const void* site, HookRemovalNote note));
