#pragma once
// The direct branches of an image into a few small ranges (the bytes of the sites about to be hooked):
// one read of the image's executable sections, shared by a few threads as the pattern pass is. A branch
// of another function into the bytes a hook overwrites sends a thread into the middle of its jump; the
// hook kit refuses such a site once it has been told of the branch (SetImageBranches).
#include "memory/hook/site_check.hpp"
#include "memory/multi_scan.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Every rel32 jmp, jcc and call (E9, 0F 80-8F, E8), and every lea r64, [rip + disp32], in the executable
// sections of the image at `image` whose target lies in one of `targets`, in no set order. Every position is
// taken as an instruction's start: a hit inside another instruction's bytes or in data among the code is a
// candidate all the same, which costs a refusal, never a crash. Nothing outside the image's readable pages is
// read. `threads` > 1 lets that many threads share the read, the calling one among them (EndScanHelpers waits
// for the rest). `path`: 32 positions at a time with AVX2 (Filter), 16 with SSE2 (Sse2), or the first where
// the processor has AVX2 (Best).
std::vector<ImageBranch> FindBranchesInto(const std::uint8_t* image, std::span<const CodeRange> targets,
                                          unsigned threads = 1, ScanPath path = ScanPath::Best);

// The sections of the image that hold code, by its headers (the image as the system loader lays it out,
// or as the check tool maps it, whatever the pages' protection).
std::vector<CodeRange> ExecutableSections(const std::uint8_t* image);
