// The reader's line rules, one case per line: text, where to look, what must be there, and why.
#include "core/ini.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace
{
using namespace std::string_literals; // "..."s keeps NUL bytes inside the text

// Reads `text` as a whole file into a fresh reader. Trailing remarks are cut in a second step
// after parsing, so `strip` = false shows what Parse alone stored.
IniReader ParseText(const std::string& text, bool strip = true)
{
    IniReader reader;
    std::istringstream stream(text);
    reader.Parse(stream);
    if (strip) reader.StripTrailingComments();
    return reader;
}

// Tells a missing key (nullopt) from a key with an empty value (""). It searches with find on the
// const maps, so looking adds no section, as IniReader::Section would.
std::optional<std::string> Lookup(const IniReader& reader, const std::string& section, const std::string& key)
{
    const auto keys = reader.sections.find(section);
    if (keys == reader.sections.end()) return std::nullopt;
    const auto value = keys->second.find(key);
    if (value == keys->second.end()) return std::nullopt;
    return value->second;
}

struct LookupCase
{
    const char* reason;
    // A std::string keeps its length, so the row with NUL bytes reaches the reader whole.
    std::string text;
    std::string section;
    std::string key;
    std::optional<std::string> expected; // nullopt: the key is not in that section
};

const std::optional<std::string> kAbsent = std::nullopt;

// A row whose reason starts with "..." goes on from the row above. Where a header is not
// recognised, the keys behind it land in the section that was current before: "[A]", "[B] ;
// remark", "k = v" puts k into A, and with a byte-order mark before "[S]" it lands in the
// empty-named section. A line splits at its first =, then both sides are trimmed: "k = a = b"
// gives "k" and "a = b".
const LookupCase kLookupCases[] = {
    {"key before any header is in the empty-named section", "k = v\n", "", "k", "v"},
    {"blank, tab, vertical tab, form feed and CR are trimmed", " \t\v\fk \t=\t v \f\v\r\n", "", "k", "v"},
    {"inner blanks of key and value stay", "my key = my  value\n", "", "my key", "my  value"},
    {"the last line needs no line feed", "[S]\nk = v", "S", "k", "v"},
    {"a header names the section", "[Fix HUD]\nEnabled = true\n", "Fix HUD", "Enabled", "true"},
    {"a header keeps the white space around it out", "  [S]\t\nk=v\n", "S", "k", "v"},
    {"blanks inside brackets belong to the name", "[ Fix HUD ]\nEnabled = true\n", " Fix HUD ", "Enabled",
     "true"},
    {"blanks inside brackets do not match the plain name", "[ Fix HUD ]\nEnabled = true\n", "Fix HUD",
     "Enabled", kAbsent},
    {"an empty header names the empty section", "[S]\n[]\nk = v\n", "", "k", "v"},
    {"a header followed by a remark is no header", "[A]\n[B] ; remark\nk = v\n", "A", "k", "v"},
    {"... so its section does not exist", "[A]\n[B] ; remark\nk = v\n", "B", "k", kAbsent},
    {"a line starting with [ but not ending with ] is no header", "[A]\n[B\nk = v\n", "A", "k", "v"},
    {"a ; line is a comment", "; k = v\n", "", "k", kAbsent},
    {"a ; line after white space is a comment", "   ; k = v\n", "", "k", kAbsent},
    {"# does not start a comment", "# k = v\n", "", "# k", "v"},
    {"the first = splits", "k = a = b\n", "", "k", "a = b"},
    {"a second = right after the first is value", "k==v\n", "", "k", "=v"},
    {"an empty value is a value", "k =\n", "", "k", ""},
    {"the first value of a key wins", "[S]\nWidth = 1\nWidth = 2\n", "S", "Width", "1"},
    {"a repeated header continues the section", "[S]\na = 1\n[T]\nb = 2\n[S]\nc = 3\n", "S", "c", "3"},
    {"... and its first values still win", "[S]\na = 1\n[T]\n[S]\na = 2\n", "S", "a", "1"},
    {"section names are case-sensitive", "[fix hud]\nEnabled = true\n", "Fix HUD", "Enabled", kAbsent},
    {"keys are case-sensitive", "[S]\nenabled = true\n", "S", "Enabled", kAbsent},
    {"CRLF line ends read like LF", "[S]\r\nk = v\r\n", "S", "k", "v"},
    {"a lone CR is no line end", "k = v\rj = w\n", "", "k", "v\rj = w"},
    {"a byte-order mark stays part of the first line", "\xEF\xBB\xBF[S]\nk = v\n", "", "k", "v"},
    {"... so the header behind it is not recognised", "\xEF\xBB\xBF[S]\nk = v\n", "S", "k", kAbsent},
    {"a remark after ; is cut with the blanks before it", "k = true ; remark\n", "", "k", "true"},
    {"the cut is at the first ;", "k = a;b;c\n", "", "k", "a"},
    {"a value that is all remark becomes empty", "k = ; remark\n", "", "k", ""},
    {"a remark after # stays in the value", "k = true # remark\n", "", "k", "true # remark"},
    {"NUL bytes are ordinary bytes", "k\0 = a\0b\n"s, "", "k\0"s, "a\0b"s},
};

TEST(IniReader, LookupCases)
{
    for (const LookupCase& c : kLookupCases)
    {
        SCOPED_TRACE(c.reason);
        // The optionals are compared whole, so an empty value fails where kAbsent is expected.
        // EXPECT lets the remaining rows run after a failure.
        EXPECT_EQ(Lookup(ParseText(c.text), c.section, c.key), c.expected);
    }
}

struct ErrorCase
{
    const char* reason;
    std::string text;
    std::vector<std::string> expected; // the unusable lines, trimmed
};

// A repeated key is listed with its whole line, while the map keeps the first value. What counts
// is the section's name, not its header: the second [S] continues the first, so "k = 2" is a
// repeat there, but under [T] the same line is new.
const ErrorCase kErrorCases[] = {
    {"comments, blank lines and good lines are no errors", "; c\n\n  \n[S]\nk = v\n", {}},
    {"a line without =", "[S]\njust text\n", {"just text"}},
    {"a line beginning with =", "  = v \n", {"= v"}},
    {"a [ line without ]", "[S\n", {"[S"}},
    {"a lone [", "[\n", {"["}},
    {"a header with a remark", "[S] ; remark\n", {"[S] ; remark"}},
    {"a repeated key", "[S]\nk = 1\n[T]\n[S]\nk = 2\n", {"k = 2"}},
    {"the same key in another section is no repeat", "[S]\nk = 1\n[T]\nk = 2\n", {}},
};

TEST(IniReader, UnusableLinesAreListed)
{
    for (const ErrorCase& c : kErrorCases)
    {
        SCOPED_TRACE(c.reason);
        // The lists must agree in length and order, so an extra error fails as well. Stripping
        // leaves the errors alone: "[S] ; remark" is expected with its remark.
        EXPECT_EQ(ParseText(c.text).errors, c.expected);
    }
}

TEST(IniReader, EmptyTextGivesNoSections)
{
    const IniReader reader = ParseText("");
    // Parsing starts in the empty-named section, but that one too enters the map only with its
    // first key.
    EXPECT_TRUE(reader.sections.empty());
    EXPECT_TRUE(reader.errors.empty());
}

// A header only sets where the following keys go. Code that walks `sections` therefore never meets
// a section that a file names but leaves empty.
TEST(IniReader, HeaderWithoutKeysAddsNoSection)
{
    EXPECT_TRUE(ParseText("[S]\n[T]\n").sections.empty());
}

// The lookup table has the same text with stripping on, where the value is "true".
TEST(IniReader, CommentsStayUntilStripped)
{
    EXPECT_EQ(Lookup(ParseText("k = true ; remark\n", false), "", "k"), "true ; remark");
}

TEST(IniReader, SectionAddsAMissingSectionEmpty)
{
    // Not const, since Section may insert into the map.
    IniReader reader = ParseText("[S]\nk = v\n");
    EXPECT_TRUE(reader.Section("Missing").empty());
    // The entry stays after the call, so from then on its presence in `sections` does not show
    // that the text had such a section.
    EXPECT_EQ(reader.sections.count("Missing"), 1u);
    EXPECT_EQ(reader.Section("S").at("k"), "v");
}

// Iteration goes by name, not by the order of the text: b and z are written first, yet a and y
// come first in the maps.
TEST(IniReader, MapsAreSorted)
{
    const IniReader reader = ParseText("[b]\nz = 1\ny = 2\n[a]\nx = 3\n");
    // ASSERT, because the next line dereferences begin().
    ASSERT_EQ(reader.sections.size(), 2u);
    EXPECT_EQ(reader.sections.begin()->first, "a");
    EXPECT_EQ(reader.sections.at("b").begin()->first, "y");
}

// The rule that the first value wins holds across streams too: k stays 1 and only j is new. A
// reader that is to hold one text alone must be a fresh one.
TEST(IniReader, ParsingTwiceAddsToWhatIsThere)
{
    IniReader reader;
    std::istringstream first("[S]\nk = 1\n"), second("[S]\nk = 2\nj = 3\n");
    reader.Parse(first);
    reader.Parse(second);
    EXPECT_EQ(reader.sections.at("S").at("k"), "1");
    EXPECT_EQ(reader.sections.at("S").at("j"), "3");
}

// The current section lasts for one Parse call. If [S] were carried over from the first stream, k
// would land in S and this lookup would give nullopt.
TEST(IniReader, SecondStreamStartsInTheEmptySection)
{
    IniReader reader;
    std::istringstream first("[S]\n"), second("k = v\n");
    reader.Parse(first);
    reader.Parse(second);
    EXPECT_EQ(Lookup(reader, "", "k"), "v");
}
} // namespace
