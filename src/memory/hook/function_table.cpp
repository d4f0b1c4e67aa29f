// Reads an image's function table, mapped or loaded: its entries, the chained fragments that make up one
// function, and the targets of the function's scope tables.
#include "memory/hook/function_table.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>

// RUNTIME_FUNCTION: BeginAddress, EndAddress, UnwindData, three RVAs of 4 bytes. UnwindData with its lowest
// bit set names another RUNTIME_FUNCTION (its RVA plus 1) whose unwind data this entry shares: it continues
// that entry as a chained one does. UNWIND_INFO: byte 0 version and flags (flags in bits 3-7), byte 2 the
// count of unwind codes, the codes from byte 4 (two bytes each, padded to an even count), then, with
// UNW_FLAG_CHAININFO, the RUNTIME_FUNCTION of the entry it continues.

namespace
{
constexpr std::size_t kEntrySize = 12;
constexpr std::uint8_t kFlagHandlers = 1 | 2; // UNW_FLAG_EHANDLER, UNW_FLAG_UHANDLER
constexpr std::uint8_t kFlagChainInfo = 4;
constexpr std::uint32_t kMaxScopeRecords = 64;
constexpr std::uint32_t kExecuteHandler = 1; // EXCEPTION_EXECUTE_HANDLER in place of a filter's RVA
constexpr std::uint32_t kIndirectEntry = 1;
constexpr int kMaxChainLength = 32; // a longer chain, or a loop, is not taken as one function
constexpr std::uint16_t kDosMagic = 0x5A4D;
constexpr std::uint32_t kPeSignature = 0x00004550;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;

struct Entry
{
    std::uint32_t begin = 0, end = 0, unwind = 0;
};

bool CanRead(const MEMORY_BASIC_INFORMATION& info)
{
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return info.State == MEM_COMMIT && !(info.Protect & PAGE_GUARD) && (info.Protect & kReadable);
}

// The readable stretches of an image, taken once for a pass that reads all over it.
class ReadableImage
{
  public:
    ReadableImage(const std::uint8_t* image, std::size_t size)
    {
        MEMORY_BASIC_INFORMATION info;
        for (const std::uint8_t* at = image; at < image + size;)
        {
            if (!VirtualQuery(at, &info, sizeof(info))) break;
            const auto* next = static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize;
            if (CanRead(info))
            {
                if (!runs_.empty() && runs_.back().end == at)
                    runs_.back().end = next;
                else
                    runs_.push_back({at, next});
            }
            at = next;
        }
    }
    bool operator()(const std::uint8_t* at, std::size_t size) const
    {
        const auto run =
            std::upper_bound(runs_.begin(), runs_.end(), at,
                             [](const std::uint8_t* p, const CodeRange& r) { return p < r.end; });
        return run != runs_.end() && run->begin <= at && size <= static_cast<std::size_t>(run->end - at);
    }

  private:
    std::vector<CodeRange> runs_;
};

struct ReadableNow
{
    bool operator()(const std::uint8_t* at, std::size_t size) const { return IsReadable(at, size); }
};

// Copies `size` bytes at `offset` in the image, when they lie in it and can be read.
template <typename Readable>
bool ReadImage(const ImageFunctionTable& table, std::uint64_t offset, void* out, std::size_t size,
               const Readable& readable)
{
    if (offset > table.imageSize || table.imageSize - offset < size) return false;
    const std::uint8_t* at = table.image + offset;
    if (!readable(at, size)) return false;
    std::memcpy(out, at, size);
    return true;
}

// The table must have been found readable.
Entry EntryAt(const ImageFunctionTable& table, std::size_t index)
{
    Entry entry;
    std::memcpy(&entry, table.image + table.tableOffset + index * kEntrySize, kEntrySize);
    return entry;
}

bool IsValid(const ImageFunctionTable& table, const Entry& entry)
{
    return entry.begin < entry.end && entry.end <= table.imageSize;
}

// The entry that `entry` continues, in `parent`; `chained` false when it continues none. False when that
// cannot be read.
template <typename Readable>
bool ParentOf(const ImageFunctionTable& table, const Entry& entry, const Readable& readable, Entry& parent,
              bool& chained)
{
    chained = true;
    if (entry.unwind & kIndirectEntry)
        return ReadImage(table, entry.unwind & ~kIndirectEntry, &parent, kEntrySize, readable);
    std::uint8_t header[4];
    if (!ReadImage(table, entry.unwind, header, sizeof(header), readable)) return false;
    chained = ((header[0] >> 3) & kFlagChainInfo) != 0;
    if (!chained) return true;
    const std::uint64_t codes = (header[2] + 1u) & ~1u;
    return ReadImage(table, std::uint64_t{entry.unwind} + 4 + 2 * codes, &parent, kEntrySize, readable);
}

// The start of the first entry of the function that `entry` belongs to; false when its chain cannot be
// followed to an end.
template <typename Readable>
bool FunctionStart(const ImageFunctionTable& table, Entry entry, const Readable& readable,
                   std::uint32_t& start)
{
    for (int step = 0; step < kMaxChainLength; ++step)
    {
        Entry parent;
        bool chained = false;
        if (!ParentOf(table, entry, readable, parent, chained)) return false;
        if (!chained)
        {
            start = entry.begin;
            return true;
        }
        if (!IsValid(table, parent)) return false;
        entry = parent;
    }
    return false;
}

bool TableReadable(const ImageFunctionTable& table)
{
    return table.count != 0 && table.tableOffset <= table.imageSize &&
           (table.imageSize - table.tableOffset) / kEntrySize >= table.count &&
           IsReadable(table.image + table.tableOffset, table.count * kEntrySize);
}

// The index of the last entry that starts at or before `rva` (the table is sorted by start), or count.
std::size_t LastEntryFrom(const ImageFunctionTable& table, std::uint32_t rva)
{
    std::size_t low = 0, high = table.count;
    while (low < high)
    {
        const std::size_t middle = low + (high - low) / 2;
        if (EntryAt(table, middle).begin <= rva)
            low = middle + 1;
        else
            high = middle;
    }
    return low == 0 ? table.count : low - 1;
}

CodeRange RangeOf(const ImageFunctionTable& table, const Entry& entry)
{
    return {table.image + entry.begin, table.image + entry.end};
}
} // namespace

