// The fault log's line and its writes into the log file beside the log's own.
#include "core/fault_log.hpp"

#include "core/log.hpp"
#include "plugin.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Checks that a fault description shares one file with ordinary log output and that its wording is
// exact. The file tests build a logger on a temporary path, let both writers append, then read the
// file back and judge it line by line. One of them raises a real access violation inside the
// logger's formatting, which a handler of the test's own then steps over. The remaining tests
// raise nothing: they fill in an exception record by hand and compare the returned text.
// WatchForFaults and StopWatchingForFaults bracket each use of the handler, and thisModule is set
// first.
extern "C"
{
    // The faulting instruction has to be the very first one of this function, because
    // SkipProbeFault compares the exception's address with the function's own. The array below
    // serves as a code address to resume at; its bytes are not read here.
    std::uint32_t fault_probe_read(const void* at);
    extern const std::uint8_t fault_probe_read_after[];
}

namespace
{
// Deletes what an earlier run may have left, since the tests count lines from the start of the
// file. The folder from GetTempPathW ends in a backslash, so the name is simply appended.
std::wstring TempLogPath(const wchar_t* name)
{
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + name;
    DeleteFileW(path.c_str());
    return path;
}

// The share flags let the file be opened while a writer still holds it open.
std::string ReadAll(const std::wstring& path)
{
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    std::string text(GetFileSize(file, nullptr), '\0');
    DWORD read = 0;
    ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(file);
    return text;
}

// Text after the last CR LF is dropped: "a\r\nb" gives just "a". A line cut off at the end of the
// file therefore shows up as a missing line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

std::shared_ptr<spdlog::logger> FileLogger(const std::wstring& path)
{
    auto logger = std::make_shared<spdlog::logger>("fault-log-test", MakeLogSink(path));
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%d %H:%M:%S] [%l] %v", spdlog::pattern_time_type::local, "\r\n"));
    // Info lines rank above debug, so each one is flushed as it is logged and its place in the
    // file follows the order of the calls.
    logger->flush_on(spdlog::level::debug);
    return logger;
}

// The log's lines from many threads and the fault log's lines, all at once: every line whole, each
// writer's lines in its own order.
TEST(FaultLog, LinesOfBothWritersStayWholeAndInOrder)
{
    const std::wstring path = TempLogPath(L"tarvosa-two-writers.log");
    constexpr int kLines = 3000;
    {
        // The logger lives in this inner block so that it is gone before the file is read.
        auto logger = FileLogger(path);
        std::thread faults(
            []
            {
                for (int i = 0; i < kLines; ++i)
                {
                    const std::string line = "fault line " + std::to_string(i) + "\r\n";
                    AppendToFaultLog(line.data(), line.size());
                }
            });
        for (int i = 0; i < kLines; ++i)
            logger->info("log line {}", i);
        faults.join();
    }
    int logNext = 0;
    int faultNext = 0;
    const std::regex logLine(R"(\[[-\d :]+\] \[info\] log line (\d+))");
    for (const std::string& line : Lines(ReadAll(path)))
    {
        std::smatch match;
        if (std::regex_match(line, match, logLine))
            ASSERT_EQ(std::stoi(match[1]), logNext++) << line;
        else
            ASSERT_EQ(line, "fault line " + std::to_string(faultNext++));
    }
    // The loop notices a gap or a swap, but not lines lost from the end; these totals do.
    EXPECT_EQ(logNext, kLines);
    EXPECT_EQ(faultNext, kLines);
    DeleteFileW(path.c_str());
}

// The test's own handler for the probe's fault, installed after the fault log's: the read goes on.
LONG CALLBACK SkipProbeFault(EXCEPTION_POINTERS* exception)
{
    if (exception->ExceptionRecord->ExceptionAddress != reinterpret_cast<void*>(&fault_probe_read))
        return EXCEPTION_CONTINUE_SEARCH;
    // Changing Rip in the saved context moves the thread past the faulting read once execution
    // continues.
    exception->ContextRecord->Rip = reinterpret_cast<DWORD64>(fault_probe_read_after);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Formats as the log does, after a fault in the plugin's code: the sink calls it with its lock held.
class FaultingFormatter : public spdlog::formatter
{
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override
    {
        // Address 16 lies in the lowest 64 KB, which Windows never maps, so the read faults each
        // time. It is the 0x10 in the expected line.
        fault_probe_read(reinterpret_cast<const void*>(16));
        inner_.format(msg, dest);
    }
    std::unique_ptr<spdlog::formatter> clone() const override
    {
        return std::make_unique<FaultingFormatter>();
    }

  private:
    spdlog::pattern_formatter inner_{"[%Y-%m-%d %H:%M:%S] [%l] %v", spdlog::pattern_time_type::local, "\r\n"};
};

// The only test here whose fault the handler writes: the plugin's other code gets one line per process.
TEST(FaultLog, FaultWhileTheThreadHoldsTheLoggersLockIsWrittenAndNothingHangs)
{
    const std::wstring path = TempLogPath(L"tarvosa-fault-in-log.log");
    thisModule = GetModuleHandleW(nullptr); // this program's code stands for the plugin's
    auto logger = FileLogger(path);
    WatchForFaults();
    // The 0 puts this handler at the end of the list. Ahead of the fault log's it would continue
    // execution at once, and the fault would never be described.
    PVOID skip = AddVectoredExceptionHandler(0, SkipProbeFault);
    logger->info("before");
    logger->set_formatter(std::make_unique<FaultingFormatter>());
    // The fault comes while the message is being formatted, so its line lands in the file before
    // "while faulting". A handler that waited for the lock this thread holds would never let join
    // return.
    std::thread([&] { logger->info("while faulting"); }).join();
    // This message faults as well, since the faulting formatter is still set, yet adds no second
    // fault line: four lines in all, not five.
    logger->info("after");
    RemoveVectoredExceptionHandler(skip);
    logger.reset();
    const std::vector<std::string> lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with("] [info] before"));
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(\[[-\d :]+\] \[error\] Tarvosa: The game faulted in the )"
                                              R"(plugin's code: access violation reading 0x10 \(exception )"
                                              R"(0xc0000005\) at core_tests\.exe\+[0-9a-f]+, in no single )"
                                              R"(fix's code; thread \d+\.)")))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] [info] while faulting"));
    EXPECT_TRUE(lines[3].ends_with("] [info] after"));
    StopWatchingForFaults();
    DeleteFileW(path.c_str());
}

