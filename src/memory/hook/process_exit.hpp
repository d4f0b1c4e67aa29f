#pragma once
// Whether the process is ending. ExitProcess has then killed every other thread wherever it was, perhaps
// inside the kit holding one of its locks, and destructors of static hooks run at DLL_PROCESS_DETACH:
// nothing may wait, and nothing needs putting back.

// Looks the system's answer up the first time (ask once early, while the loader is free: at exit it is busy
// unloading); false when the system cannot tell.
bool ProcessIsExiting();
