#pragma once
// The plugin's log: Tarvosa.log beside the game's executable, shared by every thread.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

extern std::filesystem::path sFixDir;  // folder of the plugin's file, with trailing separator
extern std::filesystem::path sGameDir; // folder of the game's executable, with trailing separator
extern std::string sGameExeName;       // file name of the game's executable, UTF-8
extern std::shared_ptr<spdlog::logger> fixLogger;

// Paths go into the log as UTF-8 whatever the system's ANSI code page is, so that a folder name the code
// page cannot represent can neither throw nor be mangled.
std::string PathToUtf8(const std::filesystem::path& path);

void Logging();
