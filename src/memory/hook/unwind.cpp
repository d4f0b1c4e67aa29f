// Writes and registers the unwind records of a slot's stub and trampoline, so that an unwind through them
// arrives at the game's function at the hook site.
#include "memory/hook/unwind.hpp"

#include "memory/hook/near_alloc.hpp"
#include "memory/hook/stub.hpp"

#include <windows.h>

#include <cstring>

// The x64 unwinder finds a function's UNWIND_INFO through a table of RUNTIME_FUNCTION entries. Each slot
// registers its own small table (RVAs relative to the slot) with RtlAddFunctionTable: an entry for the stub
// and, when the hooked function has unwind data, entries for the trampoline's copies of its instructions.
// The table and its UNWIND_INFO records live in the slot's last kSlotUnwindSize bytes:
//   [0] registered flag, [4] entry count, [8] entries, then the UNWIND_INFO records (4-aligned).
//
// UNWIND_INFO: byte 0 version (bits 0-2) and flags (bits 3-7), byte 1 SizeOfProlog, byte 2 CountOfCodes,
// byte 3 FrameRegister (bits 0-3) and FrameOffset (bits 4-7, in 16 bytes); then the codes, two bytes each
// (CodeOffset, then UnwindOp in bits 0-3 and OpInfo in bits 4-7), padded to an even count; then, with
// UNW_FLAG_CHAININFO, the RUNTIME_FUNCTION whose unwind data continues the description.

