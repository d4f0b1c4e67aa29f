// Live mode: game threads run through every hook point in tight loops from before the plugin is loaded
// until after its worker has finished, while the main thread changes the output resolution now and
// then, as a real game does while the plugin installs itself. Meanwhile a few spawner threads keep
// creating short-lived game threads that run a few passes and end, as a game's job system and streaming
// do: threads the plugin's freeze did not list, or listed and then saw gone.
#include "game.hpp"

#include <windows.h>

#include <atomic>
#include <deque>
#include <thread>

extern "C" std::uint64_t GameCurrentResolution(std::uint64_t packed, std::uint8_t* display);

namespace
{
struct Probe
{
    const char* name;
    std::function<bool()> pass;
};

std::vector<Probe>& Probes()
{
    static std::vector<Probe> probes;
    return probes;
}

std::atomic<bool> running{false};
std::atomic<long long> passes{0};
std::atomic<long long> failures{0};
std::atomic<const char*> firstFailure{nullptr};
std::vector<std::thread> gameThreads;
std::vector<std::thread> spawnerThreads;
std::atomic<bool> spawning{true};
std::atomic<std::size_t> spawnersQuiet{0};
std::atomic<long long> shortLivedThreads{0};
std::atomic<long long> shortLivedPasses{0};
long long ticks = 0;
std::size_t shape = 0;
std::atomic<std::uint64_t> outputResolution{0};

// Counts its passes on its own and adds them up at the end, so game threads share no counter while
// they run. Runs until the live run ends, or `count` passes; gives the number of passes it ran.
long long GameThread(std::size_t first, std::size_t count)
{
    const auto& probes = Probes();
    long long passed = 0, failed = 0;
    for (std::size_t i = first;
         !probes.empty() && running.load(std::memory_order_relaxed) && i - first < count; ++i)
    {
        const Probe& probe = probes[i % probes.size()];
        if (probe.pass())
            ++passed;
        else
        {
            ++failed;
            const char* none = nullptr;
            firstFailure.compare_exchange_strong(none, probe.name);
        }
    }
    passes.fetch_add(passed);
    failures.fetch_add(failed);
    GameProbeThreadEnds();
    return passed + failed;
}

constexpr std::size_t kSpawners = 2;
constexpr std::size_t kShortLivedAtOnce = 3; // per spawner
constexpr std::size_t kShortLivedRounds = 2; // passes over every probe before a short-lived thread ends

// Keeps a few short-lived game threads going: starts a new one, then waits for its oldest.
void SpawnerThread(std::size_t spawner)
{
    std::deque<std::thread> alive;
    for (std::size_t n = 0; running.load(std::memory_order_relaxed) && spawning.load(); ++n)
    {
        const std::size_t first = spawner * 11 + n * 3;
        alive.emplace_back(
            [first] { shortLivedPasses.fetch_add(GameThread(first, kShortLivedRounds * Probes().size())); });
        shortLivedThreads.fetch_add(1);
        if (alive.size() < kShortLivedAtOnce) continue;
        alive.front().join();
        alive.pop_front();
    }
    for (auto& thread : alive)
        thread.join();
    spawnersQuiet.fetch_add(1);
    while (running.load()) // quieted for the end of the process: wait for it as an idle thread
        Sleep(1);
}

} // namespace

void QuietGameThreadStarts()
{
    spawning = false;
    while (spawnersQuiet.load() < spawnerThreads.size())
        Sleep(0);
    // A joined thread's handle is signalled before Wine's own end of that thread has run to its close.
    Sleep(1);
}

namespace
{
// The main thread's share: a new output shape every 25 ticks (about every 50 ms).
void ChangeResolutionNowAndThen()
{
    alignas(16) static std::uint8_t display[64];
    if (ticks++ % 25 != 0) return;
    shape = (shape + 1) % std::size(kLiveShapes);
    const auto width = static_cast<std::uint32_t>(kLiveShapes[shape][0]);
    const auto height = static_cast<std::uint32_t>(kLiveShapes[shape][1]);
    outputResolution.store(width | std::uint64_t{height} << 32, std::memory_order_relaxed);
    GameCurrentResolution(width | std::uint64_t{height} << 32, display);
}

GameOption live("live", 1,
                [](const GameArgs& a)
                {
                    running = true;
                    for (std::int64_t t = 0; t < ArgInt(a[0]); ++t)
                        gameThreads.emplace_back(GameThread, static_cast<std::size_t>(t) * 7, SIZE_MAX);
                    for (std::size_t s = 0; s < kSpawners; ++s)
                        spawnerThreads.emplace_back(SpawnerThread, s);
                    AddLoaderTick(ChangeResolutionNowAndThen);
                    Report("live threads", "%zu", gameThreads.size());
                    Report("live spawners", "%zu", spawnerThreads.size());
                    Report("live probes", "%zu", Probes().size());
                });

// Game threads that only wait, as most of a real game's threads do at any moment: each one is a thread
// more for the plugin's freeze to list, suspend and resume. They wait until the process ends.
DWORD WINAPI IdleThread(LPVOID)
{
    static const HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, INFINITE);
    return 0;
}

GameOption idleThreads("idle-threads", 1,
                       [](const GameArgs& a)
                       {
                           long long started = 0;
                           for (std::int64_t t = 0; t < ArgInt(a[0]); ++t)
                               if (HANDLE thread = CreateThread(nullptr, 64 * 1024, IdleThread, nullptr,
                                                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr))
                               {
                                   CloseHandle(thread);
                                   ++started;
                               }
                           Report("idle threads", "%lld", started);
                       });

// Keeps the game running for a while after the worker has ended, then stops the game threads and
// reports how many passes saw a value the game may not see.
GameCommand liveRun("live-run", 1,
                    [](const GameArgs& a)
                    {
                        const DWORD end = GetTickCount() + static_cast<DWORD>(ArgInt(a[0]));
                        while (GetTickCount() < end)
                        {
                            Sleep(2);
                            ChangeResolutionNowAndThen();
                        }
                        running = false;
                        for (auto& thread : gameThreads)
                            thread.join();
                        for (auto& thread : spawnerThreads)
                            thread.join();
                        gameThreads.clear();
                        spawnerThreads.clear();
                        Report("live short-lived threads", "%lld", shortLivedThreads.load());
                        Report("live short-lived passes", "%lld", shortLivedPasses.load());
                        Report("live passes", "%lld", passes.load());
                        Report("live failures", "%lld", failures.load());
                        Report("live first failure", "%s",
                               firstFailure.load() ? firstFailure.load() : "none");
                    });

// live-once: one pass of every probe on the main thread, e.g. after the plugin has been unloaded: game code
// still hooked would now jump into freed memory.
GameCommand liveOnce("live-once", 0,
                     [](const GameArgs&)
                     {
                         long long failed = 0;
                         for (const Probe& probe : Probes())
                             failed += !probe.pass();
                         Report("live once passes", "%zu", Probes().size());
                         Report("live once failures", "%lld", failed);
                     });
} // namespace

std::uint64_t LiveOutputResolution()
{
    return outputResolution.load(std::memory_order_relaxed);
}

GameProbe::GameProbe(const char* name, std::function<bool()> pass)
{
    Probes().push_back({name, std::move(pass)});
}