// One exception described as the handler would write it (without time and level), for this thread 42.
std::string Describe(DWORD code, const void* address, const std::vector<ULONG_PTR>& information = {})
{
    thisModule = GetModuleHandleW(nullptr); // this program's code stands for the plugin's
    WatchForFaults();
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionAddress = const_cast<void*>(address);
    record.NumberParameters = static_cast<DWORD>(information.size());
    for (std::size_t i = 0; i < information.size(); ++i)
        record.ExceptionInformation[i] = information[i];
    char line[512];
    // DescribeFault returns the length of what it wrote, and 0 becomes the empty string that
    // stands for "no line".
    const std::string text(line, DescribeFault(record, 42, line, sizeof(line)));
    StopWatchingForFaults();
    return text;
}

// Exceptions that are not faults in code of ours: no line.
struct NotOursCase
{
    const char* name;
    DWORD code;
    const void* address;
};
// The first three use an address in this program, so the code alone must rule them out. The last
// has a genuine fault code, so its address must.
const NotOursCase kNotOurs[] = {
    {"a C++ throw of the run-time", 0xE06D7363, reinterpret_cast<const void*>(&fault_probe_read)},
    {"a throw of GCC's unwinder", 0x20474343, reinterpret_cast<const void*>(&fault_probe_read)},
    {"debug output", 0x40010006, reinterpret_cast<const void*>(&fault_probe_read)},
    {"a fault in the system's code", EXCEPTION_ACCESS_VIOLATION,
     reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastWin32Error"))},
};

TEST(FaultLog, NothingToSayOfExceptionsThatAreNotFaultsInOurCode)
{
    for (const NotOursCase& c : kNotOurs)
        EXPECT_EQ(Describe(c.code, c.address), "") << c.name;
}

// Each exception as the line names it (a fault in this program, which stands for the plugin).
struct NameCase
{
    const char* name;
    DWORD code;
    // For the two memory errors the first value is the kind of access (0 read, 1 write, 8 execute)
    // and the second the address touched.
    std::vector<ULONG_PTR> information;
    const char* text;
};
const NameCase kNames[] = {
    {"read", EXCEPTION_ACCESS_VIOLATION, {0, 0x10}, "access violation reading 0x10 (exception 0xc0000005)"},
    {"write",
     EXCEPTION_ACCESS_VIOLATION,
     {1, 0xabc},
     "access violation writing 0xabc (exception 0xc0000005)"},
    {"execute",
     EXCEPTION_ACCESS_VIOLATION,
     {8, 0x7f0000},
     "access violation executing 0x7f0000 (exception 0xc0000005)"},
    {"in-page", EXCEPTION_IN_PAGE_ERROR, {0, 0x20, 0}, "in-page error reading 0x20 (exception 0xc0000006)"},
    {"ud2", EXCEPTION_ILLEGAL_INSTRUCTION, {}, "illegal instruction (exception 0xc000001d)"},
    {"div", EXCEPTION_INT_DIVIDE_BY_ZERO, {}, "integer divide by zero (exception 0xc0000094)"},
    {"stack", EXCEPTION_STACK_OVERFLOW, {}, "stack overflow (exception 0xc00000fd)"},
    {"int3", EXCEPTION_BREAKPOINT, {}, "breakpoint (exception 0x80000003)"},
    {"other", 0xC0000420, {}, "exception (exception 0xc0000420)"},
};

TEST(FaultLog, NamesTheException)
{
    // Worked out at run time because the probe's place in the image changes with each link. A
    // probe 0x1a40 bytes above the base would give "core_tests.exe+1a40".
    const auto offset = reinterpret_cast<std::uintptr_t>(&fault_probe_read) -
                        reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    const std::string where = " at core_tests.exe+" + (std::ostringstream() << std::hex << offset).str();
    for (const NameCase& c : kNames)
        EXPECT_EQ(Describe(c.code, reinterpret_cast<const void*>(&fault_probe_read), c.information),
                  std::string("Tarvosa: The game faulted in the plugin's code: ") + c.text + where +
                      ", in no single fix's code; thread 42.")
            << c.name;
}
} // namespace
