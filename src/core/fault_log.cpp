#include "core/fault_log.hpp"

#include "core/log.hpp"
#include "memory/hook/decoder.hpp"
#include "memory/hook/hook_map.hpp"
#include "plugin.hpp"

#include <io.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace
{
// What the fixes wrote into the game, each with its fix's label. Filled by the worker before each write,
// read by the handler: an entry is complete before the count that publishes it goes up.
struct FixCode
{
    const char* label = nullptr;
    std::size_t labelLength = 0;
    std::uintptr_t begin = 0;
    std::size_t size = 0; // bytes of a patch; 0 for a hook (the kit knows its parts)
    std::atomic<bool> reported{false};
};
constexpr std::size_t kMaxFixCode = 48; // 22 hooks and 5 patches in the plugin
FixCode fixCode[kMaxFixCode];
std::atomic<std::size_t> fixCodeCount{0};
std::atomic<bool> pluginReported{false}; // the plugin's other code, and hooks no fix noted

// A few lines per process, so that a fault in a loop cannot fill the disk.
constexpr int kMaxFaultLines = 8;
std::atomic<int> faultLines{0};

// Where the two images lie and what the log calls them, taken when the handler is added.
struct Image
{
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char name[64] = {};
    bool Holds(std::uintptr_t address) const { return address >= begin && address < end; }
};
Image plugin;
Image game;

// The patches' bytes lie in here, widened by the longest instruction that can reach into them.
std::atomic<std::uintptr_t> patchesLow{UINTPTR_MAX};
std::atomic<std::uintptr_t> patchesHigh{0};
constexpr std::size_t kMaxInstructionLength = 15;

PVOID handlerHandle = nullptr;
std::atomic<bool> armed{false};
std::atomic<int> threadsInHandler{0};

// The lock of the log's sink, while there is one.
std::atomic<LogFileLock*> logFileLock{nullptr};

// The handle the handler writes with, and how many threads are writing with it right now.
std::atomic<HANDLE> faultLogFile{nullptr};
std::atomic<int> faultLogWriters{0};

// Threads inside the handler's own work: a fault there must not start it again.
constexpr std::size_t kMaxThreadsReporting = 8;
std::atomic<DWORD> threadsReporting[kMaxThreadsReporting];

// A stack overflow leaves the faulting thread little stack: its line goes into this one buffer.
char overflowLine[512];
std::atomic_flag overflowLineBusy = ATOMIC_FLAG_INIT;

// A line built into a fixed buffer; what does not fit is cut off.
class Line
{
  public:
    Line(char* out, std::size_t size) : begin_(out), at_(out), end_(out + size) {}

    Line& Text(std::string_view text)
    {
        for (char c : text)
            if (at_ < end_) *at_++ = c;
        return *this;
    }
    Line& Hex(std::uint64_t value)
    {
        char digits[16];
        int count = 0;
        do
        {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value);
        while (count)
            Text({&digits[--count], 1});
        return *this;
    }
    Line& Decimal(std::uint64_t value, int width = 1)
    {
        char digits[20];
        int count = 0;
        do
        {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value || count < width);
        while (count)
            Text({&digits[--count], 1});
        return *this;
    }
    Line& Address(std::uintptr_t address)
    {
        if (game.Holds(address)) return Text(game.name).Text("+").Hex(address - game.begin);
        if (plugin.Holds(address)) return Text(plugin.name).Text("+").Hex(address - plugin.begin);
        return Text("0x").Hex(address);
    }
    std::size_t Size() const { return static_cast<std::size_t>(at_ - begin_); }

  private:
    char* begin_;
    char* at_;
    char* end_;
};

// Codes of faults in code: the system's error codes (an exception a program raises itself, a C++ throw
// say, has the customer bit set, or is no error) and the two traps an instruction of ours can raise.
bool IsFaultCode(DWORD code)
{
    return (code & 0xE0000000u) == 0xC0000000u || code == EXCEPTION_BREAKPOINT ||
           code == EXCEPTION_DATATYPE_MISALIGNMENT;
}

const char* AccessKind(ULONG_PTR kind)
{
    switch (kind)
    {
    case 0:
        return " reading 0x";
    case 1:
        return " writing 0x";
    case 8:
        return " executing 0x";
    }
    return " at 0x";
}

const char* ExceptionName(DWORD code)
{
    switch (code)
    {
    case EXCEPTION_ACCESS_VIOLATION:
        return "access violation";
    case EXCEPTION_IN_PAGE_ERROR:
        return "in-page error";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
        return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return "integer divide by zero";
    case EXCEPTION_INT_OVERFLOW:
        return "integer overflow";
    case EXCEPTION_STACK_OVERFLOW:
        return "stack overflow";
    case EXCEPTION_BREAKPOINT:
        return "breakpoint";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return "misaligned data";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return "array bounds exceeded";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        return "float divide by zero";
    case EXCEPTION_FLT_INVALID_OPERATION:
        return "float invalid operation";
    case EXCEPTION_FLT_OVERFLOW:
        return "float overflow";
    case EXCEPTION_FLT_UNDERFLOW:
        return "float underflow";
    case EXCEPTION_FLT_INEXACT_RESULT:
        return "float inexact result";
    case EXCEPTION_FLT_DENORMAL_OPERAND:
        return "float denormal operand";
    case EXCEPTION_FLT_STACK_CHECK:
        return "float stack check";
    }
    return "exception";
}

// "access violation reading 0x10 (exception 0xc0000005)"
void AppendException(Line& line, const EXCEPTION_RECORD& record)
{
    const DWORD code = record.ExceptionCode;
    line.Text(ExceptionName(code));
    if ((code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) &&
        record.NumberParameters >= 2)
        line.Text(AccessKind(record.ExceptionInformation[0])).Hex(record.ExceptionInformation[1]);
    line.Text(" (exception 0x").Hex(code).Text(")");
}

// Where a fault lies: a hook's part, a patch, or the plugin's other code.
struct Fault
{
    HookAddress hook;
    FixCode* patch = nullptr;
    bool inPlugin = false;
    bool Ours() const { return hook.part != HookPart::None || patch || inPlugin; }
};

FixCode* FixOfHook(std::uintptr_t site)
{
    const std::size_t count = fixCodeCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i)
        if (fixCode[i].size == 0 && fixCode[i].begin == site) return &fixCode[i];
    return nullptr;
}

