// What holding the game's threads still costs against how many there are: a freeze (list, suspend, read
// each context) and its end (resume), with N idle threads waiting in the system as most of a game's do.
// Prepared, as at the plugin's start-up (the kit's context reader started before and kept), and alone, as
// a freeze after start-up is (it starts its reader and ends it again).
#include "memory/hook/threads.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{
constexpr int kRuns = 7;

double Milliseconds()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

DWORD WINAPI Idle(void* stop)
{
    WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
    return 0;
}

struct Timing
{
    double hold;
    double release;
};

// Median of kRuns freezes, a little apart so that the threads are back in their waits.
Timing MedianFreeze(bool prepared)
{
    if (prepared) PrepareThreadFreeze();
    std::vector<double> holds, releases;
    for (int run = 0; run < kRuns; ++run)
    {
        Sleep(20);
        const double start = Milliseconds();
        double held = 0;
        {
            ThreadFreeze freeze;
            held = Milliseconds();
            if (!freeze.AllFrozen()) std::printf("a freeze did not hold every thread\n");
        }
        holds.push_back(held - start);
        releases.push_back(Milliseconds() - held);
    }
    if (prepared) FinishThreadFreezes();
    std::sort(holds.begin(), holds.end());
    std::sort(releases.begin(), releases.end());
    return {holds[kRuns / 2], releases[kRuns / 2]};
}
} // namespace

int main()
{
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    std::printf("Thread freeze, median of %d (ms)\n", kRuns);
    std::printf(
        "| idle threads | hold, prepared | let go, prepared | per thread | hold, alone | let go, alone "
        "|\n|--:|--:|--:|--:|--:|--:|\n");
    for (int count : {0, 50, 100, 200})
    {
        while (static_cast<int>(threads.size()) < count)
            threads.push_back(CreateThread(nullptr, 64 * 1024, Idle, stop, 0, nullptr));
        const Timing prepared = MedianFreeze(true);
        const Timing alone = MedianFreeze(false);
        std::printf("| %d | %.2f | %.2f | %.3f | %.2f | %.2f |\n", count, prepared.hold, prepared.release,
                    count ? (prepared.hold + prepared.release) / count : 0.0, alone.hold, alone.release);
    }
    SetEvent(stop);
    WaitForMultipleObjects(static_cast<DWORD>(std::min<std::size_t>(threads.size(), MAXIMUM_WAIT_OBJECTS)),
                           threads.data(), TRUE, 5000);
    return 0;
}
