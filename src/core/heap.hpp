#pragma once
// The heap every allocation of the plugin comes from (heap.cpp replaces the global operator new).
#include <windows.h>

using HeapCreateFunction = HANDLE(WINAPI*)(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);

// A growable heap of the plugin's own from `create` (HeapCreate for the plugin), or the process heap when
// none can be had: allocations must work either way.
HANDLE CreatePluginHeap(HeapCreateFunction create);
