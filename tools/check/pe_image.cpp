/*
 * Turns the bytes of an x86-64 PE file into a private copy laid out by virtual address, and finds
 * functions in that copy. Control runs one way: the headers are read into a Layout, the sections
 * are checked against the image and then the file, and only then is memory reserved and filled.
 * The copying relies on those checks and tests no bounds itself. The exception directory's place
 * is then stored in the image and indexed, which the function lookup depends on. Each refusal is a
 * false result with a one-line reason. Headers can also be read alone, without any section data.
 */
#include "pe_image.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{
constexpr std::uint16_t kDosMagic = 0x5A4D;        // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550; // "PE\0\0"
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::size_t kMaxSections = 96; // the system loader's own limit
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kExceptionDirectory = 3;
// An x86-64 function table entry is three 32-bit offsets: the function's begin, its end and its
// unwind data.
constexpr std::size_t kRuntimeFunctionSize = 12;

// Field offsets: DOS header, file header (behind the signature), PE32+ optional header, section header.
constexpr std::size_t kLfanewAt = 0x3C;
constexpr std::size_t kMachineAt = 0, kSectionCountAt = 2, kOptionalSizeAt = 16;
constexpr std::size_t kSectionAlignmentAt = 32, kFileAlignmentAt = 36, kSizeOfImageAt = 56,
                      kSizeOfHeadersAt = 60, kDirectoryCountAt = 108, kDirectoriesAt = 112;
constexpr std::size_t kVirtualSizeAt = 8, kVirtualAddressAt = 12, kRawSizeAt = 16, kRawPointerAt = 20;

// All arithmetic on file values is done in 64 bits, where no sum of two 32-bit fields can wrap.
template <typename T> bool ReadAt(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t at, T& value)
{
    // The first test keeps size - at from wrapping below zero. In 0x40 bytes a 4-byte value at
    // 0x3C just fits, as 0x40 - 0x3C is 4; in 0x3F bytes it is refused.
    if (at > size || size - at < sizeof(T)) return false;
    // A copy, not a cast pointer, because a field at an offset taken from the file may lie at an
    // unaligned address.
    std::memcpy(&value, bytes + at, sizeof(T));
    return true;
}

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

struct Section
{
    std::string name;
    // virtualSize is the size in effect: ReadHeaders has already put the raw size in place of a
    // zero.
    std::uint64_t virtualAddress, virtualSize, rawPointer, rawSize;
};

struct Layout
{
    std::uint64_t sizeOfImage = 0, sizeOfHeaders = 0, headersEnd = 0;
    // Both stay zero when the file has no usable exception directory, which makes the function
    // table empty.
    std::uint64_t exceptionRva = 0, exceptionSize = 0;
    std::vector<Section> sections;
};

const char* MachineName(std::uint16_t machine)
{
    switch (machine)
    {
    case 0x14C:
        return "a 32-bit x86 image";
    case 0x1C0:
    case 0x1C2:
    case 0x1C4:
        return "a 32-bit ARM image";
    case 0xAA64:
        return "an ARM64 image";
    case 0xA64E:
        return "an ARM64X image";
    case 0x200:
        return "an Itanium image";
    default:
        return "an image for another processor";
    }
}

// Returns false so that a check can set its reason and leave in one statement.
bool Fail(std::string& error, std::string text)
{
    error = std::move(text);
    return false;
}

bool IsPowerOfTwo(std::uint64_t value)
{
    // Taking one away flips the lowest set bit and all below it. 0x1000 & 0xFFF is 0, so it
    // passes; 0x1800 & 0x17FF is 0x1000, so it fails. Zero needs its own test, as it would pass
    // the second.
    return value != 0 && (value & (value - 1)) == 0;
}

std::string SectionName(const std::uint8_t* header)
{
    // A name that fills all 8 bytes has no terminator in the header. The copy adds one, so strlen
    // stays within it and the name is cut at the first NUL, if there is one.
    std::string name(reinterpret_cast<const char*>(header), 8);
    name.resize(std::strlen(name.c_str()));
    // Spaces, control characters and bytes above 0x7E become question marks, so a name from a
    // damaged file cannot break the one-line reason it is put into.
    for (char& c : name)
        if (c < 0x21 || c > 0x7E) c = '?';
    return name;
}

