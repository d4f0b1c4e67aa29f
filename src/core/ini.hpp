#pragma once
// A small INI reader for narrow text: "[section]" headers, "key = value" lines and ";" comment lines.
// It knows nothing of the plugin's settings; it only turns text into sorted maps and reads values.
#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class IniReader
{
  public:
    using Keys = std::map<std::string, std::string>; // key -> value text, exact and case-sensitive
    using Sections = std::map<std::string, Keys>;    // section name -> its keys; "" before any header

    // Only the first of the unusable lines are kept: a large file of garbage (a log or a binary renamed by
    // mistake) must not hold its whole content in memory for the life of the game.
    static constexpr std::size_t kMaxErrors = 100;

    Sections sections;
    std::vector<std::string> errors; // unusable lines, trimmed, at most kMaxErrors; nothing reads them

    // Where a text being parsed stands: the section that its next key goes to. Each text starts anew.
    struct Cursor
    {
        std::string sectionName;
        Keys* section = nullptr; // created when its first key arrives
    };

    // Adds one line of a text (without its line feed) to the maps. A key keeps its first value.
    void ParseLine(std::string_view line, Cursor& cursor);

    // Adds every line of the stream (split on line feeds) to the maps. Inline, so that a program that
    // reads its text otherwise links no stream code.
    void Parse(std::istream& stream)
    {
        Cursor cursor;
        for (std::string line; std::getline(stream, line);)
            ParseLine(line, cursor);
    }

    // Cuts every value at its first ';' and drops the white space that then ends it.
    void StripTrailingComments();

    // The keys of a section; a section the file does not have is added empty.
    Keys& Section(const std::string& name) { return sections[name]; }

  private:
    void AddError(std::string_view line);
};

// Each reads a whole value text as one value of its type and writes `value` only on success, that is
// when the text holds exactly one such value with nothing but white space around it. Flags: "true" or
// "false". Integers: an optional sign and decimal digits within 32 bits. Floats: decimal with '.' and an
// optional exponent and finite (no "nan", "inf", hex or overflow); one too small for a float reads as 0.
// No locale takes part.
bool ReadValue(std::string_view text, bool& value);
bool ReadValue(std::string_view text, int& value);
bool ReadValue(std::string_view text, float& value);
