/*
 * Turns the results of CheckSteps into text or a single JSON document; it builds strings and
 * leaves the output to the caller. The text path runs from TextReport through StepLine to
 * ChangeText, the JSON path from JsonReport through JsonStep to JsonChange, and both share the
 * helpers for addresses, bytes and verdicts and take their totals from Summarize. Results hold
 * pointers to the image, steps and patterns, so those must still exist when a report is built.
 */
#include "report.hpp"

#include <fmt/format.h>

namespace
{
// As the plugin's log writes an address: the executable's name, "+", the offset in lowercase hex.
std::string Address(const CheckedImage& checked, std::size_t offset)
{
    return fmt::format("{}+{:x}", checked.image->name, offset);
}

const char* VerdictName(Verdict verdict)
{
    return verdict == Verdict::On ? "on" : verdict == Verdict::Off ? "off" : "doubtful";
}

// Two-digit lowercase hex with single spaces: 0x0F, 0xA0 gives "0f a0". No bytes give an empty
// string.
std::string Bytes(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    for (std::uint8_t byte : bytes)
        text += fmt::format("{}{:02x}", text.empty() ? "" : " ", byte);
    return text;
}

// Each kind tests `inImage` first: CheckChange can return before it sets `at`, which then stays 0
// and would wrongly name the start of the image.
std::string ChangeText(const CheckedImage& checked, const ChangeResult& change)
{
    const std::string at = Address(checked, change.at);
    switch (change.change->kind)
    {
    case ChangeKind::Hook:
        if (!change.inImage) return "hook outside the readable image";
        if (change.accepted) return fmt::format("hook at {}: accepted", at);
        // CheckChange has already turned `failure.at` into an offset in the image, so it can be
        // printed like the site itself.
        return fmt::format("hook at {}: refused, {} at {}", at, DescribeHookError(change.failure.error),
                           Address(checked, change.failure.at));
    case ChangeKind::Store:
        if (!change.inImage)
            return fmt::format("store of {} bytes outside the readable image", change.change->width);
        return fmt::format("store of {} byte{} at {}, now {}", change.change->width,
                           change.change->width == 1 ? "" : "s", at, Bytes(change.bytes));
    case ChangeKind::Relative:
        if (!change.inImage) return "relative operand outside the readable image";
        if (!change.targetInImage) return fmt::format("relative operand at {}: target outside the image", at);
        return fmt::format("relative operand at {}: target {}", at, Address(checked, change.target));
    case ChangeKind::Resume:
        if (!change.inImage) return "resume point outside the readable image";
        return fmt::format("resume at {}: {}", at,
                           change.instructionStart ? "instruction start" : "NOT an instruction start");
    }
    // Each case above returns, so only a kind without a case gets here, and it adds no text.
    return {};
}

std::string StepLine(const CheckedImage& checked, const PatternResult& result)
{
    const std::string label = result.pattern->label;
    // Without a match the address and the changes were not filled in, so the line ends here.
    if (result.matches == 0) return fmt::format("{}: missing, 0 matches -> off", label);
    std::string line =
        fmt::format("{}: found, {} match{}", label, result.matches, result.matches == 1 ? "" : "es");
    // `matches` counts them all, but `otherMatches` stops at kListedMatches: 12 matches print the
    // lowest address and 8 more.
    if (result.matches > 1) line += " (MORE THAN ONE: the plugin takes the lowest)";
    line += ", " + Address(checked, result.address);
    for (std::size_t other : result.otherMatches)
        line += ", also " + Address(checked, other);
    for (const ChangeResult& change : result.changes)
        line += "; " + ChangeText(checked, change);
    if (result.stepMissing) line += "; not applied: another pattern of this step is missing";
    return line + " -> " + VerdictName(result.verdict);
}

std::string JsonChange(const CheckedImage& checked, const ChangeResult& change)
{
    // Indexed by the numeric value of ChangeKind, so the names must follow the order of its
    // enumerators, and a new kind needs an entry here or the lookup runs past the end.
    const char* kinds[] = {"hook", "store", "relative", "resume"};
    // `offset` is the declared distance, `address` the place it led to. If that place was not
    // resolved, `address` shows offset 0, so a reader must look at `in_image` first. The object
    // stays open until the return, because the keys that follow depend on the kind.
    std::string json = fmt::format(R"({{"kind": "{}", "offset": {}, "address": {}, "in_image": {})",
                                   kinds[static_cast<int>(change.change->kind)], change.change->offset,
                                   JsonString(Address(checked, change.at)), change.inImage);
    if (change.change->kind == ChangeKind::Hook && change.inImage)
    {
        json += fmt::format(R"(, "accepted": {})", change.accepted);
        if (!change.accepted)
            json += fmt::format(R"(, "reason": {}, "reason_address": {})",
                                JsonString(DescribeHookError(change.failure.error)),
                                JsonString(Address(checked, change.failure.at)));
    }
    // Written even when the store lies outside the readable image; `bytes` is then an empty
    // string.
    if (change.change->kind == ChangeKind::Store)
        json += fmt::format(R"(, "width": {}, "bytes": {})", change.change->width,
                            JsonString(Bytes(change.bytes)));
    if (change.change->kind == ChangeKind::Relative && change.inImage)
        json += fmt::format(R"(, "target": {})",
                            change.targetInImage ? JsonString(Address(checked, change.target)) : "null");
    if (change.change->kind == ChangeKind::Resume && change.inImage)
        json += fmt::format(R"(, "instruction_start": {})", change.instructionStart);
    // Present only when the offset counts from the target of an earlier relative operand; without
    // it, the offset counts from the match.
    if (change.change->base == ChangeBase::Target) json += R"(, "from": "target")";
    return json + "}";
}

// A pattern without a match keeps all its keys: `found` is false, `address` is null and both
// arrays are empty, so every step object has the same shape.
std::string JsonStep(const CheckedImage& checked, const PatternResult& result)
{
    std::string json = fmt::format(
        R"({{"label": {}, "pattern": {}, "failure_line": {}, "settings": {}, "found": {}, "matches": {}, "address": {})",
        JsonString(result.pattern->label), JsonString(result.pattern->pattern),
        JsonString(result.step->failureLine), JsonString(result.step->settings), result.matches != 0,
        result.matches, result.matches ? JsonString(Address(checked, result.address)) : "null");
    json += R"(, "other_matches": [)";
    for (std::size_t i = 0; i < result.otherMatches.size(); ++i)
        json += (i ? ", " : "") + JsonString(Address(checked, result.otherMatches[i]));
    json += R"(], "changes": [)";
    for (std::size_t i = 0; i < result.changes.size(); ++i)
        json += (i ? ", " : "") + JsonChange(checked, result.changes[i]);
    return json + fmt::format(R"(], "step_missing": {}, "verdict": "{}"}})", result.stepMissing,
                              VerdictName(result.verdict));
}

std::string SummaryLine(const Summary& summary)
{
    return fmt::format("Summary: {} fixes on, {} off, {} doubtful", summary.on, summary.off,
                       summary.doubtful);
}
} // namespace