// The headers up to and including the section table; `size` bytes of them are available.
bool ReadHeaders(const std::uint8_t* bytes, std::uint64_t size, Layout& layout, std::string& error)
{
    std::uint16_t dosMagic = 0;
    std::uint32_t lfanew = 0, signature = 0;
    if (!ReadAt(bytes, size, 0, dosMagic) || dosMagic != kDosMagic)
        return Fail(error, "not a PE image (no MZ header)");
    if (!ReadAt(bytes, size, kLfanewAt, lfanew)) return Fail(error, "truncated file (DOS header cut short)");
    // The offset is a signed number in the PE format, so anything above 0x7FFFFFFF is a negative
    // one, 0xFFFFFFF0 being -16.
    if (lfanew > 0x7FFFFFFF) return Fail(error, "not a PE image (PE header offset " + Hex(lfanew) + ")");
    if (!ReadAt(bytes, size, lfanew, signature))
        return Fail(error, "not a PE image (PE header offset " + Hex(lfanew) + " lies outside the file)");
    if (signature != kPeSignature) return Fail(error, "not a PE image (no PE signature)");

    const std::uint64_t fileHeader = std::uint64_t{lfanew} + 4;
    std::uint16_t machine = 0, sectionCount = 0, optionalSize = 0, magic = 0;
    if (!ReadAt(bytes, size, fileHeader + kMachineAt, machine) ||
        !ReadAt(bytes, size, fileHeader + kSectionCountAt, sectionCount) ||
        !ReadAt(bytes, size, fileHeader + kOptionalSizeAt, optionalSize))
        return Fail(error, "truncated file (file header cut short)");
    if (machine != kMachineX64)
        return Fail(error, std::string("not an x86-64 image: ") + MachineName(machine) + " (machine " +
                               Hex(machine) + ")");

    const std::uint64_t optional = fileHeader + kFileHeaderSize;
    if (!ReadAt(bytes, size, optional, magic))
        return Fail(error, "truncated file (optional header cut short)");
    if (magic == kPe32Magic) return Fail(error, "not an x86-64 image: a 32-bit (PE32) optional header");
    if (magic != kPe32PlusMagic)
        return Fail(error, "not a PE image (optional header magic " + Hex(magic) + ")");
    // The data directories start at byte 112, so a shorter header would lack some of the fixed
    // fields read next.
    if (optionalSize < kDirectoriesAt)
        return Fail(error, "broken PE image (optional header of " + std::to_string(optionalSize) + " bytes)");

    std::uint32_t sectionAlignment = 0, fileAlignment = 0, sizeOfImage = 0, sizeOfHeaders = 0,
                  directoryCount = 0;
    if (!ReadAt(bytes, size, optional + kSectionAlignmentAt, sectionAlignment) ||
        !ReadAt(bytes, size, optional + kFileAlignmentAt, fileAlignment) ||
        !ReadAt(bytes, size, optional + kSizeOfImageAt, sizeOfImage) ||
        !ReadAt(bytes, size, optional + kSizeOfHeadersAt, sizeOfHeaders) ||
        !ReadAt(bytes, size, optional + kDirectoryCountAt, directoryCount))
        return Fail(error, "truncated file (optional header cut short)");
    // The alignments are only tested for plausibility. They are not kept in the layout, and
    // sections are placed by their own addresses.
    if (!IsPowerOfTwo(sectionAlignment) || !IsPowerOfTwo(fileAlignment))
        return Fail(error, "broken PE image (section alignment " + Hex(sectionAlignment) +
                               ", file alignment " + Hex(fileAlignment) + ")");
    if (sizeOfImage == 0 || sizeOfImage > kMaxImageSize)
        return Fail(error, "absurd image size " + Hex(sizeOfImage));
    if (sectionCount == 0 || sectionCount > kMaxSections)
        return Fail(error, "broken PE image (" + std::to_string(sectionCount) + " sections)");

    // The section table starts where the header's stated size ends, not at a fixed distance, so
    // this must follow optionalSize.
    const std::uint64_t table = optional + optionalSize;
    layout.headersEnd = table + std::uint64_t{sectionCount} * kSectionHeaderSize;
    // This one test covers the whole table, which is why the loop below copies its fields without
    // bounds checks.
    if (layout.headersEnd > size) return Fail(error, "truncated file (section table cut short)");
    // The lower bound keeps the section table within the headers; the upper one keeps MapPeImage's
    // copy of the headers within the image.
    if (sizeOfHeaders < layout.headersEnd || sizeOfHeaders > sizeOfImage)
        return Fail(error, "broken PE image (headers of " + Hex(sizeOfHeaders) +
                               " bytes for a section table ending at " + Hex(layout.headersEnd) +
                               " in an image of " + Hex(sizeOfImage) + ")");
    layout.sizeOfImage = sizeOfImage;
    layout.sizeOfHeaders = sizeOfHeaders;

    // Entry 3 starts at 112 + 3 * 8 = 136 and ends at 144, so an optional header under 144 bytes
    // does not hold it. A missing entry, or one that reaches outside the image, does not refuse
    // the file: the image is mapped with an empty function table.
    const std::uint64_t exceptionEntry = optional + kDirectoriesAt + kExceptionDirectory * 8;
    std::uint32_t exceptionRva = 0, exceptionSize = 0;
    if (directoryCount > kExceptionDirectory && exceptionEntry + 8 <= optional + optionalSize &&
        ReadAt(bytes, size, exceptionEntry, exceptionRva) &&
        ReadAt(bytes, size, exceptionEntry + 4, exceptionSize) &&
        std::uint64_t{exceptionRva} + exceptionSize <= sizeOfImage)
    {
        layout.exceptionRva = exceptionRva;
        layout.exceptionSize = exceptionSize;
    }

    for (std::uint64_t i = 0; i < sectionCount; ++i)
    {
        const std::uint8_t* header = bytes + table + i * kSectionHeaderSize;
        std::uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawPointer = 0;
        std::memcpy(&virtualSize, header + kVirtualSizeAt, 4);
        std::memcpy(&virtualAddress, header + kVirtualAddressAt, 4);
        std::memcpy(&rawSize, header + kRawSizeAt, 4);
        std::memcpy(&rawPointer, header + kRawPointerAt, 4);
        // The loader takes the raw size for a section that gives no size of its own in memory.
        layout.sections.push_back({SectionName(header), virtualAddress,
                                   virtualSize != 0 ? virtualSize : rawSize, rawPointer, rawSize});
    }
    return true;
}

