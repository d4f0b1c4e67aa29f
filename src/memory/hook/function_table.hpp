#pragma once
// An image's function table (the exception directory: RUNTIME_FUNCTION entries sorted by start address),
// read as a whole function at a time. A compiler may split one function into fragments, each with an entry
// of its own; the unwind data of a later fragment is marked as chained (UNW_FLAG_CHAININFO) and names the
// entry it continues, and following those names leads to the function's first entry. A branch at the end
// of one fragment often lands in the middle of the next, so a hook site must be checked against every
// fragment of its function, not only the entry that holds it.
//
// Every read is bounded by the image and by memory that is committed and readable: nothing here faults on
// a broken or partly unreadable image.
#include <cstddef>
#include <cstdint>
#include <vector>

struct CodeRange
{
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
};

// Where an image lies in this process and where its function table lies in it.
struct ImageFunctionTable
{
    const std::uint8_t* image = nullptr;
    std::size_t imageSize = 0;
    std::size_t tableOffset = 0; // of the first entry, from `image`
    std::size_t count = 0;       // entries; 0 when the image has none that can be read
    std::uint32_t timeStamp = 0; // the link time in its headers: tells two images at one address apart
};

// Every chained entry of a table, keyed by the start of its function's first entry: one pass over the
// table, made once per image.
struct FunctionChains
{
    std::vector<std::uint64_t> byFunction; // (first entry's start RVA << 32) | chained entry's index, sorted
};

// Whether [at, at + size) is committed memory that can be read (no guard page, no no-access page).
bool IsReadable(const void* at, std::size_t size);
// The first byte of [at, at + size) that cannot be read, or at + size.
const std::uint8_t* FirstUnreadable(const std::uint8_t* at, std::size_t size);

// The table that the headers of the image at `image` name (an image as the system loader lays it out);
// count 0 when they name none, or are not a PE32+ image's headers, or cannot be read.
ImageFunctionTable ImageFunctionTableAt(const std::uint8_t* image);

FunctionChains FindFunctionChains(const ImageFunctionTable& table);

// The table entry that holds `at`; empty when none does.
CodeRange EntryHolding(const ImageFunctionTable& table, const std::uint8_t* at);

// The last table entry that begins at or before `at`, whether or not it holds it; empty when none does.
CodeRange EntryAtOrBefore(const ImageFunctionTable& table, const std::uint8_t* at);

// Where the exception handler data of the function made of `fragments` sends a thread: the jump target
// (an __except block) and the handler (a filter or a __finally block) of each record of a scope table,
// the SCOPE_TABLE that __C_specific_handler reads after an entry's unwind codes. Data of other handlers
// is told apart by its shape: a scope table's count is small, and its records' ranges lie in the function
// and run forwards.
void FindScopeTargets(const ImageFunctionTable& table, const std::vector<CodeRange>& fragments,
                      std::vector<const std::uint8_t*>& targets);

// The entry that holds `at` in `own`, and every entry of its function (that one among them) in `fragments`,
// in address order. False when no entry holds `at`.
bool FindFunctionFragments(const ImageFunctionTable& table, const FunctionChains& chains,
                           const std::uint8_t* at, CodeRange& own, std::vector<CodeRange>& fragments);