// The patch whose bytes the instruction at `address` covers; only an instruction that starts at most 14
// bytes before a patch is decoded (it lies in the game's code, which was readable when it ran).
FixCode* PatchUnder(std::uintptr_t address)
{
    if (address < patchesLow || address >= patchesHigh) return nullptr;
    const std::size_t count = fixCodeCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i)
    {
        FixCode& patch = fixCode[i];
        if (patch.size == 0 || address >= patch.begin + patch.size ||
            address + kMaxInstructionLength <= patch.begin)
            continue;
        if (address >= patch.begin) return &patch;
        const DecodedInstruction decoded =
            DecodeInstruction(reinterpret_cast<const std::uint8_t*>(address), kMaxInstructionLength);
        if (address + decoded.length > patch.begin) return &patch;
    }
    return nullptr;
}

Fault Locate(std::uintptr_t address)
{
    Fault fault;
    fault.hook = FindHookAddress(address);
    if (fault.hook.part != HookPart::None) return fault;
    fault.inPlugin = plugin.Holds(address);
    if (!fault.inPlugin) fault.patch = PatchUnder(address);
    return fault;
}

FixCode* OwnerOf(const Fault& fault)
{
    return fault.patch                         ? fault.patch
           : fault.hook.part != HookPart::None ? FixOfHook(fault.hook.site)
                                               : nullptr;
}

const char* PartText(HookPart part)
{
    switch (part)
    {
    case HookPart::Stub:
        return "in the hook's stub";
    case HookPart::Trampoline:
        return "in the hook's trampoline (the game's displaced instructions)";
    case HookPart::Slot:
        return "in the hook's memory";
    case HookPart::SiteBytes:
        return "inside the game's bytes that the hook's jump overwrites";
    case HookPart::Callback:
        return "in the hook's callback";
    case HookPart::None:
        break;
    }
    return "";
}

void AppendWhere(Line& line, const Fault& fault, std::uintptr_t address)
{
    line.Text(" at ").Address(address).Text(", ");
    if (fault.patch)
    {
        line.Text("in the game's code that this fix patched at ").Address(fault.patch->begin);
        return;
    }
    if (fault.hook.part == HookPart::None)
    {
        line.Text("in no single fix's code");
        return;
    }
    line.Text(PartText(fault.hook.part)).Text(" (+0x").Hex(address - fault.hook.start).Text(")");
    line.Text("; the hook is at ").Address(fault.hook.site);
}