std::string Describe(const Section& section, std::size_t index)
{
    // Counts from one for the reader, so index 1 is reported as section 2.
    return "section " + std::to_string(index + 1) + " (" + section.name + ")";
}

// Each section inside the image, after the headers and after the section before it.
bool CheckSectionsInImage(const Layout& layout, std::string& error)
{
    // Starting from the headers' size lets the first section pass through the same comparison as
    // the others. Sections must therefore come in ascending order, while gaps are allowed: after
    // one at 0x1000 with 0x1234 bytes, the next may start at 0x3000 but not at 0x2000, since the
    // first ends at 0x2234.
    std::uint64_t previousEnd = layout.sizeOfHeaders;
    for (std::size_t i = 0; i < layout.sections.size(); ++i)
    {
        const Section& s = layout.sections[i];
        const std::uint64_t end = s.virtualAddress + s.virtualSize;
        if (end > layout.sizeOfImage)
            return Fail(error, Describe(s, i) + " at " + Hex(s.virtualAddress) + ", " + Hex(s.virtualSize) +
                                   " bytes, lies outside the image of " + Hex(layout.sizeOfImage) + " bytes");
        if (s.virtualAddress < previousEnd)
            return Fail(error,
                        Describe(s, i) + " at " + Hex(s.virtualAddress) + " overlaps " +
                            (i == 0 ? std::string("the headers") : Describe(layout.sections[i - 1], i - 1)));
        previousEnd = end;
    }
    return true;
}

