// The site check over a whole program built with MSVC that no one here wrote, mapped from its file as the
// checker maps a game executable: the 7-Zip console program that scripts/setup.sh fetches into the build
// folder (see tests/memory/hook/msvc_code_tests.cpp, which runs it). MSVC splits functions into fragments
// with a function-table entry each, and a branch at the end of one fragment often lands in the middle of
// the next: at no instruction boundary of any split function may the check accept a site into whose
// overwritten bytes a direct branch of another fragment of the same function lands.
#include "pe_files.hpp"
#include "pe_image.hpp"

#include "memory/hook/decoder.hpp"
#include "memory/hook/function_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace
{
struct Branch
{
    const std::uint8_t* from;
    const std::uint8_t* to;
};

// The direct branches (jumps, conditional jumps, calls) of a fragment, decoded from its start; bytes that
// do not decode are passed over.
std::vector<Branch> BranchesOf(const CodeRange& fragment)
{
    std::vector<Branch> branches;
    for (const std::uint8_t* at = fragment.begin; at < fragment.end;)
    {
        const DecodedInstruction insn = DecodeInstruction(at, static_cast<std::size_t>(fragment.end - at));
        if (insn.length == 0)
        {
            ++at;
            continue;
        }
        if (insn.branch != BranchKind::None)
        {
            std::int32_t rel = static_cast<std::int8_t>(at[insn.branchOffset]);
            if (insn.branch == BranchKind::JmpRel32 || insn.branch == BranchKind::JccRel32 ||
                insn.branch == BranchKind::CallRel32)
                std::memcpy(&rel, at + insn.branchOffset, 4);
            branches.push_back({at, at + insn.length + rel});
        }
        at += insn.length;
    }
    return branches;
}

const std::wstring kProgramFolder = TARVOSA_MSVC_PROGRAM_DIR;
} // namespace

TEST(CheckerMsvcCode, NoSiteIsAcceptedIntoWhichAnotherFragmentOfItsFunctionBranches)
{
    MappedImage image;
    std::string error;
    if (!MapPeFile(kProgramFolder + L"\\7za.exe", image, error))
    {
        const std::vector<std::uint8_t> note = ReadWholeFile(kProgramFolder + L"\\unavailable.txt");
        GTEST_SKIP()
            << "the 7-Zip console program was not fetched into the build folder by scripts/setup.sh ("
            << error << "): " << std::string(note.begin(), note.end());
    }
    const std::uint8_t* end = image.Base() + image.Size();
    const std::size_t entries = image.functionTableSize / 12;
    std::set<const std::uint8_t*> seen; // functions by their first fragment
    long split = 0, sites = 0, targeted = 0, accepted = 0;
    for (std::size_t i = 0; i < entries; ++i)
    {
        std::uint32_t begin = 0;
        std::memcpy(&begin, image.Base() + image.functionTableOffset + 12 * i, 4);
        const FunctionExtent function = FindImageFunctionExtent(image, image.Base() + begin);
        if (function.fragments.size() < 2 || !seen.insert(function.fragments.front().begin).second) continue;
        ++split;
        std::vector<std::vector<Branch>> branches;
        for (const CodeRange& fragment : function.fragments)
            branches.push_back(BranchesOf(fragment));
        for (std::size_t k = 0; k < function.fragments.size(); ++k)
        {
            const CodeRange& fragment = function.fragments[k];
            for (const std::uint8_t* site = fragment.begin; site < fragment.end;)
            {
                const DecodedInstruction insn =
                    DecodeInstruction(site, static_cast<std::size_t>(fragment.end - site));
                if (insn.length == 0) break;
                ++sites;
                RelocatedCode code;
                HookFailure failure;
                const std::size_t readable = std::min<std::size_t>(32, static_cast<std::size_t>(end - site));
                const bool ok =
                    CheckHookSite(site, readable, FindImageFunctionExtent(image, site), 5, code, failure);
                const std::size_t length = code.displacedLength ? code.displacedLength : 5;
                for (std::size_t other = 0; other < branches.size(); ++other)
                {
                    const auto into = std::find_if(
                        branches[other].begin(), branches[other].end(),
                        [&](const Branch& b) { return other != k && b.to > site && b.to < site + length; });
                    if (into == branches[other].end()) continue;
                    ++targeted;
                    accepted += ok;
                    EXPECT_FALSE(ok) << "site at RVA 0x" << std::hex << site - image.Base()
                                     << ": the branch at RVA 0x" << into->from - image.Base()
                                     << " lands inside";
                    break;
                }
                site += insn.length;
            }
        }
    }
    std::printf(
        "7za.exe: %zu entries, %ld functions in several fragments, %ld sites in them, %ld with a branch of "
        "another fragment inside the bytes a hook would displace, %ld of those accepted\n",
        entries, split, sites, targeted, accepted);
    EXPECT_GT(targeted, 0);
}
