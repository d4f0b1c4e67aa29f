#pragma once
// A batch: hooks prepared while it is open on its thread wait, and go into the game together when it ends,
// in one transaction; pairs among them are tied to go in together or not at all.
#include "memory/hook/hook_record.hpp"

#include <windows.h>

#include <vector>

// Every member runs under the kit's lock.
class HookBatch
{
  public:
    void Open() { thread_ = GetCurrentThreadId(); }
    bool IsOpenHere() const { return thread_ == GetCurrentThreadId(); }
    void Add(HookRecord* record) { pending_.push_back(record); }
    // A record removed before the batch ends: it no longer waits, and its partner is free.
    void Drop(HookRecord* record);
    // Ties two waiting records; nothing happens unless both wait in the batch and differ.
    void Tie(HookRecord* one, HookRecord* other);
    // Commits every waiting record; `report` hears of each that could not be written. Every pair is
    // untied then.
    void End(void (*report)(const void* site, const HookFailure& failure), const void* callerFrame);

  private:
    DWORD thread_ = 0;
    std::vector<HookRecord*> pending_;
};

// The one batch, never destroyed (as the registry).
HookBatch& Batch();