void AppendMessage(Line& line, const Fault& fault, const EXCEPTION_RECORD& record, DWORD threadId)
{
    const FixCode* owner = OwnerOf(fault);
    if (owner)
        line.Text({owner->label, owner->labelLength}).Text(": The game faulted in this fix's code: ");
    else
        line.Text(sFixName.c_str()).Text(": The game faulted in the plugin's code: ");
    AppendException(line, record);
    AppendWhere(line, fault, reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
    line.Text("; thread ").Decimal(threadId).Text(".");
}

// "[2024-05-01 17:03:09] [error] ", the log's own pattern, in local time.
void AppendLinePrefix(Line& line)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    line.Text("[").Decimal(now.wYear, 4).Text("-").Decimal(now.wMonth, 2).Text("-").Decimal(now.wDay, 2);
    line.Text(" ").Decimal(now.wHour, 2).Text(":").Decimal(now.wMinute, 2).Text(":").Decimal(now.wSecond, 2);
    line.Text("] [error] ");
}

// True for the first fault of the fix (or of the plugin's other code) and while lines are left.
bool TakeLine(const Fault& fault)
{
    FixCode* owner = OwnerOf(fault);
    std::atomic<bool>& reported = owner ? owner->reported : pluginReported;
    if (reported.exchange(true)) return false;
    return faultLines.fetch_add(1) < kMaxFaultLines;
}

// Takes the log's lock if it comes free within a while (100 ms); false otherwise or without one.
bool TryLogFileLock(LogFileLock* lock)
{
    constexpr ULONGLONG kMostWaitMs = 100;
    if (!lock) return false;
    const ULONGLONG until = GetTickCount64() + kMostWaitMs;
    while (!lock->try_lock())
    {
        if (GetTickCount64() > until) return false;
        SwitchToThread();
    }
    return true;
}

void WriteWhole(const char* text, std::size_t size)
{
    const DWORD lastError = GetLastError();
    faultLogWriters.fetch_add(1);
    LogFileLock* lock = logFileLock.load();
    const bool locked = TryLogFileLock(lock);
    if (HANDLE file = faultLogFile.load())
    {
        DWORD written = 0;
        WriteFile(file, text, static_cast<DWORD>(size), &written, nullptr);
    }
    if (locked) lock->unlock();
    faultLogWriters.fetch_sub(1);
    SetLastError(lastError);
}

void WriteFaultLine(char* buffer, std::size_t size, const Fault& fault, const EXCEPTION_RECORD& record)
{
    Line line(buffer, size - 2);
    AppendLinePrefix(line);
    AppendMessage(line, fault, record, GetCurrentThreadId());
    std::size_t length = line.Size();
    buffer[length++] = '\r';
    buffer[length++] = '\n';
    WriteWhole(buffer, length);
}

// False when this thread is inside the handler's work already (it faulted there) or too many are.
std::atomic<DWORD>* EnterReport()
{
    const DWORD self = GetCurrentThreadId();
    for (std::atomic<DWORD>& slot : threadsReporting)
        if (slot.load() == self) return nullptr;
    for (std::atomic<DWORD>& slot : threadsReporting)
    {
        DWORD free = 0;
        if (slot.compare_exchange_strong(free, self)) return &slot;
    }
    return nullptr;
}

