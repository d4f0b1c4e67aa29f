#pragma once
// Moving held threads between the game's displaced instructions and their copies in a hook's trampoline,
// when the jump goes in or comes out while they stand on them.
#include "memory/hook/hook_record.hpp"

#include <cstdint>

class ThreadFreeze;

// Threads stopped inside the bytes about to be replaced go to the same instruction in the trampoline.
// A thread at the site's first byte stays: it will take the jump. False when a thread cannot be
// moved, `stuck` saying where: between instruction starts (which a suspended thread cannot be; nothing
// is moved then) or its context refused to change (threads moved before it run the trampoline).
bool MoveThreadsIntoTrampoline(ThreadFreeze& freeze, const HookRecord& record, std::uintptr_t& stuck);

// Threads stopped at the start of a relocated instruction go back to the game's instruction. Any other
// thread in the slot stays and finishes there: the slot lives on until it has left.
void MoveThreadsOutOfTrampoline(ThreadFreeze& freeze, const HookRecord& record);
