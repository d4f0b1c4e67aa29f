// The settings table: each variable starts at its default, which dist/Tarvosa.ini repeats.
#include "core/settings.hpp"

#include "core/log.hpp"
#include "plugin.hpp"

#include <filesystem>
#include <fstream>

IniReader ini;

bool bIntroSkip = false;
bool bCustomResolution = false;
int iCustomResX = 0;
int iCustomResY = 0;
bool bMenuFramegen = false;
float fLODMultiplier = 1.0f;
bool bFixFOV = false;
bool bFixHUD = false;
bool bFixMovies = false;
bool bDynamicFPS = false;
int iTargetFPS = 0;
bool bFrameskip = true;

namespace
{
constexpr float kMinLODMultiplier = 0.1f;
constexpr float kMaxLODMultiplier = 10.0f;
constexpr int kMinTargetFPS = 0;
constexpr int kMaxTargetFPS = 500;

template <typename T>
T ReadAndLog(IniReader& reader, const std::string& section, const std::string& key, T result)
{
    const IniReader::Keys& keys = reader.Section(section);
    if (const auto found = keys.find(key); found != keys.end()) ReadValue(found->second, result);
    spdlog::info("Config Parse: [{}]: {} = {}", section, key, result);
    return result;
}

// A multiplier outside 0.1..10 would make the game draw almost nothing or far too much. Written so that
// anything that is not a number between the bounds, NaN included, ends up at a bound.
void ClampLODMultiplier()
{
    if (!(fLODMultiplier >= kMinLODMultiplier))
        fLODMultiplier = kMinLODMultiplier;
    else if (fLODMultiplier > kMaxLODMultiplier)
        fLODMultiplier = kMaxLODMultiplier;
    else
        return;
    spdlog::warn("Config Parse: [LOD Distance]: Multiplier: Value invalid, clamped to = {}", fLODMultiplier);
}

void ClampTargetFPS()
{
    if (iTargetFPS < kMinTargetFPS)
        iTargetFPS = kMinTargetFPS;
    else if (iTargetFPS > kMaxTargetFPS)
        iTargetFPS = kMaxTargetFPS;
}
} // namespace

int GetConfigAndLog(IniReader& reader, const std::string& section, const std::string& key, int defaultValue)
{
    return ReadAndLog(reader, section, key, defaultValue);
}

float GetConfigAndLog(IniReader& reader, const std::string& section, const std::string& key,
                      float defaultValue)
{
    return ReadAndLog(reader, section, key, defaultValue);
}

bool GetConfigAndLog(IniReader& reader, const std::string& section, const std::string& key, bool defaultValue)
{
    return ReadAndLog(reader, section, key, defaultValue);
}

void ReadSettings(std::istream& stream)
{
    ini.Parse(stream);
    ini.StripTrailingComments();

    bIntroSkip = GetConfigAndLog(ini, "Intro Skip", "Enabled", false);
    bCustomResolution = GetConfigAndLog(ini, "Custom Resolution", "Enabled", false);
    iCustomResX = GetConfigAndLog(ini, "Custom Resolution", "Width", 0);
    iCustomResY = GetConfigAndLog(ini, "Custom Resolution", "Height", 0);
    bMenuFramegen = GetConfigAndLog(ini, "Menu Framegen", "Enabled", false);
    fLODMultiplier = GetConfigAndLog(ini, "LOD Distance", "Multiplier", 1.0f);
    ClampLODMultiplier();
    bFixFOV = GetConfigAndLog(ini, "Fix FOV", "Enabled", false);
    bFixHUD = GetConfigAndLog(ini, "Fix HUD", "Enabled", false);
    bFixMovies = GetConfigAndLog(ini, "Fix Movies", "Enabled", false);
    bDynamicFPS = GetConfigAndLog(ini, "Dynamic FPS", "Enabled", false);
    iTargetFPS = GetConfigAndLog(ini, "Dynamic FPS", "TargetFPS", 0);
    bFrameskip = GetConfigAndLog(ini, "Dynamic FPS", "Frameskip", true);
    ClampTargetFPS();
}

void Configuration()
{
    // By the plugin's own folder, not the current directory: loaders also load from subfolders.
    const std::filesystem::path configPath = sFixDir / sConfigFile;
    std::ifstream configFile(configPath); // the wide path, so any folder name opens
    if (!configFile)
    {
        spdlog::shutdown();
        ReportFatalError("Could not locate config file.\nMake sure " + sConfigFile + " is located in " +
                             PathToUtf8(sFixDir) + sConfigFile,
                         thisModule);
    }
    spdlog::info("Config File: {}", PathToUtf8(configPath));
    ReadSettings(configFile);
    spdlog::info("----------");
}
