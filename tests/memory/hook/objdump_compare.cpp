// Decodes the instructions objdump found in code files and reports where our decoder disagrees with it.
// Standard input, from objdump_compare.py, holds per file a line "pe|raw <record count> <path>" and then
// that many records: an instruction's address, objdump's length, the target of its relative branch or
// [rip + disp32] operand when objdump names one, and what objdump's text says about the state it reaches.
#include "memory/hook/decoder.hpp"

#include <cstdint>
#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
enum Kind : std::uint8_t
{
    kNone = 0,
    kBranch = 1,
    kRip = 2,
    kLengthOnly = 3,
};

// What objdump's mnemonic, operands and bytes say about the state an instruction reaches.
enum StateSaid : std::uint8_t
{
    kUnsaid = 0,
    kX87 = 1,        // x87 or MMX
    kGeneralVex = 2, // BMI1 or BMI2: VEX-encoded, general registers only
    kVector = 3,     // any other VEX, EVEX or XOP instruction
    kSystem = 4,     // system or privileged code
    kPlain = 5,      // none of these, registers only
};

#pragma pack(push, 1)
struct Record
{
    std::uint64_t address;
    std::uint64_t target;
    std::uint8_t length;
    std::uint8_t kind;
    std::uint8_t state;
};
#pragma pack(pop)
static_assert(sizeof(Record) == 19);

bool ReachAgrees(StateReach reach, std::uint8_t said)
{
    switch (said)
    {
    case kX87:
        return reach == StateReach::X87;
    case kGeneralVex:
        return reach == StateReach::Legacy;
    case kVector:
        return reach == StateReach::Vector;
    case kSystem:
        return reach == StateReach::System;
    case kPlain:
        return reach != StateReach::X87 && reach != StateReach::Vector;
    default:
        return true;
    }
}

struct Section
{
    std::uint64_t start = 0; // virtual address
    std::uint64_t size = 0;  // bytes present in the file
    std::size_t fileOffset = 0;
};

struct Image
{
    std::vector<std::uint8_t> file;
    std::vector<Section> sections;

    // The bytes at `address` up to the end of its section, or null.
    const std::uint8_t* At(std::uint64_t address, std::size_t& available) const
    {
        // With start 0x140001000, size 0x200 and fileOffset 0x400, address 0x140001010 gives file
        // byte 0x410 and 0x1F0 bytes available.
        for (const Section& s : sections)
            if (address >= s.start && address < s.start + s.size)
            {
                available = static_cast<std::size_t>(s.start + s.size - address);
                return file.data() + s.fileOffset + (address - s.start);
            }
        return nullptr;
    }
};

// Gives zero when the value would run past the end, so an empty file fails LoadImage's signature
// test. memcpy allows unaligned offsets.
template <typename T> T Read(const std::vector<std::uint8_t>& data, std::size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= data.size()) std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PE32+: the COFF header follows "PE\0\0" at e_lfanew, the optional header (ImageBase at 24) follows it,
// then the section table.
bool LoadImage(const std::string& path, Image& image)
{
    image.file = ReadFile(path);
    const auto pe = Read<std::uint32_t>(image.file, 0x3C);
    if (Read<std::uint32_t>(image.file, pe) != 0x00004550 ||
        Read<std::uint16_t>(image.file, pe + 24) != 0x20B)
        return false;
    const auto sectionCount = Read<std::uint16_t>(image.file, pe + 6);
    const auto optionalSize = Read<std::uint16_t>(image.file, pe + 20);
    const auto imageBase = Read<std::uint64_t>(image.file, pe + 24 + 24);
    // The optional header's length varies, so the table is found through it: pe = 128 and
    // optionalSize = 240 put the table at 128 + 24 + 240 = 392.
    const std::size_t table = pe + 24 + optionalSize;
    for (std::size_t i = 0; i < sectionCount; ++i)
    {
        const std::size_t h = table + i * 40;
        const auto virtualSize = Read<std::uint32_t>(image.file, h + 8);
        const auto rawSize = Read<std::uint32_t>(image.file, h + 16);
        const auto rawOffset = Read<std::uint32_t>(image.file, h + 20);
        Section s;
        s.start = imageBase + Read<std::uint32_t>(image.file, h + 12);
        // Raw data is padded to the file's alignment, and a larger virtual size stands for
        // zero-filled memory with no bytes in the file. Sizes 0x1234 virtual and 0x1400 raw give
        // 0x1234.
        s.size = std::min<std::uint64_t>(std::min(virtualSize, rawSize), image.file.size() - rawOffset);
        s.fileOffset = rawOffset;
        image.sections.push_back(s);
    }
    return true;
}

struct Totals
{
    std::uint64_t compared = 0;
    std::uint64_t branches = 0;
    std::uint64_t ripOperands = 0;
    std::uint64_t lengthErrors = 0;
    std::uint64_t factErrors = 0;
    std::uint64_t stateChecked = 0;
    std::uint64_t stateErrors = 0;
    int printed = 0;
};

