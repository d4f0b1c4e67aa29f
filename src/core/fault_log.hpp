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

// The log file's own events, from the log's sink: opened (at start-up, after a rotation) and about to be
// closed. While open, the log's own writes and the handler's are appends of the system's, whole lines
// one after another, whichever thread writes.
void FaultLogFileOpened(const wchar_t* path, std::FILE* file);
void FaultLogFileClosing();

// The message of the line for a fault at `address` (after "[time] [error] "), without end of line, into
// `out`; 0 when the address is none of ours. For tests: the handler writes what this gives.
std::size_t DescribeFault(const EXCEPTION_RECORD& record, DWORD threadId, char* out, std::size_t size);
