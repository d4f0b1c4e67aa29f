#pragma once
// When the game faults in code of ours, one error line in Tarvosa.log names the fix whose code it was: a
// hook's stub, trampoline or callback, the game's bytes under a hook's jump, the bytes of a patch, or, for
// the plugin's other code, "Tarvosa". The line is written by a vectored exception handler that then lets
// the exception go on to the game's own handling; for any exception elsewhere it returns after a few
// comparisons.
//
// The faulting thread may hold any lock (the log's, the heap's, the loader's): the handler takes none,
// allocates nothing, formats the line into its own buffer and writes it with one WriteFile on a handle
// opened for appending when the log file was opened. It writes the first fault of each fix only, a few
// lines per process at most, and nothing for a fault inside itself.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string_view>

// The code a fix is about to write into the game, with its label (which must outlive the plugin's run:
// the fixes' labels are constants). The first of these calls adds the handler.
void NoteFixHook(std::string_view label, const void* site);
void NoteFixPatch(std::string_view label, const void* at, std::size_t size);

// Adds the handler (once); the log must exist. NoteFixHook and NoteFixPatch call it.
void WatchForFaults();
// Removes it and waits for threads inside it to leave; the plugin's unload does this.
void StopWatchingForFaults();
// At the end of the process: the handler returns at once from now on. Nothing is removed or waited for,
// as the other threads were killed wherever they were.
void EndFaultWatchAtExit();

// The lock the log's sink holds while it writes. The handler tries it for a while, never waiting for ever,
// so that its line goes in between the log's own: the system's writes at the file's end are whole on
// Windows, but Wine finds the end, then writes there, and two writers at once can overwrite each other.
// The faulting thread may hold it itself: the handler then writes after its wait.
class LogFileLock
{
  public:
    LogFileLock();
    ~LogFileLock();
    LogFileLock(const LogFileLock&) = delete;
    LogFileLock& operator=(const LogFileLock&) = delete;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

// The log file's own events, from the log's sink: opened (at start-up, after a rotation) and about to be
// closed. While open, the handler writes through a handle of the log stream's own: whole lines, one after
// another, beside the log's own, whichever thread writes.
void FaultLogFileOpened(std::FILE* file);
void FaultLogFileClosing();

// The handler's one write of a whole line (for tests of how lines from both writers meet in the file).
void AppendToFaultLog(const char* text, std::size_t size);

// The message of the line for a fault at `address` (after "[time] [error] "), without end of line, into
// `out`; 0 when it is no fault in code of ours. For tests: the handler writes what this gives.
std::size_t DescribeFault(const EXCEPTION_RECORD& record, DWORD threadId, char* out, std::size_t size);
