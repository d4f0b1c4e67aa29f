#pragma once
// A module image in fresh pages: the PE header fields FindPattern reads (e_lfanew, SizeOfImage), then
// whatever the test puts there. HMODULE is just the base address, so FindPattern scans it like a module.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

class FakeImage
{
  public:
    static constexpr std::size_t kHeaderSize = 0x94; // the SizeOfImage field ends here with e_lfanew 0x40

    // `size` bytes of image (at least kHeaderSize) inside `reserved` bytes of reserved address space, of
    // which the first `committed` are committed read-write (both rounded up to pages by the system).
    explicit FakeImage(std::size_t size, std::size_t committed = 0, std::size_t reserved = 0) : size_(size)
    {
        reserved = reserved ? reserved : size;
        committed = committed ? committed : reserved;
        base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
        VirtualAlloc(base_, committed, MEM_COMMIT, PAGE_READWRITE);
        const std::int32_t lfanew = 0x40;
        const auto sizeOfImage = static_cast<std::uint32_t>(size);
        std::memcpy(base_, "MZ", 2);
        std::memcpy(base_ + 0x3C, &lfanew, 4);
        std::memcpy(base_ + lfanew, "PE\0\0", 4);
        std::memcpy(base_ + lfanew + 0x50, &sizeOfImage, 4);
    }
    ~FakeImage() { VirtualFree(base_, 0, MEM_RELEASE); }
    FakeImage(const FakeImage&) = delete;
    FakeImage& operator=(const FakeImage&) = delete;

    std::uint8_t* base() const { return base_; }
    std::size_t size() const { return size_; }
    HMODULE module() const { return reinterpret_cast<HMODULE>(base_); }

  private:
    std::uint8_t* base_;
    std::size_t size_;
};
