// The log: Tarvosa.log beside the game's executable, emptied at every start, one line flushed at a time.
#include "core/log.hpp"

#include "core/fault_log.hpp"

#include "plugin.hpp"

#include <spdlog/sinks/rotating_file_sink.h>

#include <cstdint>
#include <cstring>

// Finds where the plugin and the game live, then sets up the one logger that the rest of the
// plugin writes through. Logging() fills the folder and name globals first, because the log's path
// and the header are built from them. It then empties the file, puts a rotating sink on it, makes
// the logger spdlog's default and writes the header. It reads exeModule and thisModule, so both
// must be set before it runs.
std::wstring sFixDir;
std::wstring sGameDir;
std::string sGameExeName;
std::shared_ptr<spdlog::logger> fixLogger;

namespace
{
// 10 * 1024 * 1024 bytes. A line that would pass this size makes the sink rename the file to its
// one backup and start afresh, so the two together stay near 20 MiB.
constexpr std::size_t kMaxLogSize = 10485760;
constexpr std::size_t kRotatedFiles = 1;

std::string WideToUtf8(const std::wstring& wide)
{
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    // The first call only measures. As the length is passed explicitly, no terminating NUL is
    // counted: a lone U+00E9 is one UTF-16 unit and gives 2 bytes.
    const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), needed, nullptr, nullptr);
    return text;
}

std::uint32_t ImageTimestamp(HMODULE module)
{
    const auto* image = reinterpret_cast<const std::uint8_t*>(module);
    std::int32_t peOffset = 0;
    std::uint32_t timestamp = 0;
    // Offset 0x3C of a loaded image holds the offset of its PE signature. The link timestamp
    // follows 8 bytes after that: 4 of signature, 2 of machine, 2 of section count.
    std::memcpy(&peOffset, image + 0x3C, sizeof(peOffset));
    std::memcpy(&timestamp, image + peOffset + 8, sizeof(timestamp));
    return timestamp;
}

// Truncates by the wide path; if this fails the sink's own opening decides.
void EmptyLogFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

void WriteHeader(const std::wstring& logPath)
{
    spdlog::info("----------");
    spdlog::info("{:s} v{:s}", sFixName, sFixVersion);
    spdlog::info("----------");
    spdlog::info("Log File: {}", PathToUtf8(logPath));
    spdlog::info("----------");
    spdlog::info("Module Name: {:s}", sGameExeName);
    spdlog::info("Module Path: {}", PathToUtf8(sGameDir));
    spdlog::info("Module Address: 0x{:x}", reinterpret_cast<std::uint64_t>(exeModule));
    spdlog::info("Module Timestamp: {:d}", ImageTimestamp(exeModule));
    spdlog::info("----------");
}
} // namespace

std::wstring ModuleFileName(HMODULE module)
{
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(module, buffer, MAX_PATH);
    return buffer;
}

// Where the file name of a module's full path begins: after its last separator.
std::size_t FileNameStart(const std::wstring& path)
{
    // For C:\Game\a.exe the last separator is at 7, so this gives 8, and substr(0, 8) keeps the
    // trailing separator. A bare name gives 0.
    const std::size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? 0 : separator + 1;
}

std::string PathToUtf8(const std::wstring& path)
{
    return WideToUtf8(path);
}

std::wstring Utf8ToWide(const std::string& text)
{
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
    return wide;
}

std::shared_ptr<spdlog::sinks::sink> MakeLogSink(const std::wstring& path)
{
    // The fault log writes into the same file with a handle of its own (see core/fault_log.hpp).
    spdlog::file_event_handlers events;
    // The sink opens its file while being constructed, so the handlers must go in through the
    // constructor to see that first opening.
    events.after_open = [](const spdlog::filename_t&, std::FILE* file) { FaultLogFileOpened(file); };
    events.before_close = [](const spdlog::filename_t&, std::FILE*) { FaultLogFileClosing(); };
    // Several game threads may log at once, so the sink takes its own lock (one the fault log knows).
    return std::make_shared<spdlog::sinks::rotating_file_sink<LogFileLock>>(path, kMaxLogSize, kRotatedFiles,
                                                                            false, events);
}

void Logging()
{
    const std::wstring fixPath = ModuleFileName(thisModule);
    sFixDir = fixPath.substr(0, FileNameStart(fixPath));
    const std::wstring exePath = ModuleFileName(exeModule);
    sGameExeName = PathToUtf8(exePath.substr(FileNameStart(exePath)));
    sGameDir = exePath.substr(0, FileNameStart(exePath));

    const std::wstring logPath = sGameDir + Utf8ToWide(sLogFile);
    try
    {
        // Must come before the sink is made, which appends to whatever the file holds.
        EmptyLogFile(logPath);
        fixLogger = std::make_shared<spdlog::logger>(sFixName, MakeLogSink(logPath));
        spdlog::set_default_logger(fixLogger);
        // This and the two settings below reach registered loggers only; set_default_logger has
        // just registered this one.
        spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%Y-%m-%d %H:%M:%S] [%l] %v", spdlog::pattern_time_type::local, "\r\n"));
        spdlog::flush_on(spdlog::level::debug);
        spdlog::set_level(spdlog::level::debug);
        WriteHeader(logPath);
    }
    catch (const spdlog::spdlog_ex& e)
    {
        ReportFatalError(std::string("Log initialisation failed: ") + e.what(), thisModule);
    }
}
