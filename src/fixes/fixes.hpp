#pragma once
// The fix routines, in the order the worker thread runs them.

// One scan of the game's image for every pattern of the enabled fixes, which their scans then answer from.
void ScanFixPatterns();

void IntroSkip();
void Resolution();
void FOV();
void Movies();
void HUD();
void Graphics();
void Framerate();
