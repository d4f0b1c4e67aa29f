// The settings table: each variable starts at its default, which dist/Tarvosa.ini repeats.
#include "core/settings.hpp"

#include "core/log.hpp"
#include "plugin.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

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
constexpr std::size_t kFilePieceSize = 65536;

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

// Hands the file to `ini` line by line, split on line feeds, reading a piece at a time: a huge file by
// mistake is never held whole. A last line without a line feed counts as well.
void ParseFile(std::FILE* file)
{
    IniReader::Cursor cursor;
    std::string pending; // the start of a line that goes on in the next piece
    std::vector<char> piece(kFilePieceSize);
    for (std::size_t size; (size = std::fread(piece.data(), 1, piece.size(), file)) != 0;)
    {
        std::string_view rest(piece.data(), size);
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
        {
            if (pending.empty())
                ini.ParseLine(rest.substr(0, end), cursor);
            else
            {
                pending.append(rest.substr(0, end));
                ini.ParseLine(pending, cursor);
                pending.clear();
            }
        }
        pending.append(rest);
    }
    if (!pending.empty()) ini.ParseLine(pending, cursor);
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

void SettingsFromIni()
{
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
    const std::wstring configPath = sFixDir + Utf8ToWide(sConfigFile);
    std::FILE* configFile = nullptr;
    // The wide path, so any folder name opens; text mode, as a Windows text file is read: CR LF reads as
    // LF, and a Ctrl-Z byte ends the file.
    if (_wfopen_s(&configFile, configPath.c_str(), L"r") != 0 || !configFile)
    {
        spdlog::shutdown();
        ReportFatalError("Could not locate config file.\nMake sure " + sConfigFile + " is located in " +
                             PathToUtf8(sFixDir) + sConfigFile,
                         thisModule);
    }
    spdlog::info("Config File: {}", PathToUtf8(configPath));
    ParseFile(configFile);
    std::fclose(configFile);
    SettingsFromIni();
    spdlog::info("----------");
}