void Report(const EXCEPTION_RECORD& record)
{
    if (!IsFaultCode(record.ExceptionCode)) return;
    const Fault fault = Locate(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
    if (!fault.Ours()) return;
    std::atomic<DWORD>* reporting = EnterReport();
    if (!reporting) return;
    if (TakeLine(fault))
    {
        if (record.ExceptionCode != EXCEPTION_STACK_OVERFLOW)
        {
            char buffer[512];
            WriteFaultLine(buffer, sizeof(buffer), fault, record);
        }
        else if (!overflowLineBusy.test_and_set())
        {
            WriteFaultLine(overflowLine, sizeof(overflowLine), fault, record);
            overflowLineBusy.clear();
        }
    }
    reporting->store(0);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* exception)
{
    if (!armed.load(std::memory_order_acquire)) return EXCEPTION_CONTINUE_SEARCH;
    threadsInHandler.fetch_add(1);
    Report(*exception->ExceptionRecord);
    threadsInHandler.fetch_sub(1);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Waits a little for `count` to reach 0; false if it did not (a thread stuck in there).
bool WaitUntilZero(const std::atomic<int>& count)
{
    constexpr int kMostWaitsMs = 200;
    for (int waited = 0; count.load() != 0; ++waited)
    {
        if (waited == kMostWaitsMs) return false;
        Sleep(1);
    }
    return true;
}

void TakeImage(Image& image, HMODULE module, const std::string& name)
{
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    if (!base) return;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    image.begin = reinterpret_cast<std::uintptr_t>(base);
    image.end = image.begin + nt->OptionalHeader.SizeOfImage;
    std::strncpy(image.name, name.c_str(), sizeof(image.name) - 1);
}

std::string FileNameOf(HMODULE module)
{
    const std::wstring path = ModuleFileName(module);
    return PathToUtf8(path.substr(FileNameStart(path)));
}

FixCode* NoteFixCode(std::string_view label, const void* at, std::size_t size)
{
    WatchForFaults();
    const std::size_t count = fixCodeCount.load();
    if (count == kMaxFixCode) return nullptr;
    FixCode& entry = fixCode[count];
    entry.label = label.data();
    entry.labelLength = label.size();
    entry.begin = reinterpret_cast<std::uintptr_t>(at);
    entry.size = size;
    fixCodeCount.store(count + 1, std::memory_order_release);
    return &entry;
}

// Removes the handler when the plugin is unloaded, after the hooks (whose objects are built later).
struct FaultWatchAtUnload
{
    ~FaultWatchAtUnload() { StopWatchingForFaults(); }
} faultWatchAtUnload;
} // namespace

LogFileLock::LogFileLock()
{
    logFileLock.store(this);
}

LogFileLock::~LogFileLock()
{
    LogFileLock* self = this;
    logFileLock.compare_exchange_strong(self, nullptr);
}

void NoteFixHook(std::string_view label, const void* site)
{
    NoteFixCode(label, site, 0);
}

void NoteFixPatch(std::string_view label, const void* at, std::size_t size)
{
    // Widened first: an entry published before its range would be missed for a moment only.
    const auto begin = reinterpret_cast<std::uintptr_t>(at);
    if (begin - kMaxInstructionLength < patchesLow) patchesLow = begin - kMaxInstructionLength;
    if (begin + size > patchesHigh) patchesHigh = begin + size;
    NoteFixCode(label, at, size);
}

void WatchForFaults()
{
    if (handlerHandle) return;
    TakeImage(plugin, thisModule, FileNameOf(thisModule));
    TakeImage(game, exeModule, FileNameOf(exeModule));
    // First in the list: a crash reporter added before us that ends the process must not go first.
    handlerHandle = AddVectoredExceptionHandler(1, OnException);
    armed.store(handlerHandle != nullptr, std::memory_order_release);
}

void StopWatchingForFaults()
{
    if (!handlerHandle) return;
    armed.store(false);
    RemoveVectoredExceptionHandler(handlerHandle);
    handlerHandle = nullptr;
    WaitUntilZero(threadsInHandler); // the handler's code goes away with the plugin
}

void EndFaultWatchAtExit()
{
    armed.store(false);
}

void FaultLogFileOpened(std::FILE* file)
{
    // A second handle of the log stream's own file object. Writes through either go where the object's
    // one file position stands, at the end, and the system takes them one at a time (on Windows for a
    // file object opened for synchronous I/O, under Wine in the Unix write of the one open file they
    // share). Handles of their own that may only append are not enough: Wine puts such a write where it
    // found the end of the file, which another thread's write may just have passed.
    HANDLE copy = nullptr;
    const auto own = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (own == INVALID_HANDLE_VALUE || !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy,
                                                        0, FALSE, DUPLICATE_SAME_ACCESS))
        copy = nullptr;
    HANDLE previous = faultLogFile.exchange(copy);
    if (previous && WaitUntilZero(faultLogWriters)) CloseHandle(previous);
}

void FaultLogFileClosing()
{
    HANDLE file = faultLogFile.exchange(nullptr);
    // A thread still writing with it keeps it; after a rotation it would hold the renamed file.
    if (file && WaitUntilZero(faultLogWriters)) CloseHandle(file);
}

void AppendToFaultLog(const char* text, std::size_t size)
{
    WriteWhole(text, size);
}

std::size_t DescribeFault(const EXCEPTION_RECORD& record, DWORD threadId, char* out, std::size_t size)
{
    if (!IsFaultCode(record.ExceptionCode)) return 0;
    const Fault fault = Locate(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
    if (!fault.Ours()) return 0;
    Line line(out, size);
    AppendMessage(line, fault, record, threadId);
    return line.Size();
}
