// The settings table: what each setting reads, what the log shows, the clamps, and the shipped file.
#include "core/settings.hpp"

#include "core/log.hpp"
#include "common/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <sstream>

namespace
{
// Taken during dynamic initialisation, after the settings' constant initialisation: the values at load.
const bool kLoadIntroSkip = bIntroSkip;
const bool kLoadCustomResolution = bCustomResolution;
const int kLoadCustomResX = iCustomResX;
const int kLoadCustomResY = iCustomResY;
const bool kLoadMenuFramegen = bMenuFramegen;
const float kLoadLODMultiplier = fLODMultiplier;
const bool kLoadFixFOV = bFixFOV;
const bool kLoadFixHUD = bFixHUD;
const bool kLoadFixMovies = bFixMovies;
const bool kLoadDynamicFPS = bDynamicFPS;
const int kLoadTargetFPS = iTargetFPS;
const bool kLoadFrameskip = bFrameskip;

// One line per setting, in the order ReadSettings logs them. The clamp tests patch this list by
// position, entry 5 for Multiplier and entry 10 for TargetFPS, so a setting added or moved here
// must be followed there.
const std::vector<std::string> kDefaultLines = {
    "[info] Config Parse: [Intro Skip]: Enabled = false",
    "[info] Config Parse: [Custom Resolution]: Enabled = false",
    "[info] Config Parse: [Custom Resolution]: Width = 0",
    "[info] Config Parse: [Custom Resolution]: Height = 0",
    "[info] Config Parse: [Menu Framegen]: Enabled = false",
    "[info] Config Parse: [LOD Distance]: Multiplier = 1",
    "[info] Config Parse: [Fix FOV]: Enabled = false",
    "[info] Config Parse: [Fix HUD]: Enabled = false",
    "[info] Config Parse: [Fix Movies]: Enabled = false",
    "[info] Config Parse: [Dynamic FPS]: Enabled = false",
    "[info] Config Parse: [Dynamic FPS]: TargetFPS = 0",
    "[info] Config Parse: [Dynamic FPS]: Frameskip = true",
};

// Reads a settings text into fresh globals and returns the log lines it wrote.
std::vector<std::string> ReadText(const std::string& text)
{
    // Start from an empty reader, so that no section or key of an earlier text can carry over into
    // this one.
    ini = IniReader{};
    // The capture has to exist before ReadSettings runs, because it works by replacing the default
    // logger.
    LogCapture capture;
    std::istringstream stream(text);
    ReadSettings(stream);
    // The lines are copied out before the capture goes out of scope and puts the previous logger
    // back.
    return capture.Lines();
}

// Checks the live globals, not the kLoad copies. EXPECT rather than ASSERT lets one run show each
// setting that is off. Frameskip is the one flag whose default is true.
void ExpectDefaults()
{
    EXPECT_FALSE(bIntroSkip);
    EXPECT_FALSE(bCustomResolution);
    EXPECT_EQ(iCustomResX, 0);
    EXPECT_EQ(iCustomResY, 0);
    EXPECT_FALSE(bMenuFramegen);
    EXPECT_EQ(fLODMultiplier, 1.0f);
    EXPECT_FALSE(bFixFOV);
    EXPECT_FALSE(bFixHUD);
    EXPECT_FALSE(bFixMovies);
    EXPECT_FALSE(bDynamicFPS);
    EXPECT_EQ(iTargetFPS, 0);
    EXPECT_TRUE(bFrameskip);
}

// The copies are needed because other tests overwrite the globals through ReadText; by the time
// this test runs, the globals may no longer hold what they held at load.
TEST(Settings, LoadValuesAreTheDefaults)
{
    EXPECT_FALSE(kLoadIntroSkip);
    EXPECT_FALSE(kLoadCustomResolution);
    EXPECT_EQ(kLoadCustomResX, 0);
    EXPECT_EQ(kLoadCustomResY, 0);
    EXPECT_FALSE(kLoadMenuFramegen);
    EXPECT_EQ(kLoadLODMultiplier, 1.0f);
    EXPECT_FALSE(kLoadFixFOV);
    EXPECT_FALSE(kLoadFixHUD);
    EXPECT_FALSE(kLoadFixMovies);
    EXPECT_FALSE(kLoadDynamicFPS);
    EXPECT_EQ(kLoadTargetFPS, 0);
    EXPECT_TRUE(kLoadFrameskip);
}

// A setting that is absent from the text is still logged, with its default, so the log always
// shows the full set of twelve lines.
TEST(Settings, EmptyFileLogsEveryDefaultInOrder)
{
    EXPECT_EQ(ReadText(""), kDefaultLines);
    ExpectDefaults();
}

// Each value in the text differs from its default, so a setting that is not read shows up twice:
// in its log line and in its global.
TEST(Settings, EverySettingIsRead)
{
    const std::vector<std::string> lines = ReadText("[Intro Skip]\nEnabled = true\n"
                                                    "[Custom Resolution]\nEnabled = true\nWidth = 2560\n"
                                                    "Height = 1080\n"
                                                    "[Menu Framegen]\nEnabled = true\n"
                                                    "[LOD Distance]\nMultiplier = 2.5\n"
                                                    "[Fix FOV]\nEnabled = true\n"
                                                    "[Fix HUD]\nEnabled = true\n"
                                                    "[Fix Movies]\nEnabled = true\n"
                                                    "[Dynamic FPS]\nEnabled = true\nTargetFPS = 60\n"
                                                    "Frameskip = false\n");
    const std::vector<std::string> expected = {
        "[info] Config Parse: [Intro Skip]: Enabled = true",
        "[info] Config Parse: [Custom Resolution]: Enabled = true",
        "[info] Config Parse: [Custom Resolution]: Width = 2560",
        "[info] Config Parse: [Custom Resolution]: Height = 1080",
        "[info] Config Parse: [Menu Framegen]: Enabled = true",
        "[info] Config Parse: [LOD Distance]: Multiplier = 2.5",
        "[info] Config Parse: [Fix FOV]: Enabled = true",
        "[info] Config Parse: [Fix HUD]: Enabled = true",
        "[info] Config Parse: [Fix Movies]: Enabled = true",
        "[info] Config Parse: [Dynamic FPS]: Enabled = true",
        "[info] Config Parse: [Dynamic FPS]: TargetFPS = 60",
        "[info] Config Parse: [Dynamic FPS]: Frameskip = false",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(bIntroSkip);
    EXPECT_TRUE(bCustomResolution);
    EXPECT_EQ(iCustomResX, 2560);
    EXPECT_EQ(iCustomResY, 1080);
    EXPECT_TRUE(bMenuFramegen);
    EXPECT_EQ(fLODMultiplier, 2.5f);
    EXPECT_TRUE(bFixFOV);
    EXPECT_TRUE(bFixHUD);
    EXPECT_TRUE(bFixMovies);
    EXPECT_TRUE(bDynamicFPS);
    EXPECT_EQ(iTargetFPS, 60);
    EXPECT_FALSE(bFrameskip);
}

// ReadText renews the reader but does not touch the setting globals. The second, empty text
// therefore passes only if ReadSettings itself writes the default to a setting the text leaves
// out.
TEST(Settings, ReadingAgainStartsFromTheDefaults)
{
    ReadText("[Intro Skip]\nEnabled = true\n[Dynamic FPS]\nTargetFPS = 60\n");
    ReadText("");
    ExpectDefaults();
}

// Texts for one setting, as they would appear in the file, and the flag or number that must come out.
struct FileCase
{
    const char* reason;
    std::string text;
    // Only these three results are compared for a case. False and 0 are also the defaults, so they
    // stand for "nothing was read" as well.
    bool introSkip;
    bool fixHUD;
    int width;
};

// Worked example for the header with a remark: "[Fix HUD] ; remark" opens no section, so "Enabled
// = true" still belongs to [Intro Skip]. If that section already holds "Enabled = false", the
// first value counts and both flags stay false; if it holds no Enabled yet, the intro skip turns
// true. The -1 case shows that Width is taken as written, with no lower bound.
const FileCase kFileCases[] = {
    {"true with a remark after ; reads", "[Intro Skip]\nEnabled = true ; skip logos\n", true, false, 0},
    {"true with a remark after # does not read", "[Intro Skip]\nEnabled = true # skip logos\n", false, false,
     0},
    {"1 is no flag", "[Intro Skip]\nEnabled = 1\n", false, false, 0},
    {"True is no flag", "[Intro Skip]\nEnabled = True\n", false, false, 0},
    {"blanks inside brackets name another section", "[ Fix HUD ]\nEnabled = true\n", false, false, 0},
    {"a header with a remark leaves its keys in the section before",
     "[Intro Skip]\nEnabled = false\n[Fix HUD] ; remark\nEnabled = true\n", false, false, 0},
    {"... where a key not yet there takes effect", "[Intro Skip]\n[Fix HUD] ; remark\nEnabled = true\n", true,
     false, 0},
    {"the first Width counts", "[Custom Resolution]\nWidth = 2560\nWidth = 1920\n", false, false, 2560},
    {"a byte-order mark hides the first header", "\xEF\xBB\xBF[Intro Skip]\nEnabled = true\n", false, false,
     0},
    {"CRLF line ends", "[Intro Skip]\r\nEnabled = true\r\n[Fix HUD]\r\nEnabled = true\r\n", true, true, 0},
    {"60fps is no integer", "[Custom Resolution]\nWidth = 60fps\n", false, false, 0},
    {"1.5 is no integer", "[Custom Resolution]\nWidth = 1.5\n", false, false, 0},
    {"0x10 is no integer", "[Custom Resolution]\nWidth = 0x10\n", false, false, 0},
    {"+60 is an integer", "[Custom Resolution]\nWidth = +60\n", false, false, 60},
    {"-1 is an integer", "[Custom Resolution]\nWidth = -1\n", false, false, -1},
    {"keys are case-sensitive", "[Intro Skip]\nenabled = true\n", false, false, 0},
    {"sections are case-sensitive", "[intro skip]\nEnabled = true\n", false, false, 0},
};

TEST(Settings, FileCases)
{
    for (const FileCase& c : kFileCases)
    {
        SCOPED_TRACE(c.reason);
        // The log lines are dropped here, as only the globals matter. The order of the table adds
        // a check: a case that expects false right after one that set the flag fails if the old
        // value survives.
        ReadText(c.text);
        EXPECT_EQ(bIntroSkip, c.introSkip);
        EXPECT_EQ(bFixHUD, c.fixHUD);
        EXPECT_EQ(iCustomResX, c.width);
    }
}

// Neither "yes" nor "60fps" appears in the log: the lines show the value that was used, and no
// extra line reports the rejection. The text names Frameskip before TargetFPS, yet the log keeps
// its own order.
TEST(Settings, RejectedValueLogsTheDefault)
{
    const std::vector<std::string> lines = ReadText("[Dynamic FPS]\nFrameskip = yes\nTargetFPS = 60fps\n");
    EXPECT_EQ(lines, kDefaultLines);
}

struct MultiplierCase
{
    const char* text;
    const char* logged; // value in the "Config Parse:" line
    // The value after clamping, while the logged text is the value before it: "20" is logged as
    // 20, but 10 is in force.
    float inForce;
    const char* warned; // value in the warn line, or null for none
};

// The accepted range is 0.1 to 10 with both ends included, so "10" and "0.1" pass without a
// warning, while the nearest floats outside are clamped with one. A text that gives no finite
// float, such as "nan", "inf" or "1e39" (beyond the float range), yields the default 1, which is
// in range and so brings no warning.
const MultiplierCase kMultiplierCases[] = {
    {"20", "20", 10.0f, "10"},
    {"0.05", "0.05", 0.1f, "0.1"},
    {"10", "10", 10.0f, nullptr},
    {"0.1", "0.1", 0.1f, nullptr},
    {"1e1", "10", 10.0f, nullptr},
    {".5", "0.5", 0.5f, nullptr},
    {"10.000001", "10.000001", 10.0f, "10"},
    {"0.099999994", "0.099999994", 0.1f, "0.1"}, // the float just below 0.1f
    {"0", "0", 0.1f, "0.1"},
    {"-3", "-3", 0.1f, "0.1"},
    {"1e-40", "1e-40", 0.1f, "0.1"}, // a subnormal float still is a number below the bound
    {"1e-50", "0", 0.1f, "0.1"},     // too small for a float: zero, then clamped with the warning
    {"1,5", "1", 1.0f, nullptr},
    {"nan", "1", 1.0f, nullptr},
    {"inf", "1", 1.0f, nullptr},
    {"1e39", "1", 1.0f, nullptr},
};

TEST(Settings, MultiplierClamp)
{
    for (const MultiplierCase& c : kMultiplierCases)
    {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> lines =
            ReadText(std::string("[LOD Distance]\nMultiplier = ") + c.text);
        std::vector<std::string> expected = kDefaultLines;
        // Entry 5 is the Multiplier line; it shows the value as read, even when a clamp follows.
        expected[5] = std::string("[info] Config Parse: [LOD Distance]: Multiplier = ") + c.logged;
        // The warning comes directly after the Multiplier line, hence position 6. For "20" the
        // list grows to 13 lines: 20 at entry 5, the warning with 10 at entry 6, and Fix FOV moves
        // to entry 7.
        if (c.warned)
            expected.insert(expected.begin() + 6,
                            std::string("[warning] Config Parse: [LOD Distance]: Multiplier: Value invalid, "
                                        "clamped to = ") +
                                c.warned);
        EXPECT_EQ(lines, expected);
        // Exact comparison works because the bounds are the same float literals that the table
        // uses, 0.1f and 10.0f.
        EXPECT_EQ(fLODMultiplier, c.inForce);
    }
}

struct TargetFPSCase
{
    const char* text;
    const char* logged;
    int inForce;
};

// The range is 0 to 500 with both ends included. The largest 32-bit int is still read as a number
// and then cut to 500.
const TargetFPSCase kTargetFPSCases[] = {
    {"1000", "1000", 500}, {"-5", "-5", 0}, {"500", "500", 500}, {"501", "501", 500},
    {"0", "0", 0},         {"-1", "-1", 0}, {"144", "144", 144}, {"2147483647", "2147483647", 500},
};

// Unlike the multiplier, a clamped target adds no line: for "1000" the log says 1000 while 500 is
// in force. Comparing the whole log is what proves the silence.
TEST(Settings, TargetFPSClampIsSilent)
{
    for (const TargetFPSCase& c : kTargetFPSCases)
    {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> lines = ReadText(std::string("[Dynamic FPS]\nTargetFPS = ") + c.text);
        std::vector<std::string> expected = kDefaultLines;
        // Entry 10 is the TargetFPS line; the other eleven must stay at their defaults.
        expected[10] = std::string("[info] Config Parse: [Dynamic FPS]: TargetFPS = ") + c.logged;
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(iTargetFPS, c.inForce);
    }
}

// Uses a reader of its own, so the global one is not involved. The type of the default argument
// decides how the text is read: 1 asks for an int, 1.0f for a float, false for a flag.
TEST(Settings, GetConfigAndLogReadsAndLogsOneSetting)
{
    IniReader reader;
    std::istringstream stream("[S]\nn = 5\nf = 2.5\nb = true\n");
    reader.Parse(stream);
    LogCapture capture;
    EXPECT_EQ(GetConfigAndLog(reader, "S", "n", 1), 5);
    EXPECT_EQ(GetConfigAndLog(reader, "S", "f", 1.0f), 2.5f);
    EXPECT_TRUE(GetConfigAndLog(reader, "S", "b", false));
    // A missing section gives back the default, and the default is logged like a value that was
    // read.
    EXPECT_EQ(GetConfigAndLog(reader, "Missing", "n", 7), 7);
    // Asking for a section that is not there leaves an entry for it in the reader, so the presence
    // of a section does not prove that the text had it.
    EXPECT_EQ(reader.sections.count("Missing"), 1u);
    const std::vector<std::string> expected = {
        "[info] Config Parse: [S]: n = 5",
        "[info] Config Parse: [S]: f = 2.5",
        "[info] Config Parse: [S]: b = true",
        "[info] Config Parse: [Missing]: n = 7",
    };
    EXPECT_EQ(capture.Lines(), expected);
}

// Configuration() on a real file in a folder standing in for the plugin's folder.
std::vector<std::string> RunConfiguration(const std::filesystem::path& folder)
{
    const std::filesystem::path savedFixDir = sFixDir;
    // Configuration takes no argument; the folder reaches it through this global, which is put
    // back afterwards for later tests.
    sFixDir = folder;
    // The reader is emptied before the run but not after it, because the shipped-file test goes on
    // to inspect its errors and sections.
    ini = IniReader{};
    LogCapture capture;
    Configuration();
    sFixDir = savedFixDir;
    return capture.Lines();
}

// Configuration writes the full path of the file before the settings and a rule after them, so
// twelve setting lines become fourteen.
std::vector<std::string> FramedLines(const std::filesystem::path& folder,
                                     const std::vector<std::string>& settings)
{
    std::vector<std::string> lines = {"[info] Config File: " + PathToUtf8(folder / "Tarvosa.ini")};
    lines.insert(lines.end(), settings.begin(), settings.end());
    lines.push_back("[info] ----------");
    return lines;
}

// What installing changes: the intro skip, the desktop's resolution in the game's list and the fixes
// that act only on screens that need them; frame generation in menus and the frame-rate steering stay
// off, the detail distances as the game has them.
const std::vector<std::string> kShippedLines = {
    "[info] Config Parse: [Intro Skip]: Enabled = true",
    "[info] Config Parse: [Custom Resolution]: Enabled = true",
    "[info] Config Parse: [Custom Resolution]: Width = 0",
    "[info] Config Parse: [Custom Resolution]: Height = 0",
    "[info] Config Parse: [Menu Framegen]: Enabled = false",
    "[info] Config Parse: [LOD Distance]: Multiplier = 1",
    "[info] Config Parse: [Fix FOV]: Enabled = true",
    "[info] Config Parse: [Fix HUD]: Enabled = true",
    "[info] Config Parse: [Fix Movies]: Enabled = true",
    "[info] Config Parse: [Dynamic FPS]: Enabled = false",
    "[info] Config Parse: [Dynamic FPS]: TargetFPS = 0",
    "[info] Config Parse: [Dynamic FPS]: Frameskip = true",
};

TEST(Settings, ShippedFileSwitchesOnWhatAPlayerMostLikelyWants)
{
    const std::filesystem::path dist = TARVOSA_DIST_DIR;
    // ASSERT ends the test here if the file is absent, and prints the folder searched, instead of
    // letting each later check fail for the same cause.
    ASSERT_TRUE(std::filesystem::is_regular_file(dist / "Tarvosa.ini")) << PathToUtf8(dist);
    EXPECT_EQ(RunConfiguration(dist), FramedLines(dist, kShippedLines));
    // The globals are checked besides the log because the log shows values before clamping and the
    // globals hold what is in force.
    EXPECT_TRUE(bIntroSkip);
    EXPECT_TRUE(bCustomResolution);
    EXPECT_EQ(iCustomResX, 0);
    EXPECT_EQ(iCustomResY, 0);
    EXPECT_FALSE(bMenuFramegen);
    EXPECT_EQ(fLODMultiplier, 1.0f);
    EXPECT_TRUE(bFixFOV);
    EXPECT_TRUE(bFixHUD);
    EXPECT_TRUE(bFixMovies);
    EXPECT_FALSE(bDynamicFPS);
    EXPECT_EQ(iTargetFPS, 0);
    EXPECT_TRUE(bFrameskip);
    // The message after << is evaluated only when the check fails, which means there is at least
    // one error, so front() is never called on an empty list.
    EXPECT_TRUE(ini.errors.empty()) << ini.errors.front();
    // Every setting is written out, so a player finds each one to change.
    const char* const keys[][2] = {
        {"Intro Skip", "Enabled"},       {"Custom Resolution", "Enabled"}, {"Custom Resolution", "Width"},
        {"Custom Resolution", "Height"}, {"Menu Framegen", "Enabled"},     {"LOD Distance", "Multiplier"},
        {"Fix FOV", "Enabled"},          {"Fix HUD", "Enabled"},           {"Fix Movies", "Enabled"},
        {"Dynamic FPS", "Enabled"},      {"Dynamic FPS", "TargetFPS"},     {"Dynamic FPS", "Frameskip"}};
    std::size_t count = 0;
    for (const auto& [section, key] : keys)
    {
        SCOPED_TRACE(std::string(section) + " " + key);
        // A key missing from the file gives 0 here, even if its section exists.
        EXPECT_EQ(ini.Section(section).count(key), 1u);
    }
    // Keys are summed, not sections, so a section without keys adds nothing.
    for (const auto& [section, keyMap] : ini.sections)
        count += keyMap.size();
    // Together with the loop above this rules out extra keys: all twelve are present, so a
    // misspelled or unknown thirteenth would raise the sum to 13.
    EXPECT_EQ(count, std::size(keys));
}
} // namespace
