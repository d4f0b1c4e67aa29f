#pragma once
// A small PE32+ image around the code of split_functions.S: headers, a read-only section with the function
// table and its unwind data, then the code up to the image's end. File offsets equal RVAs, so the file's
// bytes are the image as the system loader lays it out. The checker's tests map the file; the hook kit's
// tests copy it into fresh pages and register its function table with the system, so that
// RtlLookupFunctionEntry finds the entries there as it finds a loaded module's.
#include "memory/hook/mid_hook.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C"
{
    extern const std::uint8_t split_text[], split_text_end[];
    extern const std::uint8_t split_a[], split_a_part2[], split_a_part3[], split_a_jne[], split_a_site_ok[],
        split_a_site[], split_a_end[];
    extern const std::uint8_t split_b[], split_b_load[], split_b_site[], split_b_part2[], split_b_end[];
    extern const std::uint8_t split_c[], split_c_site_ok[], split_c_ret[], split_c_table[], split_c_end[];
    extern const std::uint8_t split_d[], split_d_site[], split_d_end[];
    extern const std::uint8_t split_e[], split_e_end[];
    extern const std::uint8_t split_f[], split_f_end[];
    extern const std::uint8_t split_cb_light[], split_cb_light_end1[], split_cb_light_part2[],
        split_cb_light_end[];
    extern const std::uint8_t split_cb_falls[], split_cb_falls_part2[], split_cb_falls_end[];
    extern const std::uint8_t split_cb_runs_on[], split_cb_runs_on_part2[], split_cb_runs_on_end[];
    extern const std::uint8_t split_cb_off_end[], split_cb_off_end_end[];
    extern const std::uint8_t split_cb_gap[], split_cb_gap_end1[], split_cb_gap_part2[], split_cb_gap_end[];
}

