#include "core/one_copy.hpp"

#include "core/log.hpp"
#include "plugin.hpp"

#include <cstdio>
#include <string>

namespace
{
constexpr DWORD kMarkBytes = 2 * (MAX_PATH + 1); // the first copy's path, UTF-16, NUL-terminated

// Named after the process, so that every process of the game has its own, and in the session's local
// namespace, which needs no rights.
std::wstring MarkName()
{
    return L"Local\\" + Utf8ToWide(sFixName) + L".process-" + std::to_wstring(GetCurrentProcessId());
}

// The mark, held while this copy is loaded: a copy unloaded by FreeLibrary lets a later one work.
struct ProcessMark
{
    HANDLE mapping = nullptr;
    ~ProcessMark()
    {
        if (mapping) CloseHandle(mapping);
    }
} mark;

std::wstring FirstCopyPath()
{
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, MarkName().c_str());
    if (!mapping) return L"?";
    std::wstring path = L"?";
    if (const auto* text =
            static_cast<const wchar_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kMarkBytes)))
    {
        path.assign(text, wcsnlen(text, MAX_PATH));
        UnmapViewOfFile(text);
    }
    CloseHandle(mapping);
    return path;
}

} // namespace

bool ClaimProcessForThisCopy(HMODULE thisCopy)
{
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMarkBytes, MarkName().c_str());
    if (!mapping) return true; // no mark can be made: this copy works, as it would alone
    if (GetLastError() == ERROR_ALREADY_EXISTS)
    {
        CloseHandle(mapping);
        return false;
    }
    if (auto* text = static_cast<wchar_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kMarkBytes)))
    {
        const std::wstring path = ModuleFileName(thisCopy);
        wcsncpy_s(text, MAX_PATH + 1, path.c_str(), _TRUNCATE);
        UnmapViewOfFile(text);
    }
    mark.mapping = mapping;
    return true;
}

void ReportSecondCopy()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "[%04u-%02u-%02u %02u:%02u:%02u]", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    const std::string line = std::string(stamp) + " [warning] " + sFixName + " v" + sFixVersion + ": " +
                             PathToUtf8(ModuleFileName(thisModule)) + " did nothing: another copy, " +
                             PathToUtf8(FirstCopyPath()) +
                             ", is already running in this game. Keep one copy only.\r\n";
    const std::wstring exe = ModuleFileName(exeModule);
    const std::wstring path = exe.substr(0, FileNameStart(exe)) + Utf8ToWide(sFixName) + L".second-copy.log";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}