// Each section's bytes inside the file.
bool CheckSectionsInFile(const Layout& layout, std::uint64_t fileSize, std::string& error)
{
    // Needed only when the bytes are a file: MapPeImage copies sizeOfHeaders bytes from its start.
    if (layout.sizeOfHeaders > fileSize) return Fail(error, "truncated file (headers cut short)");
    for (std::size_t i = 0; i < layout.sections.size(); ++i)
    {
        const Section& s = layout.sections[i];
        if (s.rawSize == 0) continue; // nothing to copy: zero-filled in memory
        // Data that starts past the end points to a wrong offset, data that only ends past it to a
        // file cut short, so the two get different reasons. The full raw size must be there, even
        // if less of it will be copied.
        if (s.rawPointer >= fileSize)
            return Fail(error, Describe(s, i) + " points outside the file (offset " + Hex(s.rawPointer) +
                                   " in a file of " + Hex(fileSize) + " bytes)");
        if (s.rawPointer + s.rawSize > fileSize)
            return Fail(error, "truncated file: " + Describe(s, i) + " needs " +
                                   Hex(s.rawPointer + s.rawSize) + " bytes, the file has " + Hex(fileSize));
    }
    return true;
}
} // namespace

// The memory changes owner but not its address, so pointers into the image stay valid. Clearing
// the source's base keeps its destructor from freeing that memory.
MappedImage::MappedImage(MappedImage&& other) noexcept
    : name(std::move(other.name)), unreadable(other.unreadable),
      functionTableOffset(other.functionTableOffset), functionTableSize(other.functionTableSize),
      functionChains(std::move(other.functionChains)), base_(other.base_), size_(other.size_)
{
    other.base_ = nullptr;
    other.size_ = 0;
}

