// The INI reader's line rules and its value readers. Everything works on bytes, so no locale, code page
// or stream setting changes how a file reads.
#include "core/ini.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <system_error>

namespace
{
// White space as the classic "C" locale defines it.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view TrimLeft(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view TrimRight(std::string_view text)
{
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text)
{
    return TrimRight(TrimLeft(text));
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

const char* SkipDigits(const char* at, const char* end)
{
    while (at != end && IsDigit(*at))
        ++at;
    return at;
}

// End of the longest prefix of the form [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
// or null when the text does not start with a number. No "inf", "nan" or hexadecimal forms.
const char* ScanDecimal(const char* at, const char* end)
{
    if (at != end && (*at == '+' || *at == '-')) ++at;
    const char* integerEnd = SkipDigits(at, end);
    bool hasDigits = integerEnd != at;
    at = integerEnd;
    if (at != end && *at == '.')
    {
        const char* fractionEnd = SkipDigits(at + 1, end);
        hasDigits = hasDigits || fractionEnd != at + 1;
        at = fractionEnd;
    }
    if (!hasDigits) return nullptr;
    if (at != end && (*at == 'e' || *at == 'E'))
    {
        const char* exponent = at + 1;
        if (exponent != end && (*exponent == '+' || *exponent == '-')) ++exponent;
        const char* exponentEnd = SkipDigits(exponent, end);
        if (exponentEnd != exponent) at = exponentEnd;
    }
    return at;
}

// from_chars takes a '-' but no '+'; a '+' must be followed directly by the number itself.
const char* SkipPlus(const char* at, const char* end)
{
    return (at != end && *at == '+' && at + 1 != end && *(at + 1) != '-') ? at + 1 : at;
}

bool OnlyWhiteSpace(std::string_view text)
{
    return text.find_first_not_of(kWhiteSpace) == std::string_view::npos;
}

bool ReadWord(std::string_view text, std::string_view word)
{
    return text.substr(0, word.size()) == word && OnlyWhiteSpace(text.substr(word.size()));
}
} // namespace

void IniReader::ParseLine(std::string_view text, Cursor& cursor)
{
    const std::string_view line = Trim(text);
    if (line.empty() || line.front() == ';') return;
    if (line.front() == '[')
    {
        if (line.size() >= 2 && line.back() == ']')
        {
            cursor.sectionName.assign(line.substr(1, line.size() - 2));
            cursor.section = nullptr;
        }
        else
            AddError(line);
        return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0)
    {
        AddError(line);
        return;
    }
    if (!cursor.section) cursor.section = &sections[cursor.sectionName];
    const std::string_view key = TrimRight(line.substr(0, equals));
    const std::string_view value = TrimLeft(line.substr(equals + 1));
    if (!cursor.section->try_emplace(std::string(key), value).second) AddError(line);
}

void IniReader::AddError(std::string_view line)
{
    if (errors.size() < kMaxErrors) errors.emplace_back(line);
}

void IniReader::StripTrailingComments()
{
    for (auto& [name, keys] : sections)
        for (auto& [key, value] : keys)
        {
            const std::size_t semicolon = value.find(';');
            if (semicolon == std::string::npos) continue;
            value.resize(TrimRight(std::string_view(value).substr(0, semicolon)).size());
        }
}

bool ReadValue(std::string_view text, bool& value)
{
    text = TrimLeft(text);
    if (ReadWord(text, "true"))
        value = true;
    else if (ReadWord(text, "false"))
        value = false;
    else
        return false;
    return true;
}

bool ReadValue(std::string_view text, int& value)
{
    text = TrimLeft(text);
    const char* end = text.data() + text.size();
    const char* start = SkipPlus(text.data(), end);
    int read = 0;
    const auto [stop, error] = std::from_chars(start, end, read, 10);
    if (error != std::errc{} || !OnlyWhiteSpace(std::string_view(stop, static_cast<std::size_t>(end - stop))))
        return false;
    value = read;
    return true;
}

// Whether a decimal number that does not fit a float is too close to zero rather than too large: the
// power of ten of its first non-zero digit is negative.
static bool TooSmallForFloat(const char* number, const char* end)
{
    long long power = 0;
    bool afterPoint = false, nonZeroSeen = false;
    const char* p = number;
    for (; p < end && *p != 'e' && *p != 'E'; ++p)
    {
        if (*p == '.')
            afterPoint = true;
        else if (!nonZeroSeen && *p >= '1' && *p <= '9')
        {
            nonZeroSeen = true;
            if (afterPoint) --power; // 0.001: the 1 stands at 10^-3
        }
        else if (*p >= '0' && *p <= '9' && nonZeroSeen != afterPoint)
            power += afterPoint ? -1 : 1; // zeros before the first digit after the point, or digits before it
    }
    if (p < end) power += std::clamp(std::strtoll(p + 1, nullptr, 10), -100000LL, 100000LL);
    return power < 0;
}

bool ReadValue(std::string_view text, float& value)
{
    text = TrimLeft(text);
    const char* end = text.data() + text.size();
    const char* numberEnd = ScanDecimal(text.data(), end);
    if (!numberEnd || !OnlyWhiteSpace(std::string_view(numberEnd, static_cast<std::size_t>(end - numberEnd))))
        return false;
    float read = 0.0f;
    const char* start = SkipPlus(text.data(), numberEnd);
    const auto [stop, error] = std::from_chars(start, numberEnd, read, std::chars_format::general);
    if (error == std::errc::result_out_of_range && TooSmallForFloat(start, numberEnd))
        read = *start == '-' ? -0.0f : 0.0f; // reads as zero, as a stream reads it; the clamp then warns
    else if (error != std::errc{} || stop != numberEnd || !std::isfinite(read))
        return false; // overflow, and "nan" or "inf" text, keep the default
    value = read;
    return true;
}
