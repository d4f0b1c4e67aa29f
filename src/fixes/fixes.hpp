#pragma once
// The fix routines, in the order the worker thread runs them.

// One scan of the game's image for every pattern of the enabled fixes, which their scans then answer from.
void ScanFixPatterns();
// Around the fix routines: hooks installed between these two are prepared at their steps (a hook the code
// rules out fails there, with its lines) and written into the game together at the end, holding the game's
// threads still once. A hook that cannot be written then gets its lines at that point.
void PrepareFixHooks();
void WriteFixHooks();
// Waits until every thread that start-up started (the scan's helpers, the hook kit's context readers) has
// ended, so that when the worker ends nothing of the plugin runs but hook callbacks on the game's threads.
void EndStartupThreads();

void IntroSkip();
void Resolution();
void FOV();
void Movies();
void HUD();
void Graphics();
void Framerate();
