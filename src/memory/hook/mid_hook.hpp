#pragma once
// Mid-function hooks: divert a thread at any instruction of the game into a callback that may read and
// change its registers, then run the displaced instructions and go on.
#include "memory/hook/context.hpp"

#include <cstdint>

enum class HookError : std::uint8_t
{
    None,
    NullTarget,        // no address given
    UnreadableTarget,  // the target bytes are not committed, readable code
    UndecodableCode,   // an instruction at `at` could not be decoded
    CannotRelocate,    // the instruction at `at` cannot run from the trampoline
    NoMemory,          // no memory for stub and trampoline
    ProtectionRefused, // the target's protection could not be changed
};

struct HookFailure
{
    HookError error = HookError::None;
    std::uintptr_t at = 0; // the address the error is about
};

// Short English text for a log line, e.g. "instruction cannot be relocated".
const char* DescribeHookError(HookError error);

class MidFunctionHook
{
  public:
    MidFunctionHook() = default;
    MidFunctionHook(const MidFunctionHook&) = delete;
    MidFunctionHook& operator=(const MidFunctionHook&) = delete;
    MidFunctionHook(MidFunctionHook&& other) noexcept;
    MidFunctionHook& operator=(MidFunctionHook&& other) noexcept; // removes the hook this one held
    ~MidFunctionHook();                                           // removes the hook

    bool IsInstalled() const { return record_ != nullptr; }
    explicit operator bool() const { return IsInstalled(); }
    void Reset(); // removes the hook now: the game's bytes come back

  private:
    friend MidFunctionHook CreateMidFunctionHook(void*, MidHookCallback, HookFailure*);
    friend struct HookInstaller; // mid_hook.cpp: installs, removes and retires records
    struct Record;
    Record* record_ = nullptr;
};

// Installs at once. On failure the game's code is unchanged, the hook is empty and *failure (if given)
// says why.
MidFunctionHook CreateMidFunctionHook(void* target, MidHookCallback callback, HookFailure* failure = nullptr);