const std::uint8_t* FirstUnreadable(const std::uint8_t* at, std::size_t size)
{
    MEMORY_BASIC_INFORMATION info;
    const std::uint8_t* end = at + size;
    while (at < end)
    {
        if (!VirtualQuery(at, &info, sizeof(info)) || !CanRead(info)) return at;
        at = static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize;
    }
    return end;
}

bool IsReadable(const void* at, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(at);
    return FirstUnreadable(bytes, size) == bytes + size;
}

ImageFunctionTable ImageFunctionTableAt(const std::uint8_t* image)
{
    constexpr std::size_t kLfanewAt = 0x3C, kSizeOfImageAt = 24 + 56, kDirectoryCountAt = 24 + 108,
                          kExceptionAt = 24 + 112 + 3 * 8;
    std::uint16_t dosMagic = 0, magic = 0;
    std::uint32_t lfanew = 0, signature = 0, timeStamp = 0, sizeOfImage = 0, directories = 0, tableRva = 0,
                  tableSize = 0;
    if (!image || !IsReadable(image, kLfanewAt + 4)) return {};
    std::memcpy(&dosMagic, image, 2);
    std::memcpy(&lfanew, image + kLfanewAt, 4);
    if (dosMagic != kDosMagic || lfanew > 0x10000000 || !IsReadable(image + lfanew, kExceptionAt + 8))
        return {};
    const std::uint8_t* nt = image + lfanew;
    std::memcpy(&signature, nt, 4);
    std::memcpy(&timeStamp, nt + 8, 4);
    std::memcpy(&magic, nt + 24, 2);
    std::memcpy(&sizeOfImage, nt + kSizeOfImageAt, 4);
    std::memcpy(&directories, nt + kDirectoryCountAt, 4);
    std::memcpy(&tableRva, nt + kExceptionAt, 4);
    std::memcpy(&tableSize, nt + kExceptionAt + 4, 4);
    if (signature != kPeSignature || magic != kPe32PlusMagic || directories <= 3) return {};
    ImageFunctionTable table{image, sizeOfImage, tableRva, tableSize / kEntrySize, timeStamp};
    if (!TableReadable(table)) table.count = 0;
    return table;
}

FunctionChains FindFunctionChains(const ImageFunctionTable& table)
{
    FunctionChains chains;
    if (!TableReadable(table)) return chains;
    const ReadableImage readable(table.image, table.imageSize);
    for (std::size_t i = 0; i < table.count; ++i)
    {
        const Entry entry = EntryAt(table, i);
        std::uint32_t start = 0;
        if (IsValid(table, entry) && FunctionStart(table, entry, readable, start) && start != entry.begin)
            chains.byFunction.push_back(std::uint64_t{start} << 32 | i);
    }
    std::sort(chains.byFunction.begin(), chains.byFunction.end());
    return chains;
}

CodeRange EntryAtOrBefore(const ImageFunctionTable& table, const std::uint8_t* at)
{
    if (at < table.image || static_cast<std::size_t>(at - table.image) >= table.imageSize ||
        !TableReadable(table))
        return {};
    const std::size_t index = LastEntryFrom(table, static_cast<std::uint32_t>(at - table.image));
    if (index == table.count) return {};
    const Entry entry = EntryAt(table, index);
    return IsValid(table, entry) ? RangeOf(table, entry) : CodeRange{};
}

CodeRange EntryHolding(const ImageFunctionTable& table, const std::uint8_t* at)
{
    const CodeRange entry = EntryAtOrBefore(table, at);
    return at < entry.end ? entry : CodeRange{};
}

