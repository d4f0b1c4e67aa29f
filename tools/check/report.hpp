#pragma once
// What the tool prints: one line per step and a summary, or the same as one JSON document.
#include "step_check.hpp"

#include <string>
#include <vector>

struct CheckedImage
{
    const MappedImage* image;
    std::string source; // the file's path, or "process <id>"
};

std::string TextReport(const CheckedImage& checked, const std::vector<PatternResult>& results);
std::string JsonReport(const CheckedImage& checked, const std::vector<PatternResult>& results);
// {"error": "..."} for an image that could not be checked.
std::string JsonError(const std::string& source, const std::string& error);
// {"error": ...}: the command line named nothing that could be checked.
std::string JsonUsageError(const std::string& error);

// Text as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);