std::string JsonString(const std::string& text)
{
    std::string json = "\"";
    for (char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            json += {'\\', c};
        else if (c == '\n')
            json += "\\n";
        else if (c == '\r')
            json += "\\r";
        else if (c == '\t')
            json += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
            json += fmt::format("\\u{:04x}", byte);
        else
            json += c;
    }
    return json + "\"";
}

std::string TextReport(const CheckedImage& checked, const std::vector<PatternResult>& results)
{
    std::string text = fmt::format("{}: image of {:#x} bytes from {}", checked.image->name,
                                   checked.image->Size(), checked.source);
    if (checked.image->unreadable)
        text += fmt::format(", {} pages could not be read", checked.image->unreadable);
    text += "\n";
    for (const PatternResult& result : results)
        text += StepLine(checked, result) + "\n";
    // The summary counts steps while the lines above show patterns, so a step with three patterns
    // prints three lines and counts once.
    return text + SummaryLine(Summarize(results)) + "\n";
}

std::string JsonReport(const CheckedImage& checked, const std::vector<PatternResult>& results)
{
    const Summary summary = Summarize(results);
    std::string json =
        fmt::format(R"({{"image": {}, "source": {}, "size": {}, "unreadable_pages": {}, "steps": [)",
                    JsonString(checked.image->name), JsonString(checked.source), checked.image->Size(),
                    checked.image->unreadable);
    // The comma goes before each element except the first, since JSON allows none after the last.
    for (std::size_t i = 0; i < results.size(); ++i)
        json += std::string(i ? ",\n  " : "\n  ") + JsonStep(checked, results[i]);
    // In a format string a doubled brace stands for one, so the four after the last placeholder
    // write two: the first closes the summary, the second the whole document.
    return json +
           fmt::format(R"(],
 "summary": {{"on": {}, "off": {}, "doubtful": {}}}}})",
                       summary.on, summary.off, summary.doubtful) +
           "\n";
}

// Has `source` in common with JsonReport, but `error` in place of `steps`, which lets a reader
// tell the two apart.
std::string JsonError(const std::string& source, const std::string& error)
{
    return fmt::format(R"({{"source": {}, "error": {}}})", JsonString(source), JsonString(error)) + "\n";
}

std::string JsonUsageError(const std::string& error)
{
    return fmt::format(R"({{"error": {}}})", JsonString(error)) + "\n";
}