namespace split_image
{
constexpr std::uint32_t kTableRva = 0x1000;  // .rdata: the function table, then the unwind data
constexpr std::uint32_t kTextRva = 0x2000;   // .text: split_functions.S
constexpr std::uint32_t kImageSize = 0xE000; // not a multiple of 64 KiB: nothing can be mapped right behind
constexpr std::uint32_t kUnreadablePage = 0x4000; // inside split_e, which the tests make unreadable
constexpr std::uint32_t kPage = 0x1000;

inline std::uint32_t Rva(const std::uint8_t* label)
{
    return static_cast<std::uint32_t>(label - split_text) + kTextRva;
}

// One function-table entry; `parent` is the index of the entry it continues (UNW_FLAG_CHAININFO), or -1.
struct Entry
{
    const std::uint8_t* begin;
    const std::uint8_t* end;
    int parent;
};

// In address order, as a function table is sorted.
inline const Entry kEntries[] = {
    {split_a, split_a_part2, -1},
    {split_a_part2, split_a_part3, 0},
    {split_a_part3, split_a_end, 1},
    {split_b, split_b_part2, -1},
    {split_b_part2, split_b_end, 3},
    {split_c, split_c_end, -1},
    // Callbacks (indexes 6 to 14).
    {split_cb_light, split_cb_light_end1, -1},
    {split_cb_falls, split_cb_falls_part2, -1},
    {split_cb_falls_part2, split_cb_falls_end, 7},
    {split_cb_runs_on, split_cb_runs_on_part2, -1},
    {split_cb_runs_on_part2, split_cb_runs_on_end, 9},
    {split_cb_off_end, split_cb_off_end_end, -1},
    {split_cb_gap, split_cb_gap_end1, -1},
    {split_cb_light_part2, split_cb_light_end, 6},
    {split_cb_gap_part2, split_cb_gap_end, 12},
    {split_e, split_e_end, -1},
    {split_d, split_d_end, -1},
    {split_f, split_f_end, -1},
};
constexpr std::size_t kEntryCount = std::size(kEntries);

template <typename T> void PutAt(std::vector<std::uint8_t>& image, std::size_t at, T value)
{
    std::memcpy(image.data() + at, &value, sizeof(T));
}

// The section headers and the fields of the headers a loader and the checker read.
inline void PutHeaders(std::vector<std::uint8_t>& image, std::uint32_t timeStamp, std::uint32_t tableSize)
{
    constexpr std::size_t kNt = 0x80, kOptional = kNt + 24, kSections = kOptional + 0xF0;
    PutAt<std::uint16_t>(image, 0, 0x5A4D); // MZ
    PutAt<std::uint32_t>(image, 0x3C, kNt);
    PutAt<std::uint32_t>(image, kNt, 0x00004550); // PE
    PutAt<std::uint16_t>(image, kNt + 4, 0x8664); // x86-64
    PutAt<std::uint16_t>(image, kNt + 6, 2);      // sections
    PutAt<std::uint32_t>(image, kNt + 8, timeStamp);
    PutAt<std::uint16_t>(image, kNt + 20, 0xF0);           // optional header size
    PutAt<std::uint16_t>(image, kNt + 22, 0x2022);         // executable DLL, large-address aware
    PutAt<std::uint16_t>(image, kOptional, 0x20B);         // PE32+
    PutAt<std::uint32_t>(image, kOptional + 16, kTextRva); // entry point: none is called
    PutAt<std::uint64_t>(image, kOptional + 24, 0x180000000ull);
    PutAt<std::uint32_t>(image, kOptional + 32, kPage); // section alignment
    PutAt<std::uint32_t>(image, kOptional + 36, kPage); // file alignment
    PutAt<std::uint16_t>(image, kOptional + 48, 6);     // subsystem version
    PutAt<std::uint32_t>(image, kOptional + 56, kImageSize);
    PutAt<std::uint32_t>(image, kOptional + 60, kPage); // headers
    PutAt<std::uint16_t>(image, kOptional + 68, 3);     // console
    PutAt<std::uint32_t>(image, kOptional + 108, 16);   // data directories
    PutAt<std::uint32_t>(image, kOptional + 112 + 3 * 8, kTableRva);
    PutAt<std::uint32_t>(image, kOptional + 112 + 3 * 8 + 4, tableSize);
    struct Section
    {
        const char* name;
        std::uint32_t rva, size, characteristics;
    } const sections[] = {{".rdata", kTableRva, kTextRva - kTableRva, 0x40000040},
                          {".text", kTextRva, kImageSize - kTextRva, 0x60000020}};
    for (std::size_t i = 0; i < std::size(sections); ++i)
    {
        const std::size_t header = kSections + 40 * i;
        std::memcpy(image.data() + header, sections[i].name, std::strlen(sections[i].name));
        PutAt(image, header + 8, sections[i].size);
        PutAt(image, header + 12, sections[i].rva);
        PutAt(image, header + 16, sections[i].size);
        PutAt(image, header + 20, sections[i].rva);
        PutAt(image, header + 36, sections[i].characteristics);
    }
}

// The image's bytes. Each entry's unwind data describes no prologue (the tests never unwind through these
// functions); a chained entry's names the entry it continues.
inline std::vector<std::uint8_t> Bytes(std::uint32_t timeStamp)
{
    std::vector<std::uint8_t> image(kImageSize, 0);
    const std::uint32_t tableSize = static_cast<std::uint32_t>(kEntryCount * 12);
    std::uint32_t unwind = kTableRva + ((tableSize + 15) & ~15u);
    for (std::size_t i = 0; i < kEntryCount; ++i)
    {
        const Entry& entry = kEntries[i];
        PutAt(image, kTableRva + 12 * i, Rva(entry.begin));
        PutAt(image, kTableRva + 12 * i + 4, Rva(entry.end));
        PutAt(image, kTableRva + 12 * i + 8, unwind);
        const bool chained = entry.parent >= 0;
        image[unwind] = chained ? 0x21 : 0x01; // version 1, UNW_FLAG_CHAININFO (4) in bits 3-7
        if (chained)
        {
            const Entry& parent = kEntries[entry.parent];
            PutAt(image, unwind + 4, Rva(parent.begin));
            PutAt(image, unwind + 8, Rva(parent.end));
            PutAt(image, unwind + 12, std::uint32_t{0}); // replaced below by the parent's unwind RVA
        }
        unwind += chained ? 16 : 4;
    }
    // A chained entry's copy of its parent carries the parent's unwind data.
    for (std::size_t i = 0; i < kEntryCount; ++i)
        if (kEntries[i].parent >= 0)
        {
            std::uint32_t own = 0, parentUnwind = 0;
            std::memcpy(&own, image.data() + kTableRva + 12 * i + 8, 4);
            std::memcpy(&parentUnwind, image.data() + kTableRva + 12 * kEntries[i].parent + 8, 4);
            PutAt(image, own + 12, parentUnwind);
        }
    PutHeaders(image, timeStamp, tableSize);
    std::memcpy(image.data() + kTextRva, split_text, static_cast<std::size_t>(split_text_end - split_text));
    return image;
}

// A fresh time stamp for each image built: caches of function tables keyed by an image's place tell
// these apart.
inline std::uint32_t NextTimeStamp()
{
    static std::uint32_t stamp = 0x5EED0000;
    return ++stamp;
}

// One site of the image and what the kit must decide there: accepted (HookError::None, `at` null), or
// refused with the error and the place it names (a label of split_functions.S).
struct SplitSite
{
    const char* why;
    const std::uint8_t* site;
    HookError error;
    const std::uint8_t* at;
};

// Both tests make the page at kUnreadablePage unreadable.
inline const SplitSite kSplitSites[] = {
    {"split_a's lea and jmp: the jne that ends the fragment before lands just behind them", split_a_site_ok,
     HookError::None, nullptr},
    {"split_a's jmp: the jne that ends the fragment before lands on the mov behind it", split_a_site,
     HookError::BranchIntoSite, split_a_jne},
    {"split_b's xor: the table's second entry lands behind it, after a first entry for the next fragment",
     split_b_site, HookError::BranchIntoSite, split_b_load},
    {"split_c's add and ret: up to the nop before the table", split_c_site_ok, HookError::None, nullptr},
    {"split_c's ret: a jump there would overwrite the nop and the table's first entry", split_c_ret,
     HookError::PastFunctionEnd, split_c_table},
    {"split_d's imul and add: only the table's bytes, read as code, branch into them", split_d_site,
     HookError::None, nullptr},
    {"split_e: a page of the function cannot be read", split_e, HookError::UnreadableTarget,
     split_text + (kUnreadablePage - kTextRva)},
    {"split_f: the image's last function, which ends with the image on a ret", split_f, HookError::None,
     nullptr},
};
} // namespace split_image
