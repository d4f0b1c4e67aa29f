#pragma once
// The fix routines, in the order the worker thread runs them.

void IntroSkip();
void Resolution();
void FOV();
void Movies();
void HUD();
void Graphics();
void Framerate();
