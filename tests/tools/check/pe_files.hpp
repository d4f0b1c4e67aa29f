/*
 * Loads PE files into memory and works out where their header fields lie, so that a test can
 * change one field by its offset. A path from RealPeFiles goes through ReadWholeFile, the bytes
 * give a PeFields, and Put and Get store and load at the offsets it hands out. Those are offsets
 * in the file, not in the mapped image, and they are fixed when PeFields is built, so later edits
 * to the headers do not move them.
 */
#pragma once
// Real PE files for the checker's tests: the stand-in game and a few of the DLLs that Wine installs, with
// the places of the header fields that the tests change.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Gives an empty vector when the file cannot be opened or read, so callers test for empty instead
// of handling an error.
inline std::vector<std::uint8_t> ReadWholeFile(const std::wstring& path)
{
    std::vector<std::uint8_t> bytes;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    // A short read counts as a failure, so no caller gets half a file.
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) || got != bytes.size())
        bytes.clear();
    CloseHandle(file);
    return bytes;
}

inline std::wstring GameExePath()
{
    return TARVOSA_GAME_EXE;
}

// The stand-in game, then Wine's DLLs of a few sizes (those that are installed).
inline std::vector<std::wstring> RealPeFiles()
{
    std::vector<std::wstring> paths{GameExePath()};
    for (const wchar_t* dll : {L"ws2_32.dll", L"dxgi.dll", L"kernel32.dll"})
        paths.push_back(std::wstring(TARVOSA_WINE_DLL_DIR) + L"\\" + dll);
    return paths;
}

// Where the header fields lie in one PE file.
struct PeFields
{
    std::size_t lfanew, fileHeader, optional, table, sectionCount;

    // Expects a well-formed 64-bit PE file. With 0x80 stored at 0x3C, the file header is at 0x84
    // and the optional header at 0x98; an optional header of 0xF0 bytes puts the section table at
    // 0x188.
    explicit PeFields(const std::vector<std::uint8_t>& file)
    {
        std::uint32_t at = 0;
        std::uint16_t count = 0, optionalSize = 0;
        std::memcpy(&at, file.data() + 0x3C, 4);
        lfanew = at;
        fileHeader = lfanew + 4;
        std::memcpy(&count, file.data() + fileHeader + 2, 2);
        std::memcpy(&optionalSize, file.data() + fileHeader + 16, 2);
        optional = fileHeader + 20;
        table = optional + optionalSize;
        sectionCount = count;
    }
    std::size_t Machine() const { return fileHeader; }
    std::size_t SectionCount() const { return fileHeader + 2; }
    std::size_t OptionalSize() const { return fileHeader + 16; }
    std::size_t Magic() const { return optional; }
    std::size_t SectionAlignment() const { return optional + 32; }
    std::size_t FileAlignment() const { return optional + 36; }
    std::size_t SizeOfImage() const { return optional + 56; }
    std::size_t SizeOfHeaders() const { return optional + 60; }
    // Entry 3 of the data directories, which are 8 bytes each and start at 112 in a 64-bit
    // optional header. Its address comes first, its size 4 bytes later.
    std::size_t ExceptionDirectory() const { return optional + 112 + 3 * 8; }
    std::size_t Section(std::size_t i) const { return table + i * 40; }
    std::size_t VirtualSize(std::size_t i) const { return Section(i) + 8; }
    std::size_t VirtualAddress(std::size_t i) const { return Section(i) + 12; }
    std::size_t RawSize(std::size_t i) const { return Section(i) + 16; }
    std::size_t RawPointer(std::size_t i) const { return Section(i) + 20; }
};

// The type of the value decides how many bytes are written, so it must have the width of the
// field.
template <typename T> void Put(std::vector<std::uint8_t>& file, std::size_t at, T value)
{
    std::memcpy(file.data() + at, &value, sizeof(T));
}

template <typename T> T Get(const std::vector<std::uint8_t>& file, std::size_t at)
{
    T value;
    std::memcpy(&value, file.data() + at, sizeof(T));
    return value;
}
