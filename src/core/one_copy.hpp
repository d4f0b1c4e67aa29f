#pragma once
// One copy of the plugin per game process. Players copy the plugin into the game folder and into
// scripts\ (or keep a renamed copy), and loaders then load it twice; two copies would hook the same code
// twice and the second would empty the first one's log.
#include <windows.h>

// Whether this copy is the first one loaded into this process: it marks the process (a named object with
// the process id in its name, holding this copy's path) and keeps the mark while it stays loaded. Only
// kernel calls, so the entry point may ask.
bool ClaimProcessForThisCopy(HMODULE thisCopy);

// For a copy that is not the first: notes beside the game's executable, in "Tarvosa.second-copy.log",
// that it did nothing and where the running copy is. The first copy's Tarvosa.log is not touched.
void ReportSecondCopy();
