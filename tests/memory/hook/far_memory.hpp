#pragma once
// Memory far from everything: code high in the address space, and every free granule around an address
// reserved, so that a hook there gets no memory within a jump's reach.
#include <windows.h>

#include <cstdint>
#include <vector>

inline constexpr std::uintptr_t kGranule = 64 * 1024;
inline constexpr std::uintptr_t kTwoGiB = 0x80000000u;

inline std::uintptr_t Address(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}
inline std::uintptr_t Distance(std::uintptr_t a, std::uintptr_t b)
{
    return a > b ? a - b : b - a;
}
inline std::uintptr_t AlignUp(std::uintptr_t value)
{
    return (value + kGranule - 1) & ~(kGranule - 1);
}
inline std::uintptr_t AlignDown(std::uintptr_t value)
{
    return value & ~(kGranule - 1);
}

inline MEMORY_BASIC_INFORMATION Query(const void* p)
{
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(p, &info, sizeof(info));
    return info;
}

// Executable memory high in the address space, far from the test program and its heaps.
class HighCode
{
  public:
    explicit HighCode(std::size_t size = kGranule) : size_(size)
    {
        base_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_EXECUTE_READWRITE));
    }
    ~HighCode() { VirtualFree(base_, 0, MEM_RELEASE); }
    HighCode(const HighCode&) = delete;
    HighCode& operator=(const HighCode&) = delete;
    std::uint8_t* Base() const { return base_; }

  private:
    std::size_t size_;
    std::uint8_t* base_;
};

// Reserves every free granule within `radius` of `center`, so that nothing near can be allocated.
class ReservedSurroundings
{
  public:
    ReservedSurroundings(std::uintptr_t center, std::uintptr_t radius)
    {
        const std::uintptr_t low = center > radius + kGranule ? center - radius : kGranule;
        const std::uintptr_t high = center + radius;
        for (std::uintptr_t at = low; at < high;)
        {
            MEMORY_BASIC_INFORMATION info;
            if (!VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof(info))) break;
            const std::uintptr_t end = Address(info.BaseAddress) + info.RegionSize;
            if (info.State == MEM_FREE)
                Reserve(AlignUp(Address(info.BaseAddress)), AlignDown(end < high ? end : high));
            at = end;
        }
    }
    ~ReservedSurroundings()
    {
        for (void* reserved : reservations_)
            VirtualFree(reserved, 0, MEM_RELEASE);
    }
    ReservedSurroundings(const ReservedSurroundings&) = delete;
    ReservedSurroundings& operator=(const ReservedSurroundings&) = delete;

  private:
    // Wine reports some spans as free that cannot be reserved whole (host mappings lie inside them):
    // halve a refused span until single granules.
    void Reserve(std::uintptr_t start, std::uintptr_t stop)
    {
        if (stop <= start) return;
        if (void* reserved =
                VirtualAlloc(reinterpret_cast<void*>(start), stop - start, MEM_RESERVE, PAGE_NOACCESS))
        {
            reservations_.push_back(reserved);
            return;
        }
        if (stop - start == kGranule) return;
        const std::uintptr_t middle = AlignDown(start + (stop - start) / 2);
        Reserve(start, middle);
        Reserve(middle, stop);
    }

    std::vector<void*> reservations_;
};
