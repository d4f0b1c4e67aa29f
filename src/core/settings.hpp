#pragma once
// The player's settings from Tarvosa.ini beside the plugin's file. Read once, before any fix runs; only
// read afterwards, so game threads need no lock.
#include "core/ini.hpp"

#include <istream>
#include <string>

extern IniReader ini;

extern bool bIntroSkip;
extern bool bCustomResolution;
extern int iCustomResX;
extern int iCustomResY;
extern bool bMenuFramegen;
extern float fLODMultiplier; // 0.1 to 10
extern bool bFixFOV;
extern bool bFixHUD;
extern bool bFixMovies;
extern bool bDynamicFPS;
extern int iTargetFPS; // 0 to 500
extern bool bFrameskip;

// One setting: the value of [section] key if it reads cleanly as the type, else the default. Logs
// "Config Parse: [section]: key = value" with the value in force either way.
int GetConfigAndLog(IniReader& reader, const std::string& section, const std::string& key, int defaultValue);
float GetConfigAndLog(IniReader& reader, const std::string& section, const std::string& key,
                      float defaultValue);
bool GetConfigAndLog(IniReader& reader, const std::string& section, const std::string& key,
                     bool defaultValue);

// Sets the twelve settings from the text parsed into `ini`, in order, with their log lines.
void SettingsFromIni();

// Parses the settings text into `ini` and sets the twelve settings from it. Inline: the plugin reads its
// file without streams.
inline void ReadSettings(std::istream& stream)
{
    ini.Parse(stream);
    SettingsFromIni();
}

// Opens Tarvosa.ini in the plugin's folder and reads it; without it the plugin cannot go on and unloads.
void Configuration();
