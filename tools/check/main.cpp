// tarvosa-check: after a game update, tells which of the plugin's fixes would still find their code.
//   tarvosa-check [--json] <game.exe>     the executable's file, laid out as the system loader would
//   tarvosa-check [--json] --pid <id>     the main module of a running game
// Exit status: 0 every fix would be on, 1 any would be off or doubtful, 2 nothing could be checked.
#include "process_image.hpp"
#include "report.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace
{
constexpr int kAllOn = 0, kSomeOff = 1, kCannotCheck = 2;

const char* const kUsage =
    "usage: tarvosa-check [--json] <game.exe> | tarvosa-check [--json] --pid <process id>";

std::vector<std::wstring> Arguments()
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> words;
    for (int i = 1; wide && i < count; ++i)
        words.emplace_back(wide[i]);
    LocalFree(wide);
    return words;
}

bool ParseProcessId(const std::wstring& text, std::uint32_t& id)
{
    if (text.empty() || text.size() > 10) return false;
    unsigned long long value = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    id = static_cast<std::uint32_t>(value);
    return value != 0 && value <= 0xFFFFFFFFull;
}

struct Request
{
    bool json = false;
    bool process = false;
    std::uint32_t processId = 0;
    std::wstring path;
};

bool ParseArguments(const std::vector<std::wstring>& words, Request& request)
{
    bool haveTarget = false;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        if (words[i] == L"--json")
            request.json = true;
        else if (words[i] == L"--pid" && i + 1 < words.size() && !haveTarget)
        {
            if (!ParseProcessId(words[++i], request.processId)) return false;
            request.process = haveTarget = true;
        }
        else if (words[i].rfind(L"--", 0) == 0 || haveTarget)
            return false;
        else
        {
            request.path = words[i];
            haveTarget = true;
        }
    }
    return haveTarget;
}

// Asked for anywhere on the command line, even after a word that makes the rest unreadable: a script that
// asked for JSON reads JSON, the usage error included.
bool WantsJson(const std::vector<std::wstring>& words)
{
    for (const std::wstring& word : words)
        if (word == L"--json") return true;
    return false;
}

void Write(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int CannotCheck(const Request& request, const std::string& source, const std::string& error)
{
    std::fprintf(stderr, "tarvosa-check: %s: %s\n", source.c_str(), error.c_str());
    if (request.json) Write(JsonError(source, error));
    return kCannotCheck;
}

int Run(const Request& request)
{
    MappedImage image;
    std::string error;
    const std::string source =
        request.process ? "process " + std::to_string(request.processId) : Utf8(request.path);
    const bool read = request.process ? ReadProcessImage(request.processId, image, error)
                                      : MapPeFile(request.path, image, error);
    if (!read) return CannotCheck(request, source, error);
    const std::vector<PatternResult> results = CheckSteps(image, AllFixSteps());
    const CheckedImage checked{&image, source};
    Write(request.json ? JsonReport(checked, results) : TextReport(checked, results));
    const Summary summary = Summarize(results);
    return summary.off == 0 && summary.doubtful == 0 ? kAllOn : kSomeOff;
}
} // namespace

int main()
{
    // A failing system call must give an error code, never a dialog box that waits for a person.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    Request request;
    const std::vector<std::wstring> words = Arguments();
    if (!ParseArguments(words, request))
    {
        std::fprintf(stderr, "%s\n", kUsage);
        if (WantsJson(words)) Write(JsonUsageError(kUsage));
        return kCannotCheck;
    }
    try
    {
        return Run(request);
    }
    catch (const std::exception& e)
    {
        return CannotCheck(request, request.process ? "process" : Utf8(request.path), e.what());
    }
}
