/*
 * Copies the main executable of another process into a MappedImage. ReadProcessImage finds the
 * module's base through the process block, takes the image size from the first page of headers,
 * reserves that much, then copies the bytes in chunks and falls back to single pages where a chunk
 * is refused. The function table is indexed last, from the copied bytes. A step that fails ends
 * the work with its reason in `error`, while an unreadable page is only counted.
 */
#include "process_image.hpp"

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <vector>

namespace
{
constexpr std::size_t kPageSize = 0x1000;
// Must stay a multiple of kPageSize, so that the page-by-page retry starts on page boundaries:
// 0x10000 / 0x1000 = 16 pages.
constexpr std::size_t kChunkSize = 0x10000;   // read at once while every page of it is readable
constexpr std::size_t kPebImageBaseAt = 0x10; // PEB.ImageBaseAddress of a 64-bit process

// Returns false whatever the text, so a caller can set the reason and leave in one statement.
bool Fail(std::string& error, std::string text)
{
    error = std::move(text);
    return false;
}

std::string SystemError(DWORD code)
{
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, text, sizeof(text), nullptr);
    // A code without a system text gives length 0, and the result is then just "error N". Trailing
    // line ends and full stops go, to keep the reason on one line: "Access is denied.\r\n" becomes
    // "error 5: Access is denied".
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

// Closes the handle on every way out of ReadProcessImage. Don't copy it: both copies would close
// the same handle.
struct ProcessHandle
{
    HANDLE handle;
    ~ProcessHandle()
    {
        if (handle) CloseHandle(handle);
    }
};

bool ReadExactly(HANDLE process, const std::uint8_t* from, void* to, std::size_t size)
{
    SIZE_T got = 0;
    return ReadProcessMemory(process, from, to, size, &got) && got == size;
}

// The process's main module as its own process block names it: where the loader put the executable.
bool MainModuleBase(HANDLE process, const std::uint8_t*& base, std::string& error)
{
    using Query = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION info{};
    if (!query || query(process, ProcessBasicInformation, &info, sizeof(info), nullptr) != 0 ||
        !info.PebBaseAddress)
        return Fail(error, "cannot find the process's main module");
    // This address belongs to the other process, as does the base read through it, so both are
    // only passed to ReadProcessMemory and not dereferenced here.
    const auto* field = reinterpret_cast<const std::uint8_t*>(info.PebBaseAddress) + kPebImageBaseAt;
    if (!ReadExactly(process, field, &base, sizeof(base)) || !base)
        return Fail(error, "cannot read the process's main module address");
    return true;
}

std::string ExecutableName(HANDLE process)
{
    wchar_t path[MAX_PATH * 4] = {};
    // Goes in as the buffer's capacity and comes back as the path's length without the terminator.
    DWORD length = static_cast<DWORD>(std::size(path));
    if (!QueryFullProcessImageNameW(process, 0, path, &length)) return "game.exe";
    return Utf8FileName(std::wstring(path, length));
}

// Copies one page; an unreadable one is left uncommitted.
void CopyPage(HANDLE process, const std::uint8_t* from, MappedImage& image, std::size_t offset)
{
    const std::size_t length = std::min(kPageSize, image.Size() - offset);
    if (image.Commit(offset, length) && ReadExactly(process, from + offset, image.Base() + offset, length))
        return;
    // A page left committed would look like readable zeros to the scanner. A failed commit ends
    // here too and counts as unreadable.
    image.Decommit(offset, length);
    ++image.unreadable;
}

// A chunk of pages in one read; page by page when the process refuses any of it.
void CopyImage(HANDLE process, const std::uint8_t* from, MappedImage& image)
{
    for (std::size_t chunk = 0; chunk < image.Size(); chunk += kChunkSize)
    {
        const std::size_t length = std::min(kChunkSize, image.Size() - chunk);
        if (image.Commit(chunk, length) && ReadExactly(process, from + chunk, image.Base() + chunk, length))
            continue;
        // The failed read may have filled part of the chunk, so it starts over. With one refused
        // page in 16, the other 15 are still copied and `unreadable` grows by one.
        image.Decommit(chunk, length);
        for (std::size_t page = chunk; page < chunk + length; page += kPageSize)
            CopyPage(process, from, image, page);
    }
}
} // namespace

bool ReadProcessImage(std::uint32_t processId, MappedImage& image, std::string& error)
{
    const ProcessHandle process{
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, processId)};
    if (!process.handle)
        return Fail(error, "cannot open process " + std::to_string(processId) + " (" +
                               SystemError(GetLastError()) + ")");
    const std::uint8_t* base = nullptr;
    if (!MainModuleBase(process.handle, base, error)) return false;
    std::vector<std::uint8_t> headers(kPageSize);
    if (!ReadExactly(process.handle, base, headers.data(), headers.size()))
        return Fail(error, "cannot read the headers of the process's main module (" +
                               SystemError(GetLastError()) + ")");
    ImageHeaders described;
    if (!ReadImageHeaders(headers.data(), headers.size(), described, error)) return false;
    if (!image.Reserve(described.imageSize))
        return Fail(error,
                    "not enough memory for an image of " + std::to_string(described.imageSize) + " bytes");
    image.functionTableOffset = described.functionTableOffset;
    image.functionTableSize = described.functionTableSize;
    // CopyPage only adds to this count, so it has to start from zero.
    image.unreadable = 0;
    CopyImage(process.handle, base, image);
    IndexFunctionTable(image);
    image.name = ExecutableName(process.handle);
    return true;
}