namespace
{
constexpr std::uint8_t kUnwindVersion = 1;
constexpr std::uint8_t kFlagExceptionHandler = 1;
constexpr std::uint8_t kFlagTerminationHandler = 2;
constexpr std::uint8_t kFlagChainInfo = 4;

enum UnwindOp : std::uint8_t
{
    PushNonvol = 0,
    AllocLarge = 1,
    AllocSmall = 2,
    SetFpreg = 3,
    SaveNonvol = 4,
    SaveNonvolFar = 5,
    SaveXmm128 = 8,
    SaveXmm128Far = 9,
    PushMachframe = 10,
};

constexpr std::size_t kAreaOffset = kHookSlotSize - kSlotUnwindSize;
constexpr std::size_t kTableOffset = 8;
// The stub, then runs of the trampoline: neighbouring instructions with the same copy share an entry, and
// the copies only change inside a prologue.
constexpr std::size_t kMaxEntries = 8;
constexpr std::size_t kMaxChainDepth = 8; // a chain longer than this is not copied
constexpr int kMaxShared = 4;             // different copies of the game's records kept in one slot

struct UnwindArea
{
    std::uint32_t registered;
    std::uint32_t count;
    RUNTIME_FUNCTION entries[kMaxEntries];
};

UnwindArea& AreaOf(std::uint8_t* slot)
{
    return *reinterpret_cast<UnwindArea*>(slot + kAreaOffset);
}

// Slots taken by the code at `codes[i]` (the largest ones carry a 32-bit operand).
std::size_t CodeSlots(const std::uint8_t* code)
{
    const std::uint8_t op = code[1] & 0x0F;
    const std::uint8_t info = code[1] >> 4;
    switch (op)
    {
    case AllocLarge:
        return info ? 3 : 2;
    case SaveNonvol:
    case SaveXmm128:
    case 6: // version 2 epilogue descriptor, or the old SAVE_XMM
        return 2;
    case SaveNonvolFar:
    case SaveXmm128Far:
    case 7:
        return 3;
    default:
        return 1;
    }
}

// Records written into a buffer that becomes the slot's record area; offsets relative to its start.
class RecordWriter
{
  public:
    RecordWriter(std::uint8_t* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    // Room for `bytes` more, 4-aligned; null when the area is full.
    std::uint8_t* Take(std::size_t bytes, std::size_t& offset)
    {
        offset = (size_ + 3) & ~std::size_t{3};
        if (offset + bytes > capacity_) return nullptr;
        size_ = offset + bytes;
        std::memset(buffer_ + offset, 0, bytes);
        return buffer_ + offset;
    }
    std::size_t Size() const { return size_; }
    std::uint8_t* At(std::size_t offset) { return buffer_ + offset; }

  private:
    std::uint8_t* buffer_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// A record's codes as they are laid out, two bytes a slot, before they go into the area.
struct CodeList
{
    static constexpr std::size_t kMaxSlots = 64;
    std::uint8_t bytes[2 * kMaxSlots] = {};
    std::size_t slots = 0;
};

// One code with CodeOffset 0 (it holds at every instruction of its range: SizeOfProlog is 0 too).
void PutCode(CodeList& list, std::uint8_t op, std::uint8_t info)
{
    list.bytes[2 * list.slots] = 0;
    list.bytes[2 * list.slots + 1] = static_cast<std::uint8_t>(op | (info << 4));
    ++list.slots;
}

// The same with an operand: in the next slot, or `whole` in the next two.
void PutCode(CodeList& list, std::uint8_t op, std::uint8_t info, std::uint32_t operand, bool whole)
{
    PutCode(list, op, info);
    std::memcpy(list.bytes + 2 * list.slots, &operand, whole ? 4 : 2);
    list.slots += whole ? 2 : 1;
}

// A save of a register at `offset` bytes above the frame base: the offset divided by `scale` in one slot
// when it fits, whole in two with the far form otherwise.
void PutSave(CodeList& list, std::uint8_t nearOp, std::uint8_t farOp, std::uint8_t reg, std::uint32_t offset,
             std::uint32_t scale)
{
    const bool whole = offset / scale > 0xFFFF;
    PutCode(list, whole ? farOp : nearOp, reg, whole ? offset : offset / scale, whole);
}

// rsp += `bytes` (a multiple of 8).
void PutAlloc(CodeList& list, std::uint32_t bytes)
{
    if (!bytes) return;
    if (bytes <= 128) return PutCode(list, AllocSmall, static_cast<std::uint8_t>(bytes / 8 - 1));
    const bool whole = bytes / 8 > 0xFFFF;
    PutCode(list, AllocLarge, whole ? 1 : 0, whole ? bytes : bytes / 8, whole);
}

// The stub's record, from where its frame lies (see StubFrame). The unwinder applies the codes one after
// another, in array order, to the context as it stands, with rsp at the callback's return point as the
// frame base (no frame register): the saves load the game's nonvolatile registers from the HookContext
// (the callback's changes included) while rsp still is that base, then rsp moves up to the machine frame,
// and the machine frame sets rip = site and rsp = the game's rsp at the hook point without popping a return
// address. SizeOfProlog 0 applies every code at every instruction of the stub; that describes the frame
// while the callback runs, which is when anything walks this stack: a thread stopped elsewhere in the stub
// does not unwind correctly.
bool WriteStubRecord(RecordWriter& writer, const StubFrame& frame, std::size_t& offset)
{
    struct Saved
    {
        std::uint8_t reg;
        std::size_t field;
    };
    const Saved nonvolatile[] = {
        {3, offsetof(HookContext, rbx)},  {5, offsetof(HookContext, rbp)},  {6, offsetof(HookContext, rsi)},
        {7, offsetof(HookContext, rdi)},  {12, offsetof(HookContext, r12)}, {13, offsetof(HookContext, r13)},
        {14, offsetof(HookContext, r14)}, {15, offsetof(HookContext, r15)},
    };
    if (frame.context % 16 || frame.machineFrame % 8) return false; // movaps slots, whole words
    CodeList list;
    for (const Saved& saved : nonvolatile)
        PutSave(list, SaveNonvol, SaveNonvolFar, saved.reg,
                frame.context + static_cast<std::uint32_t>(saved.field), 8);
    for (std::uint8_t xmm = 6; xmm < 16; ++xmm)
        PutSave(list, SaveXmm128, SaveXmm128Far, xmm,
                frame.context + static_cast<std::uint32_t>(offsetof(HookContext, xmm0) + 16 * xmm), 16);
    PutAlloc(list, frame.machineFrame);
    PutCode(list, PushMachframe, 0); // last: it ends the unwind of this frame
    std::uint8_t* info = writer.Take(4 + 2 * ((list.slots + 1) & ~std::size_t{1}), offset);
    if (!info) return false;
    info[0] = kUnwindVersion;
    info[1] = 0;                                     // SizeOfProlog
    info[2] = static_cast<std::uint8_t>(list.slots); // CountOfCodes
    info[3] = 0;                                     // no frame register
    std::memcpy(info + 4, list.bytes, 2 * list.slots);
    return true;
}

// The game's record for a function entry, following entries that only point at another entry.
const std::uint8_t* GameRecord(std::uint64_t imageBase, const RUNTIME_FUNCTION*& function)
{
    while (function->UnwindData & 1)
        function = reinterpret_cast<const RUNTIME_FUNCTION*>(imageBase + (function->UnwindData & ~1u));
    return reinterpret_cast<const std::uint8_t*>(imageBase + function->UnwindData);
}

// How many code slots of `record` hold at game address `pc`: all of them past the prologue, inside it
// only those of the instructions already run (CodeOffset is the end of the instruction a code describes).
std::size_t SlotsThatHold(const std::uint8_t* record, std::uint64_t functionBegin, std::uint64_t pc)
{
    const std::size_t count = record[2];
    if (pc < functionBegin || pc >= functionBegin + record[1]) return count;
    const std::uint64_t offset = pc - functionBegin;
    std::size_t slot = 0;
    while (slot < count && record[4 + 2 * slot] > offset)
        slot += CodeSlots(record + 4 + 2 * slot);
    return slot < count ? count - slot : 0;
}

// A level's choice: which game record, and how many of its last code slots hold.
struct LevelChoice
{
    const std::uint8_t* record = nullptr;
    std::size_t keep = 0;
};

struct GameCopy
{
    LevelChoice levels[kMaxChainDepth];
    std::size_t depth = 0;
    std::size_t offset = 0; // where the copy starts in the record area
};

// The game's chain of records as a thread at game address `pc` of that function uses it.
bool ChooseLevels(std::uint64_t imageBase, const RUNTIME_FUNCTION* function, std::uint64_t pc, GameCopy& copy)
{
    copy.depth = 0;
    for (;;)
    {
        if (copy.depth == kMaxChainDepth) return false;
        const std::uint8_t* record = GameRecord(imageBase, function);
        if ((record[0] & 7) != 1 && (record[0] & 7) != 2) return false;
        LevelChoice& level = copy.levels[copy.depth++];
        level.record = record;
        level.keep = SlotsThatHold(record, imageBase + function->BeginAddress, pc);
        if (!((record[0] >> 3) & kFlagChainInfo)) return true;
        function = reinterpret_cast<const RUNTIME_FUNCTION*>(record + 4 + 2 * ((record[2] + 1) & ~1u));
    }
}

bool SameLevels(const GameCopy& a, const GameCopy& b)
{
    if (a.depth != b.depth) return false;
    for (std::size_t i = 0; i < a.depth; ++i)
        if (a.levels[i].record != b.levels[i].record || a.levels[i].keep != b.levels[i].keep) return false;
    return true;
}

bool HasSetFpreg(const std::uint8_t* codes, std::size_t slots)
{
    for (std::size_t slot = 0; slot < slots; slot += CodeSlots(codes + 2 * slot))
        if ((codes[2 * slot + 1] & 0x0F) == SetFpreg) return true;
    return false;
}

// Every code's CodeOffset set to 0 but a version 2 epilogue descriptor's (op 6), whose first byte is
// not one.
void ZeroCodeOffsets(std::uint8_t* codes, std::size_t slots)
{
    for (std::size_t slot = 0; slot < slots; slot += CodeSlots(codes + 2 * slot))
        if ((codes[2 * slot + 1] & 0x0F) != 6) codes[2 * slot] = 0;
}

// Copies the chosen records into the area, last level first so that each level can name the next. The
// copies have no handler (its scope tables are about the game's addresses) and SizeOfProlog 0, since the
// codes that do not hold yet are left out; each kept code's CodeOffset becomes 0 as well, because at the
// first byte of a range the unwinder counts as inside a prologue of size 0 and skips every code whose
// CodeOffset lies further. Inside the prologue before the frame register is set, the frame base is rsp:
// the copy then names no frame register. `areaRva` is where the area starts, from the slot.
bool WriteGameCopy(RecordWriter& writer, GameCopy& copy, std::uint32_t areaRva)
{
    std::size_t next = 0;
    for (std::size_t i = copy.depth; i-- > 0;)
    {
        const LevelChoice& level = copy.levels[i];
        const std::size_t total = level.record[2];
        const std::uint8_t* kept = level.record + 4 + 2 * (total - level.keep);
        const bool chained = i + 1 < copy.depth;
        const std::size_t codeBytes = 2 * ((level.keep + 1) & ~std::size_t{1});
        std::size_t offset = 0;
        std::uint8_t* info = writer.Take(4 + codeBytes + (chained ? sizeof(RUNTIME_FUNCTION) : 0), offset);
        if (!info) return false;
        const std::uint8_t flags = static_cast<std::uint8_t>(
            ((level.record[0] >> 3) & kFlagChainInfo) & ~(kFlagExceptionHandler | kFlagTerminationHandler));
        info[0] = static_cast<std::uint8_t>((level.record[0] & 7) | ((chained ? flags : 0) << 3));
        info[1] = 0;
        info[2] = static_cast<std::uint8_t>(level.keep);
        const bool frameSet = chained || level.keep == total || HasSetFpreg(kept, level.keep);
        info[3] = frameSet ? level.record[3] : 0;
        std::memcpy(info + 4, kept, 2 * level.keep);
        ZeroCodeOffsets(info + 4, level.keep);
        if (chained)
        {
            RUNTIME_FUNCTION parent{};
            parent.UnwindData = areaRva + static_cast<std::uint32_t>(next);
            std::memcpy(info + 4 + codeBytes, &parent, sizeof(parent));
        }
        next = offset;
    }
    copy.offset = next;
    return true;
}

// One run of the trampoline, its game address, and the copy of the game's records that holds there.
struct Piece
{
    std::uint32_t begin, end;
    int copy;
};

class SlotTable
{
  public:
    SlotTable(std::uint8_t* slot, std::uint8_t* records, std::size_t capacity, std::uint32_t recordsRva)
        : slot_(slot), writer_(records, capacity), recordsRva_(recordsRva)
    {
    }

    bool AddStub(std::size_t stubSize, const StubFrame& frame)
    {
        std::size_t offset = 0;
        if (!WriteStubRecord(writer_, frame, offset)) return false;
        Add(0, static_cast<std::uint32_t>(stubSize), offset);
        return true;
    }

    // The trampoline's runs, each as the game's function at the matching game address would unwind: each
    // displaced instruction's copy, then what follows them (the return point of a final call, where an
    // exception in its callee unwinds through, and the jump back) as the game's code right after them.
    void AddTrampoline(std::uintptr_t trampoline, std::uintptr_t site, const RelocatedCode& code)
    {
        DWORD64 imageBase = 0;
        const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(site, &imageBase, nullptr);
        if (!function || !code.count) return; // a leaf: the unwinder already treats unknown code as one
        const std::uint32_t base =
            static_cast<std::uint32_t>(trampoline - reinterpret_cast<std::uintptr_t>(slot_));
        for (std::size_t k = 0; k <= code.count; ++k)
        {
            const bool after = k == code.count;
            const std::size_t begin = after ? code.returnPoint : code.relocatedOffset[k];
            const std::size_t end =
                after ? code.size : (k + 1 == code.count ? code.returnPoint : code.relocatedOffset[k + 1]);
            const std::uint64_t pc = site + (after ? code.displacedLength : code.originalOffset[k]);
            const int copy = CopyFor(imageBase, function, pc);
            if (copy < 0) continue; // left as a leaf
            AddGamePiece(base + static_cast<std::uint32_t>(begin), base + static_cast<std::uint32_t>(end),
                         copy);
        }
    }

    std::size_t Count() const { return count_; }
    const RUNTIME_FUNCTION* Entries() const { return entries_; }
    std::size_t RecordBytes() { return writer_.Size(); }

  private:
    void Add(std::uint32_t begin, std::uint32_t end, std::size_t recordOffset)
    {
        RUNTIME_FUNCTION& entry = entries_[count_++];
        entry.BeginAddress = begin;
        entry.EndAddress = end;
        entry.UnwindData = recordsRva_ + static_cast<std::uint32_t>(recordOffset);
    }

    // Neighbouring runs with the same copy share one entry.
    void AddGamePiece(std::uint32_t begin, std::uint32_t end, int copy)
    {
        const std::uint32_t record = recordsRva_ + static_cast<std::uint32_t>(copies_[copy].offset);
        if (count_ && entries_[count_ - 1].EndAddress == begin && entries_[count_ - 1].UnwindData == record)
        {
            entries_[count_ - 1].EndAddress = end;
            return;
        }
        if (count_ < kMaxEntries) Add(begin, end, copies_[copy].offset);
    }

    int CopyFor(std::uint64_t imageBase, const RUNTIME_FUNCTION* function, std::uint64_t pc)
    {
        GameCopy wanted;
        if (!ChooseLevels(imageBase, function, pc, wanted)) return -1;
        for (int i = 0; i < copyCount_; ++i)
            if (SameLevels(copies_[i], wanted)) return i;
        if (copyCount_ == kMaxShared || !WriteGameCopy(writer_, wanted, recordsRva_)) return -1;
        copies_[copyCount_] = wanted;
        return copyCount_++;
    }

    std::uint8_t* slot_;
    RecordWriter writer_;
    std::uint32_t recordsRva_;
    RUNTIME_FUNCTION entries_[kMaxEntries] = {};
    std::size_t count_ = 0;
    GameCopy copies_[kMaxShared];
    int copyCount_ = 0;
};
} // namespace

bool RegisterSlotUnwindData(std::uint8_t* slot, std::size_t stubSize, std::uintptr_t trampoline,
                            std::uintptr_t site, const RelocatedCode& code)
{
    return RegisterSlotUnwindData(slot, stubSize, HookStubFrame(HookExtendedState()), trampoline, site, code);
}

bool RegisterSlotUnwindData(std::uint8_t* slot, std::size_t stubSize, const StubFrame& frame,
                            std::uintptr_t trampoline, std::uintptr_t site, const RelocatedCode& code)
{
    UnwindArea& area = AreaOf(slot);
    if (area.registered) UnregisterSlotUnwindData(slot);
    // The records go after the largest table; entries are filled in as the records are laid out.
    constexpr std::size_t kRecordsOffset = kTableOffset + sizeof(RUNTIME_FUNCTION) * kMaxEntries;
    static_assert(offsetof(UnwindArea, entries) == kTableOffset && kRecordsOffset < kSlotUnwindSize);
    SlotTable table(slot, slot + kAreaOffset + kRecordsOffset, kSlotUnwindSize - kRecordsOffset,
                    static_cast<std::uint32_t>(kAreaOffset + kRecordsOffset));
    if (!table.AddStub(stubSize, frame)) return false;
    table.AddTrampoline(trampoline, site, code);
    area.count = static_cast<std::uint32_t>(table.Count());
    std::memcpy(area.entries, table.Entries(), sizeof(RUNTIME_FUNCTION) * table.Count());
    FlushInstructionCache(GetCurrentProcess(), slot + kAreaOffset, kSlotUnwindSize);
    if (!RtlAddFunctionTable(area.entries, area.count, reinterpret_cast<DWORD64>(slot))) return false;
    area.registered = 1;
    return true;
}

void UnregisterSlotUnwindData(std::uint8_t* slot)
{
    UnwindArea& area = AreaOf(slot);
    if (!area.registered) return;
    RtlDeleteFunctionTable(area.entries);
    area.registered = 0;
}
