#pragma once
// A game executable laid out in our own memory the way the system loader lays it out (headers, then each
// section at its virtual address), without running or loading anything. Also the image as a running game
// holds it, read from that process.
#include "memory/hook/site_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Owns the image's pages in this process. Pages that could not be read stay uncommitted, so the scanner
// passes over them exactly as it passes over unreadable pages in the game.
class MappedImage
{
  public:
    MappedImage() = default;
    MappedImage(const MappedImage&) = delete;
    MappedImage& operator=(const MappedImage&) = delete;
    MappedImage(MappedImage&& other) noexcept;
    MappedImage& operator=(MappedImage&& other) noexcept;
    ~MappedImage();

    // Reserves `size` bytes (nothing committed yet). False when the system refuses.
    bool Reserve(std::size_t size);
    // Commits [offset, offset + length) read-write, zero-filled. False when the system refuses.
    bool Commit(std::size_t offset, std::size_t length);
    void Decommit(std::size_t offset, std::size_t length);

    std::uint8_t* Base() const { return base_; }
    std::size_t Size() const { return size_; }

    std::string name;           // file name of the executable, the text before "+" in an address
    std::size_t unreadable = 0; // pages of the image that could not be read (process images only)
    // Where the image's function table (the exception directory) lies; size 0 when it has none.
    std::size_t functionTableOffset = 0;
    std::size_t functionTableSize = 0;
    // Which entries of that table make up one function (IndexFunctionTable, once the image's bytes are in).
    FunctionChains functionChains;

  private:
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
};

// Lays out a PE32+ x86-64 image from the bytes of its file. False with a one-line reason when the bytes
// are not such an image or describe an impossible layout. Reads nothing outside [file, file + size) and
// commits no more than the image's size.
bool MapPeImage(const std::uint8_t* file, std::size_t size, MappedImage& image, std::string& error);

// Reads the file at `path` (UTF-16) and lays it out; `image.name` becomes the file's name.
bool MapPeFile(const std::wstring& path, MappedImage& image, std::string& error);

// What the headers at the start of an image (as read from a process) say of it, checked as far as they
// can be without the file: `size` bytes of headers are available.
struct ImageHeaders
{
    std::size_t imageSize = 0;
    std::size_t functionTableOffset = 0;
    std::size_t functionTableSize = 0;
};
bool ReadImageHeaders(const std::uint8_t* headers, std::size_t size, ImageHeaders& image, std::string& error);

// Reads the image's function table for the functions made of several entries, into `functionChains`.
void IndexFunctionTable(MappedImage& image);

// The function of the image's own function table (the exception directory's RUNTIME_FUNCTION records) that
// holds `site`: the entry the system's lookup would find in the loaded game, and every other entry of that
// function; empty when no entry holds it.
FunctionExtent FindImageFunctionExtent(const MappedImage& image, const std::uint8_t* site);

// UTF-16 text as UTF-8; the file name at the end of a path (either slash) as UTF-8.
std::string Utf8(const std::wstring& text);
std::string Utf8FileName(const std::wstring& path);

// Images larger than this are refused as absurd.
inline constexpr std::size_t kMaxImageSize = std::size_t{2} << 30;
