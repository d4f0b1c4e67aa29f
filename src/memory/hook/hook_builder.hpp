#pragma once
// Builds a hook before anything of the game changes: copies the site's bytes, fills a slot near the site
// with the stub and the trampoline (the displaced instructions relocated and checked against the site's
// function), registers their unwind data, names them in the hook map, and makes the jump that is to go over
// the site. And gives a slot back.
#include "memory/hook/context.hpp"
#include "memory/hook/hook_record.hpp"

#include <cstddef>
#include <cstdint>

// Copies up to kSiteCopySize bytes of the target into `out` (the rest int3) and returns how many could be
// read: 0 unless the target itself is committed executable code.
std::size_t CopySiteBytes(const std::uint8_t* target, std::uint8_t* out);

// Fills the slot of a record whose target and original bytes (`readable` of them) are set, and its patch.
// False, with the slot given back and `failure` set, when the site cannot be hooked.
bool BuildHook(HookRecord& record, MidHookCallback callback, std::size_t readable, HookFailure& failure);

// Gives a record's slot back: its hook map entry, its unwind data and its memory.
void ReleaseHookSlot(HookRecord& record);