namespace
{
// An entry's handler data, when it has a handler of its own (not chained): the RVA of the data after the
// handler's RVA.
bool HandlerDataOf(const ImageFunctionTable& table, const Entry& entry, std::uint32_t& data)
{
    std::uint8_t header[4];
    if (!ReadImage(table, entry.unwind, header, sizeof(header), ReadableNow{})) return false;
    const std::uint8_t flags = header[0] >> 3;
    if ((entry.unwind & kIndirectEntry) || (flags & kFlagChainInfo) || !(flags & kFlagHandlers)) return false;
    const std::uint64_t codes = (header[2] + 1u) & ~1u;
    data = static_cast<std::uint32_t>(entry.unwind + 4 + 2 * codes + 4);
    return true;
}

struct ScopeRecord
{
    std::uint32_t begin, end, handler, jumpTarget;
};

bool InFragments(const std::vector<CodeRange>& fragments, const ImageFunctionTable& table, std::uint32_t rva)
{
    const std::uint8_t* at = table.image + rva;
    for (const CodeRange& fragment : fragments)
        if (at >= fragment.begin && at <= fragment.end) return true;
    return false;
}

// The records of the scope table at `data`, when it has that shape; empty otherwise.
std::vector<ScopeRecord> ScopeTableAt(const ImageFunctionTable& table, std::uint32_t data,
                                      const std::vector<CodeRange>& fragments)
{
    std::uint32_t count = 0;
    if (!ReadImage(table, data, &count, sizeof(count), ReadableNow{}) || count == 0 ||
        count > kMaxScopeRecords)
        return {};
    std::vector<ScopeRecord> records(count);
    if (!ReadImage(table, std::uint64_t{data} + 4, records.data(), count * sizeof(ScopeRecord),
                   ReadableNow{}))
        return {};
    for (const ScopeRecord& record : records)
        if (record.begin >= record.end || !InFragments(fragments, table, record.begin) ||
            !InFragments(fragments, table, record.end) || record.handler >= table.imageSize ||
            record.jumpTarget >= table.imageSize)
            return {};
    return records;
}
} // namespace

void FindScopeTargets(const ImageFunctionTable& table, const std::vector<CodeRange>& fragments,
                      std::vector<const std::uint8_t*>& targets)
{
    targets.clear();
    for (const CodeRange& fragment : fragments)
    {
        if (fragment.begin < table.image || !TableReadable(table)) continue;
        const std::size_t index =
            LastEntryFrom(table, static_cast<std::uint32_t>(fragment.begin - table.image));
        std::uint32_t data = 0;
        if (index == table.count || !HandlerDataOf(table, EntryAt(table, index), data)) continue;
        for (const ScopeRecord& record : ScopeTableAt(table, data, fragments))
        {
            if (record.handler > kExecuteHandler) targets.push_back(table.image + record.handler);
            if (record.jumpTarget != 0) targets.push_back(table.image + record.jumpTarget);
        }
    }
}

bool FindFunctionFragments(const ImageFunctionTable& table, const FunctionChains& chains,
                           const std::uint8_t* at, CodeRange& own, std::vector<CodeRange>& fragments)
{
    fragments.clear();
    if (at < table.image || static_cast<std::size_t>(at - table.image) >= table.imageSize ||
        !TableReadable(table))
        return false;
    const auto rva = static_cast<std::uint32_t>(at - table.image);
    const std::size_t index = LastEntryFrom(table, rva);
    if (index == table.count) return false;
    const Entry entry = EntryAt(table, index);
    if (rva >= entry.end || !IsValid(table, entry)) return false;
    own = RangeOf(table, entry);
    fragments.push_back(own);
    std::uint32_t start = entry.begin;
    if (!FunctionStart(table, entry, ReadableNow{}, start)) start = entry.begin; // taken as a function alone
    const std::size_t first = LastEntryFrom(table, start);
    if (first != table.count && EntryAt(table, first).begin == start && IsValid(table, EntryAt(table, first)))
        fragments.push_back(RangeOf(table, EntryAt(table, first)));
    const std::uint64_t key = std::uint64_t{start} << 32;
    for (auto it = std::lower_bound(chains.byFunction.begin(), chains.byFunction.end(), key);
         it != chains.byFunction.end() && (*it >> 32) == start; ++it)
    {
        const std::size_t chained = static_cast<std::uint32_t>(*it);
        if (chained < table.count && IsValid(table, EntryAt(table, chained)))
            fragments.push_back(RangeOf(table, EntryAt(table, chained)));
    }
    std::sort(fragments.begin(), fragments.end(),
              [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
    fragments.erase(std::unique(fragments.begin(), fragments.end(),
                                [](const CodeRange& a, const CodeRange& b) { return a.begin == b.begin; }),
                    fragments.end());
    return true;
}
