// Reads a callback's code, every path of it from its first byte, to tell whether it can change only what
// the light stub keeps.
#include "memory/hook/callback_check.hpp"

#include "memory/hook/decoder.hpp"
#include "memory/hook/function_table.hpp"

#include <cstring>

namespace
{
// Longer callbacks are not read: they get the whole state. Ours are a few dozen instructions.
constexpr std::size_t kMaxCallbackBytes = 2048;
constexpr std::size_t kMaxPieces = 16;
constexpr std::size_t kMaxBranches = 64;
constexpr std::size_t kNowhere = ~std::size_t{0};

// One stretch of the callback's code: a fragment of its function, or a leaf's readable bytes. `offset`
// numbers its bytes after those of the stretches before it.
struct Piece
{
    const std::uint8_t* begin;
    std::size_t size;
    std::size_t offset;
};

// The callback's code and what the walk over it has learnt.
struct CallbackCode
{
    Piece pieces[kMaxPieces];
    std::size_t pieceCount = 0;
    std::size_t size = 0;  // of all pieces together
    bool knownEnd = false; // the function table gave the pieces: decode every byte of each
    std::uint8_t starts[kMaxCallbackBytes / 8] = {}; // a bit for each byte where an instruction starts
    const std::uint8_t* targets[kMaxBranches];
    std::size_t targetCount = 0;
    const std::uint8_t* furthestTarget = nullptr; // a leaf's code goes on at least up to here
    const std::uint8_t* walkedTo = nullptr;       // a leaf's code as far as it was decoded
};

bool AddPiece(CallbackCode& code, const std::uint8_t* begin, std::size_t size)
{
    if (code.pieceCount == kMaxPieces || size > kMaxCallbackBytes - code.size) return false;
    code.pieces[code.pieceCount++] = {begin, size, code.size};
    code.size += size;
    return true;
}

// Where `at` lies among the pieces' bytes, or kNowhere.
std::size_t PositionOf(const CallbackCode& code, const std::uint8_t* at)
{
    for (std::size_t i = 0; i < code.pieceCount; ++i)
    {
        const Piece& piece = code.pieces[i];
        if (at >= piece.begin && at < piece.begin + piece.size)
            return piece.offset + static_cast<std::size_t>(at - piece.begin);
    }
    return kNowhere;
}

bool StartsInstruction(const CallbackCode& code, const std::uint8_t* at)
{
    const std::size_t position = PositionOf(code, at);
    return position != kNowhere && ((code.starts[position / 8] >> (position % 8)) & 1);
}

bool IsReturn(const DecodedInstruction& decoded)
{
    return decoded.opcodeMap == 0 && (decoded.opcode == 0xC3 || decoded.opcode == 0xC2); // ret, ret imm16
}

bool IsIndirectJump(const std::uint8_t* instruction, const DecodedInstruction& decoded)
{
    if (decoded.opcodeMap != 0 || decoded.opcode != 0xFF) return false;
    const std::uint8_t reg = (instruction[decoded.opcodeOffset + 1] >> 3) & 7;
    return reg == 4 || reg == 5; // FF /4 jmp r/m, FF /5 jmp far
}

// Whether the instruction writes the word on top of the stack: a push, or a store, exchange or pop to
// [rsp] itself. A ret right behind it goes to that word, not back to the stub: a jump to code not read.
bool WritesStackTop(const std::uint8_t* instruction, const DecodedInstruction& decoded)
{
    const std::uint8_t op = decoded.opcode;
    if (decoded.opcodeMap == 1) return op == 0xA0 || op == 0xA8; // push fs, push gs
    if (decoded.opcodeMap != 0) return false;
    if ((op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A || op == 0x9C) return true; // push, pushf
    const std::size_t modrmAt = decoded.opcodeOffset + 1u;
    if (modrmAt >= decoded.length) return false;
    const std::uint8_t modrm = instruction[modrmAt];
    if (op == 0xFF) return ((modrm >> 3) & 7) == 6; // push r/m
    // [rsp] is rm 100 with a SIB byte of base rsp and no index, without a displacement or with a zero one.
    const bool sibOnRsp =
        (modrm & 7) == 4 && modrmAt + 1 < decoded.length && instruction[modrmAt + 1] == 0x24;
    const bool noDisplacement = (modrm >> 6) == 0 || ((modrm >> 6) == 1 && modrmAt + 2 < decoded.length &&
                                                      instruction[modrmAt + 2] == 0);
    const bool stackTop = sibOnRsp && noDisplacement;
    return stackTop && (op == 0x89 || op == 0xC7 || op == 0x87 || op == 0x8F); // mov, mov imm, xchg, pop
}

std::int64_t BranchDisplacement(const std::uint8_t* instruction, const DecodedInstruction& decoded)
{
    const std::uint8_t* field = instruction + decoded.branchOffset;
    if (decoded.branchOffset + 1 == decoded.length) return static_cast<std::int8_t>(*field);
    std::int32_t rel32;
    std::memcpy(&rel32, field, 4);
    return rel32;
}

// Notes a relative branch's target; false when it leaves the pieces or there are too many.
bool NoteBranch(CallbackCode& code, const std::uint8_t* next, std::int64_t displacement)
{
    const auto* target = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(next) +
                                                               static_cast<std::uintptr_t>(displacement));
    if (PositionOf(code, target) == kNowhere || code.targetCount == kMaxBranches) return false;
    code.targets[code.targetCount++] = target;
    if (target > code.furthestTarget) code.furthestTarget = target;
    return true;
}

// Integer, legacy SSE or BMI code that calls nothing, jumps through neither a register nor memory, and
// does not branch in a form the decoder leaves undescribed (xbegin, 16-bit branches).
bool StaysInRecord(const std::uint8_t* instruction, const DecodedInstruction& decoded)
{
    return decoded.length != 0 && decoded.reach == StateReach::Legacy && decoded.call == CallKind::None &&
           !decoded.otherIpRelative && !IsIndirectJump(instruction, decoded);
}

enum class PieceEnd : std::uint8_t
{
    Stops,   // its last instruction is a return or a jump
    RunsOn,  // its last instruction goes on behind it
    Refused, // an instruction of it can reach beyond the record
};

// Decodes one piece's instructions in order, up to its end; for a leaf, up to a return or jump that no
// branch seen so far leads past.
PieceEnd WalkPiece(CallbackCode& code, const Piece& piece)
{
    const std::uint8_t* at = piece.begin;
    const std::uint8_t* end = piece.begin + piece.size;
    bool stops = false, stackTopWritten = false;
    while (at < end)
    {
        const DecodedInstruction decoded = DecodeInstruction(at, static_cast<std::size_t>(end - at));
        if (!StaysInRecord(at, decoded) || (IsReturn(decoded) && stackTopWritten)) return PieceEnd::Refused;
        const std::size_t position = piece.offset + static_cast<std::size_t>(at - piece.begin);
        code.starts[position / 8] |= static_cast<std::uint8_t>(1u << (position % 8));
        const std::uint8_t* next = at + decoded.length;
        if (next > code.walkedTo) code.walkedTo = next;
        if (decoded.branch != BranchKind::None && !NoteBranch(code, next, BranchDisplacement(at, decoded)))
            return PieceEnd::Refused;
        stops = IsReturn(decoded) || decoded.branch == BranchKind::JmpRel8 ||
                decoded.branch == BranchKind::JmpRel32;
        stackTopWritten = WritesStackTop(at, decoded);
        at = next;
        if (!code.knownEnd && stops && at > code.furthestTarget) return PieceEnd::Stops;
    }
    return stops ? PieceEnd::Stops : PieceEnd::RunsOn;
}

// Every piece in address order. Code may run on from one piece only into the piece that begins right
// behind it: past the last one, or into a gap between two, lie bytes that were not read.
bool WalkPieces(CallbackCode& code)
{
    for (std::size_t i = 0; i < code.pieceCount; ++i)
    {
        const Piece& piece = code.pieces[i];
        const PieceEnd end = WalkPiece(code, piece);
        if (end == PieceEnd::Refused) return false;
        const bool nextBehind =
            i + 1 < code.pieceCount && code.pieces[i + 1].begin == piece.begin + piece.size;
        if (end == PieceEnd::RunsOn && !(code.knownEnd && nextBehind)) return false;
    }
    return true;
}

// Every branch must land on an instruction the walk decoded: bytes reached otherwise were not checked.
bool BranchesLandOnInstructions(const CallbackCode& code)
{
    for (std::size_t i = 0; i < code.targetCount; ++i)
        if (!StartsInstruction(code, code.targets[i])) return false;
    return true;
}

// The function's fragments, each read whole; false when one cannot be read or they are too many or long.
bool AddFragments(CallbackCode& code, const FunctionExtent& function)
{
    code.knownEnd = true;
    if (function.fragments.empty())
        return IsReadable(function.begin, static_cast<std::size_t>(function.end - function.begin)) &&
               AddPiece(code, function.begin, static_cast<std::size_t>(function.end - function.begin));
    for (const CodeRange& fragment : function.fragments)
    {
        const auto size = static_cast<std::size_t>(fragment.end - fragment.begin);
        if (!IsReadable(fragment.begin, size) || !AddPiece(code, fragment.begin, size)) return false;
    }
    return true;
}
} // namespace

bool CodeStaysInRecord(const std::uint8_t* begin, const FunctionExtent& function, CodeRange* extent)
{
    CallbackCode code;
    CodeRange ignored;
    CodeRange& read = extent ? *extent : ignored;
    read = {begin, begin};
    if (function.Known())
    {
        read = {function.begin, function.end};
        if (begin < function.begin || begin >= function.end || !AddFragments(code, function)) return false;
    }
    else
        AddPiece(code, begin, static_cast<std::size_t>(FirstUnreadable(begin, kMaxCallbackBytes) - begin));
    const bool staysInRecord =
        WalkPieces(code) && BranchesLandOnInstructions(code) && StartsInstruction(code, begin);
    if (!function.Known() && code.walkedTo) read.end = code.walkedTo; // a leaf: as far as it was decoded
    return staysInRecord;
}

bool CallbackStaysInRecord(MidHookCallback callback, CodeRange* extent)
{
    const auto* begin = reinterpret_cast<const std::uint8_t*>(callback);
    return CodeStaysInRecord(begin, FindFunctionExtent(begin), extent);
}
