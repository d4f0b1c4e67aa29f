// Live mode: game threads run through every hook point in tight loops from before the plugin is loaded
// until after its worker has finished, while the main thread changes the output resolution now and
// then, as a real game does while the plugin installs itself.
#include "game.hpp"

#include <windows.h>

#include <atomic>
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
long long ticks = 0;
std::size_t shape = 0;
std::atomic<std::uint64_t> outputResolution{0};

// Counts its passes on its own and adds them up at the end, so game threads share no counter while
// they run.
void GameThread(std::size_t first)
{
    const auto& probes = Probes();
    long long passed = 0, failed = 0;
    for (std::size_t i = first; !probes.empty() && running.load(std::memory_order_relaxed); ++i)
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
}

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
                        gameThreads.emplace_back(GameThread, static_cast<std::size_t>(t) * 7);
                    SetLoaderTick(ChangeResolutionNowAndThen);
                    Report("live threads", "%zu", gameThreads.size());
                    Report("live probes", "%zu", Probes().size());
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
                        gameThreads.clear();
                        Report("live passes", "%lld", passes.load());
                        Report("live failures", "%lld", failures.load());
                        Report("live first failure", "%s",
                               firstFailure.load() ? firstFailure.load() : "none");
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