void Report(Totals& totals, const std::string& file, const Record& r, const std::uint8_t* code,
            std::size_t available, const DecodedInstruction& d, const char* what)
{
    if (totals.printed++ >= 200) return;
    std::printf("%s at %llx in %s: objdump length %u, ours %u; objdump's state %u, our reach %u;", what,
                static_cast<unsigned long long>(r.address), file.c_str(), r.length, d.length, r.state,
                static_cast<unsigned>(d.reach));
    for (std::size_t i = 0; i < std::min<std::size_t>(available, 15); ++i)
        std::printf(" %02x", code[i]);
    std::printf("\n");
}

// Sign-extends a displacement of one byte, or of four for another size. For EB FE at address A,
// next is A + 2 and the field is -2, so the target is A.
std::int64_t Field(const std::uint8_t* code, std::size_t offset, std::size_t size)
{
    if (size == 1) return static_cast<std::int8_t>(code[offset]);
    std::int32_t value;
    std::memcpy(&value, code + offset, 4);
    return value;
}

// Bare machine code: one section at address 0.
void LoadRaw(const std::string& path, Image& image)
{
    image.file = ReadFile(path);
    image.sections.push_back({0, image.file.size(), 0});
}

void CompareFile(const std::string& codeFile, bool bare, const std::vector<Record>& records, Totals& totals)
{
    Image image;
    if (bare)
        LoadRaw(codeFile, image);
    else if (!LoadImage(codeFile, image))
    {
        std::printf("cannot read PE file %s\n", codeFile.c_str());
        ++totals.lengthErrors;
        return;
    }
    for (const Record& r : records)
    {
        std::size_t available = 0;
        const std::uint8_t* code = image.At(r.address, available);
        if (code == nullptr)
        {
            Report(totals, codeFile, r, code, 0, {}, "address outside the sections");
            ++totals.lengthErrors;
            continue;
        }
        const DecodedInstruction d = DecodeInstruction(code, available);
        ++totals.compared;
        if (d.length != r.length)
        {
            Report(totals, codeFile, r, code, available, d, "length");
            ++totals.lengthErrors;
            continue;
        }
        totals.stateChecked += r.state != kUnsaid;
        if (!ReachAgrees(d.reach, r.state))
        {
            Report(totals, codeFile, r, code, available, d, "state reached");
            ++totals.stateErrors;
        }
        const std::uint64_t next = r.address + d.length;
        const bool branch = d.branch != BranchKind::None;
        const std::size_t size = d.branch == BranchKind::JmpRel8 || d.branch == BranchKind::JccRel8 ||
                                         d.branch == BranchKind::LoopRel8
                                     ? 1
                                     : 4;
        // A 66-prefixed branch or an [eip + disp32] operand: objdump names a target, we only flag it.
        if ((d.otherIpRelative && r.kind != kNone) || r.kind == kLengthOnly) continue;
        const bool branchOk =
            r.kind == kBranch ? branch && next + Field(code, d.branchOffset, size) == r.target : !branch;
        const bool ripOk = r.kind == kRip
                               ? d.ripRelative && next + Field(code, d.ripDispOffset, 4) == r.target
                               : !d.ripRelative;
        totals.branches += r.kind == kBranch;
        totals.ripOperands += r.kind == kRip;
        if (!branchOk || !ripOk)
        {
            Report(totals, codeFile, r, code, available, d, !branchOk ? "branch" : "rip operand");
            ++totals.factErrors;
        }
    }
}
} // namespace

int main()
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    Totals totals;
    std::size_t files = 0;
    char header[4096];
    while (std::fgets(header, sizeof(header), stdin))
    {
        char kind[8] = {};
        unsigned long long count = 0;
        int pathStart = 0;
        if (std::sscanf(header, "%7s %llu %n", kind, &count, &pathStart) < 2) break;
        std::string path = header + pathStart;
        path.erase(path.find_last_not_of("\r\n") + 1);
        std::vector<Record> records(count);
        if (std::fread(records.data(), sizeof(Record), count, stdin) != count)
        {
            std::printf("records of %s cut short\n", path.c_str());
            return 1;
        }
        CompareFile(path, std::strcmp(kind, "raw") == 0, records, totals);
        ++files;
    }
    std::printf(
        "decoder vs objdump: compared %llu instructions in %zu files (%llu relative branches, %llu "
        "rip-relative operands, %llu with the state they reach): %llu length, %llu branch/rip and %llu "
        "state disagreements\n",
        static_cast<unsigned long long>(totals.compared), files,
        static_cast<unsigned long long>(totals.branches), static_cast<unsigned long long>(totals.ripOperands),
        static_cast<unsigned long long>(totals.stateChecked),
        static_cast<unsigned long long>(totals.lengthErrors),
        static_cast<unsigned long long>(totals.factErrors),
        static_cast<unsigned long long>(totals.stateErrors));
    return totals.lengthErrors + totals.factErrors + totals.stateErrors == 0 && files > 0 ? 0 : 1;
}
