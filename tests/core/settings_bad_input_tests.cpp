// Settings files that are not what a player would write: they must give defaults, never a crash or a hang.
#include "core/settings.hpp"

#include "core/log.hpp"
#include "common/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace
{
using namespace std::string_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// Fills a reader of its own and leaves the global `ini` alone, for tests that look only at
// sections and errors.
IniReader ParseText(const std::string& text)
{
    IniReader reader;
    std::istringstream stream(text);
    reader.Parse(stream);
    reader.StripTrailingComments();
    return reader;
}

// Every byte value can occur, so the text also holds line feeds, brackets, equals signs and NUL
// bytes at random places.
std::string RandomBytes(std::size_t size)
{
    std::mt19937 random(20240611); // fixed seed: the same bytes on every run
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// A settings text goes through the reader and the settings table, which still log their twelve lines.
void ReadSettingsText(const std::string& text)
{
    // Parse adds to what a reader holds and the first value of a key wins, so without a fresh
    // reader an earlier text would decide the settings.
    ini = IniReader{};
    LogCapture capture; // keeps the lines out of the test output
    std::istringstream stream(text);
    ReadSettings(stream);
    // The count belongs to the settings table: a setting that adds or removes a log line changes
    // it.
    EXPECT_EQ(capture.Lines().size(), 12u);
}

// A folder in the temporary directory standing in for the plugin's folder, removed afterwards.
class SettingsFolder
{
  public:
    SettingsFolder() : path(std::filesystem::temp_directory_path() / "tarvosa-settings-tests" / "")
    {
        // Clears what an interrupted run may have left; a folder that does not exist is no error
        // here.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~SettingsFolder() { std::filesystem::remove_all(path); }

    void Write(const std::string& content) const
    {
        // Binary mode writes the bytes as given, with no line feed turned into CRLF. The stream is
        // a temporary that closes at the end of this statement, so the file is complete before
        // Configure reads it.
        std::ofstream(path / "Tarvosa.ini", std::ios::binary)
            .write(content.data(), std::streamsize(content.size()));
    }

    // Points the global sFixDir at this folder for one Configuration call, then restores it. The
    // results stay behind in `ini` and the settings variables, where the tests read them.
    void Configure() const
    {
        const std::filesystem::path savedFixDir = sFixDir;
        sFixDir = path;
        ini = IniReader{};
        LogCapture capture;
        Configuration();
        sFixDir = savedFixDir;
    }

    const std::filesystem::path path;
};

TEST(BadInput, BinaryGarbage)
{
    // One random byte in 256 is a line feed, so 4 MiB give about 16,000 lines, enough unusable
    // ones to fill the error list.
    const IniReader reader = ParseText(RandomBytes(4 * kMiB));
    EXPECT_EQ(reader.errors.size(), IniReader::kMaxErrors);
    ReadSettingsText(RandomBytes(4 * kMiB));
    EXPECT_FALSE(bIntroSkip);
    EXPECT_EQ(fLODMultiplier, 1.0f);
    EXPECT_TRUE(bFrameskip);
}

// Both settings are checked for each row; the one that a row does not set must show its default,
// 1.0 or 0.
struct LongLineCase
{
    const char* reason;
    std::string text;
    float multiplier;
    int width;
};

// Must stand before the table, whose rows copy it during initialisation. As an integer, a float or
// an exponent it is far out of range.
const std::string kLong(8 * kMiB, '1');

// Length alone is no reason for refusal: "2." with 8 Mi zeros reads as 2, and with as many nines
// as 3, the nearest float. An overlong line must not disturb its neighbours either, so Width = 7
// on a later line still counts.
const LongLineCase kLongLineCases[] = {
    {"a long value", "[Custom Resolution]\nWidth = 1" + std::string(8 * kMiB, 'x') + "\n", 1.0f, 0},
    {"a long key", "[Custom Resolution]\n" + std::string(8 * kMiB, 'W') + " = 5\nWidth = 7\n", 1.0f, 7},
    {"a long section name", "[" + std::string(8 * kMiB, 'S') + "]\nWidth = 5\n", 1.0f, 0},
    {"a long unusable line", std::string(8 * kMiB, '[') + "\n[Custom Resolution]\nWidth = 7\n", 1.0f, 7},
    {"a long line of =", "[Custom Resolution]\n" + std::string(8 * kMiB, '=') + "\nWidth = 7\n", 1.0f, 7},
    {"a long line of blanks", "[Custom Resolution]\n" + std::string(8 * kMiB, ' ') + "\nWidth = 7\n", 1.0f,
     7},
    {"a long line of ;", "[Custom Resolution]\nWidth = 7" + std::string(8 * kMiB, ';') + "\n", 1.0f, 7},
    {"a long integer overflows", "[Custom Resolution]\nWidth = " + kLong + "\n", 1.0f, 0},
    {"a long integer of zeros is zero", "[Custom Resolution]\nWidth = " + std::string(8 * kMiB, '0') + "7\n",
     1.0f, 7},
    {"a long float overflows", "[LOD Distance]\nMultiplier = " + kLong + "\n", 1.0f, 0},
    {"a long fraction still reads", "[LOD Distance]\nMultiplier = 2." + std::string(8 * kMiB, '0') + "\n",
     2.0f, 0},
    {"a long fraction of nines rounds", "[LOD Distance]\nMultiplier = 2." + std::string(8 * kMiB, '9') + "\n",
     3.0f, 0},
    {"a long exponent", "[LOD Distance]\nMultiplier = 1e" + kLong + "\n", 1.0f, 0},
};

TEST(BadInput, LinesOfSeveralMegabytes)
{
    for (const LongLineCase& c : kLongLineCases)
    {
        SCOPED_TRACE(c.reason);
        ReadSettingsText(c.text);
        EXPECT_EQ(fLODMultiplier, c.multiplier);
        EXPECT_EQ(iCustomResX, c.width);
    }
}

TEST(BadInput, NulBytes)
{
    // Without the s suffix the text would end behind the ], and the check would pass merely
    // because no Enabled line was left.
    ReadSettingsText("[Intro Skip]\0\nEnabled = true\n"s); // the header ends in NUL, not ]
    EXPECT_FALSE(bIntroSkip);
    ReadSettingsText("[Intro Skip]\nEnabled = true\0\n"s); // NUL is no white space
    EXPECT_FALSE(bIntroSkip);
    // The NUL bytes form a line of their own, so the header on the next line is still recognised.
    ReadSettingsText("\0\0\0\n[Intro Skip]\nEnabled = true\n"s);
    EXPECT_TRUE(bIntroSkip);
    ReadSettingsText(std::string(kMiB, '\0'));
    EXPECT_FALSE(bIntroSkip);
}

TEST(BadInput, ManyUnusableLinesKeepOnlyTheFirst)
{
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "noise " + std::to_string(i) + "\n";
    const IniReader reader = ParseText(text);
    // ASSERT, since front() and back() need a list that is not empty.
    ASSERT_EQ(reader.errors.size(), IniReader::kMaxErrors);
    EXPECT_EQ(reader.errors.front(), "noise 0");
    // Numbering starts at 0, so the last line kept is kMaxErrors - 1; later ones are dropped.
    EXPECT_EQ(reader.errors.back(), "noise " + std::to_string(IniReader::kMaxErrors - 1));
}

// The text itself is good, so the empty result can come only from the stream's state.
TEST(BadInput, FailedStreamReadsNothing)
{
    std::istringstream stream("[Intro Skip]\nEnabled = true\n");
    stream.setstate(std::ios::badbit);
    IniReader reader;
    reader.Parse(stream);
    EXPECT_TRUE(reader.sections.empty());
}

// Through the real file: tens of megabytes, read to the end, with the setting at the very end.
TEST(BadInput, FileOfTensOfMegabytes)
{
    // From the second copy on, the keys are repeats and add to the errors, as the line without =
    // does in each copy. Width = 1 stands under [Fix HUD] and must not reach iCustomResX, which
    // takes 640.
    const std::string block = "[Fix HUD]\nEnabled = false\nWidth = 1\nsome words without an equals sign\n"
                              "[Custom Resolution]\nWidth = 640\n; a comment\n\n";
    std::string content;
    // The loop below overshoots 32 MiB by less than one block, so it runs without reallocating.
    content.reserve(32 * kMiB + block.size());
    while (content.size() < 32 * kMiB)
        content += block;
    content += "[Intro Skip]\nEnabled = true\n";
    const SettingsFolder folder;
    folder.Write(content);
    folder.Configure();
    EXPECT_TRUE(bIntroSkip);
    EXPECT_FALSE(bFixHUD);
    EXPECT_EQ(iCustomResX, 640);
    EXPECT_EQ(ini.errors.size(), IniReader::kMaxErrors);
}

TEST(BadInput, BinaryGarbageFile)
{
    const SettingsFolder folder;
    // About one byte in 256 is a Ctrl-Z, which ends the file, so reading is likely to stop early
    // here. In BinaryGarbage the bytes come from a string stream, where Ctrl-Z has no such effect.
    folder.Write(RandomBytes(16 * kMiB));
    folder.Configure();
    EXPECT_FALSE(bIntroSkip);
    EXPECT_EQ(fLODMultiplier, 1.0f);
}

// The settings file is a Windows text file: CRLF reads as LF, and a Ctrl-Z byte ends it there.
TEST(BadInput, CtrlZEndsTheFile)
{
    const SettingsFolder folder;
    folder.Write("[Intro Skip]\r\nEnabled = true\r\n\x1A\r\n[Fix HUD]\r\nEnabled = true\r\n");
    folder.Configure();
    EXPECT_TRUE(bIntroSkip);
    // The header and key behind the Ctrl-Z are not read, so the setting stays at its default,
    // false.
    EXPECT_FALSE(bFixHUD);
}

TEST(BadInput, FileOfNulBytes)
{
    const SettingsFolder folder;
    // NUL ends neither the line nor the file: the 4 MiB make one unusable line, and the settings
    // after its line feed still count.
    folder.Write(std::string(4 * kMiB, '\0') + "\n[Intro Skip]\nEnabled = true\n");
    folder.Configure();
    EXPECT_TRUE(bIntroSkip);
}
} // namespace
