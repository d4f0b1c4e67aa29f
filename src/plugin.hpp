#pragma once
// Identity of the plugin and the two modules it works with; defined in dllmain.cpp.
#include <windows.h>

#include <string>

extern const std::string sFixName;
extern const std::string sFixVersion;
extern const std::string sConfigFile;
extern const std::string sLogFile;

extern HMODULE exeModule;  // the game's main executable (also its base address)
extern HMODULE thisModule; // the plugin's own module

// Shows "Fatal Error: <message>" on a console, then unloads the plugin and ends the calling thread.
[[noreturn]] void ReportFatalError(const std::string& message, HMODULE module);
