#pragma once
// The plugin's log: Tarvosa.log beside the game's executable, shared by every thread.
#include <windows.h>

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

// Paths are UTF-16 text as the system gives them; a folder ends with its separator, so a file name
// appended to it makes the file's path.
extern std::wstring sFixDir;     // folder of the plugin's file, with trailing separator
extern std::wstring sGameDir;    // folder of the game's executable, with trailing separator
extern std::string sGameExeName; // file name of the game's executable, UTF-8
extern std::shared_ptr<spdlog::logger> fixLogger;

// Paths go into the log as UTF-8 whatever the system's ANSI code page is, so that a folder name the code
// page cannot represent can neither throw nor be mangled.
std::string PathToUtf8(const std::wstring& path);

// The full path of a module's file, and where the file name in a path begins (after its last separator).
std::wstring ModuleFileName(HMODULE module);
std::size_t FileNameStart(const std::wstring& path);

// UTF-8 text as UTF-16, for the system's wide functions and for paths.
std::wstring Utf8ToWide(const std::string& text);

// The log's sink on `path`: size-rotated, one backup, its lines shared with the fault log's.
std::shared_ptr<spdlog::sinks::sink> MakeLogSink(const std::wstring& path);

void Logging();