MappedImage& MappedImage::operator=(MappedImage&& other) noexcept
{
    // Without this test, assigning an image to itself would free its memory and then clear its own
    // pointer.
    if (this != &other)
    {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
        name = std::move(other.name);
        unreadable = other.unreadable;
        functionTableOffset = other.functionTableOffset;
        functionTableSize = other.functionTableSize;
        functionChains = std::move(other.functionChains);
        base_ = other.base_;
        size_ = other.size_;
        other.base_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedImage::~MappedImage()
{
    // MEM_RELEASE requires size 0 and gives back the whole reservation, whichever of its pages are
    // committed.
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
}

// Takes address space only: nothing in it can be read until Commit. An earlier reservation is
// released first, so pointers into it end here. On failure base and size are both cleared.
bool MappedImage::Reserve(std::size_t size)
{
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
    size_ = base_ ? size : 0;
    return base_ != nullptr;
}

// The system commits whole pages, so the range is widened to page bounds. Fresh pages read as
// zero, which MapPeImage relies on for section tails and gaps.
bool MappedImage::Commit(std::size_t offset, std::size_t length)
{
    return offset <= size_ && length <= size_ - offset &&
           VirtualAlloc(base_ + offset, length, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void MappedImage::Decommit(std::size_t offset, std::size_t length)
{
    // The pages lose their contents and fault when read, but their addresses stay reserved, so
    // offsets in the rest of the image still hold. A range outside the image is ignored.
    if (offset <= size_ && length <= size_ - offset) VirtualFree(base_ + offset, length, MEM_DECOMMIT);
}

// Leaves out the check against the file, so the buffer need hold no more than the headers. The
// result is written only on success.
bool ReadImageHeaders(const std::uint8_t* headers, std::size_t size, ImageHeaders& image, std::string& error)
{
    Layout layout;
    if (!ReadHeaders(headers, size, layout, error) || !CheckSectionsInImage(layout, error)) return false;
    image = {static_cast<std::size_t>(layout.sizeOfImage), static_cast<std::size_t>(layout.exceptionRva),
             static_cast<std::size_t>(layout.exceptionSize)};
    return true;
}

bool MapPeImage(const std::uint8_t* file, std::size_t size, MappedImage& image, std::string& error)
{
    Layout layout;
    if (!ReadHeaders(file, size, layout, error) || !CheckSectionsInImage(layout, error) ||
        !CheckSectionsInFile(layout, size, error))
        return false;
    const auto imageSize = static_cast<std::size_t>(layout.sizeOfImage);
    // The whole image is committed, as the loader commits it; pages that no byte is copied to stay
    // untouched and cost nothing.
    if (!image.Reserve(imageSize) || !image.Commit(0, imageSize))
        return Fail(error, "not enough memory for an image of " + Hex(imageSize) + " bytes");
    image.functionTableOffset = static_cast<std::size_t>(layout.exceptionRva);
    image.functionTableSize = static_cast<std::size_t>(layout.exceptionSize);
    std::memcpy(image.Base(), file, static_cast<std::size_t>(layout.sizeOfHeaders));
    for (const Section& s : layout.sections)
    {
        // Raw data is padded to the file alignment and can be longer than the section in memory.
        // Copying all of it could run into the next section.
        const std::uint64_t copied = std::min(s.rawSize, s.virtualSize);
        if (copied != 0)
            std::memcpy(image.Base() + s.virtualAddress, file + s.rawPointer,
                        static_cast<std::size_t>(copied));
    }
    // Has to come last: it works from the table's place set above and on the bytes just copied.
    IndexFunctionTable(image);
    return true;
}

bool MapPeFile(const std::wstring& path, MappedImage& image, std::string& error)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(error, "no such file");
    // CreateFileW would refuse a folder with a mere error number, so it is told apart beforehand.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(error, "is a folder, not a file");
    // Sharing writes and deletion lets the open succeed while another program has the file open
    // for them.
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Fail(error, "cannot open the file (error " + std::to_string(GetLastError()) + ")");
    if (GetFileType(file) != FILE_TYPE_DISK) // a device or pipe could make a read wait for ever
    {
        CloseHandle(file);
        return Fail(error, "is not a regular file");
    }
    LARGE_INTEGER fileSize{};
    std::vector<std::uint8_t> bytes;
    bool read = GetFileSizeEx(file, &fileSize) != 0;
    if (read && static_cast<std::uint64_t>(fileSize.QuadPart) > kMaxImageSize)
    {
        CloseHandle(file);
        return Fail(error, "file of " + Hex(static_cast<std::uint64_t>(fileSize.QuadPart)) +
                               " bytes is too large to be a game executable");
    }
    // An empty file skips the loop and goes on to MapPeImage, which refuses it for having no MZ
    // header.
    if (read) bytes.resize(static_cast<std::size_t>(fileSize.QuadPart));
    for (std::size_t done = 0; read && done < bytes.size();)
    {
        DWORD got = 0;
        // At most 16 MiB at a time, which keeps the count well within a DWORD.
        const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
        // A read that succeeds with no bytes means the file has become shorter since it was
        // measured. Treating it as a failure keeps the loop from running for ever.
        read = ReadFile(file, bytes.data() + done, want, &got, nullptr) != 0 && got != 0;
        done += got;
    }
    CloseHandle(file);
    if (!read) return Fail(error, "cannot read the file (error " + std::to_string(GetLastError()) + ")");
    if (!MapPeImage(bytes.data(), bytes.size(), image, error)) return false;
    // Set only after success, because MapPeImage sees bytes and knows no name.
    image.name = Utf8FileName(path);
    return true;
}

std::string Utf8(const std::wstring& text)
{
    // The first call only measures, the second fills the string. With the length passed in, no
    // terminator is counted, and empty text gives an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

std::string Utf8FileName(const std::wstring& path)
{
    // Either kind of slash ends the folder part. In C:\Games\game.exe the last one is at 8, so the
    // name starts at 9; a path without one is taken whole.
    const std::size_t slash = path.find_last_of(L"\\/");
    return Utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

namespace
{
ImageFunctionTable TableOf(const MappedImage& image)
{
    // The directory gives its size in bytes and the lookup wants entries, so a partial entry at
    // the end is dropped: 80 bytes make 6 entries, with 8 left over.
    return {image.Base(), image.Size(), image.functionTableOffset,
            image.functionTableSize / kRuntimeFunctionSize, 0};
}
} // namespace

// Must run once the table's place and bytes are in the image and before the first lookup, which
// uses the stored chains.
void IndexFunctionTable(MappedImage& image)
{
    image.functionChains = FindFunctionChains(TableOf(image));
}

FunctionExtent FindImageFunctionExtent(const MappedImage& image, const std::uint8_t* site)
{
    // The site must be an address in this copy, not in the loaded program. An image without memory
    // gives an unknown extent.
    if (!image.Base()) return {};
    return FindFunctionExtentInTable(TableOf(image), image.functionChains, site);
}
