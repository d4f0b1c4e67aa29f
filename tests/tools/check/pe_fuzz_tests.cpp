// Deterministic mutations of real PE files (the stand-in game and Wine's DLLs) fed to the checker's PE
// reader: each must give an image or a one-line reason, and an image it gives must hold up when the
// checker looks up functions and runs the plugin's steps in it.
#include "pe_files.hpp"
#include "fixes/steps.hpp"
#include "pe_image.hpp"
#include "step_check.hpp"

#include <windows.h>

#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace
{
constexpr std::size_t kMutationsPerFile = 8000;
constexpr std::size_t kStepsEvery = 16;                           // accepted images that also run every step
constexpr std::size_t kLargestStepsImage = std::size_t{64} << 20; // beyond this, steps take too long here

// However large an image says it is, only pages that receive bytes may cost memory.
constexpr std::size_t kMaxWorkingSet = std::size_t{512} << 20;

// The peak covers the whole process and never falls, so tests that ran earlier in it count too.
std::size_t PeakWorkingSet()
{
    PROCESS_MEMORY_COUNTERS counters{};
    K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return counters.PeakWorkingSetSize;
}

// Values on both sides of the places where widths and signs change: 0x7FFFFFFF and 0x80000000, for
// example, are the two sides of the signed 32-bit limit.
constexpr std::uint64_t kExtremes[] = {0,          1,          2,          0x7F,       0x80,
                                       0xFF,       0x100,      0x1000,     0xFFFF,     0x10000,
                                       0x7FFFFFFF, 0x80000000, 0xFFFFF000, 0xFFFFFFFE, 0xFFFFFFFF};

// A file under mutation: every change is logged so that the original comes back before the next one.
class Mutator
{
  public:
    // The same seed and file give the same mutations. The field offsets are taken here, from the
    // unchanged file, so they still hold after a mutation has overwritten the header fields they
    // were derived from.
    explicit Mutator(std::vector<std::uint8_t>& file, std::uint64_t seed)
        : file_(file), random_(seed), pe_(file)
    {
    }

    // Gives 0 to bound - 1, and 0 for a bound of 0, where the remainder would divide by zero.
    std::size_t Below(std::size_t bound) { return bound ? static_cast<std::size_t>(random_() % bound) : 0; }

    // Applies one to three mutations; gives the length of the file to feed.
    std::size_t Mutate()
    {
        // A truncation changes this number only. The vector keeps its size, so Undo has no bytes
        // to bring back.
        std::size_t length = file_.size();
        for (std::size_t n = 1 + Below(3); n > 0; --n)
            switch (Below(6))
            {
            case 0:
                // Stays in the first 0x1000 bytes, where the headers are; flips over the whole
                // file seldom hit them.
                FlipBits(std::min<std::size_t>(file_.size(), 0x1000), 1 + Below(4));
                break;
            case 1:
                FlipBits(file_.size(), 1 + Below(8));
                break;
            case 2:
                SetField();
                break;
            case 3:
                // Half of the cuts fall in the first 0x1000 bytes and so mostly inside the
                // headers. The minimum keeps the shortest of several cuts.
                length = std::min(length, Below(2) ? Below(file_.size()) : Below(0x1000));
                break;
            case 4:
                EditSectionTable();
                break;
            default:
                SetSectionField();
                break;
            }
        return length;
    }

    // Goes backwards because a byte may have been written twice. If 0x10 became 0x20 and then
    // 0x30, the log holds 0x10, 0x20; undone from the end, the byte finishes at 0x10, while
    // forwards it would finish at 0x20.
    void Undo()
    {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
            file_[it->first] = it->second;
        undo_.clear();
    }

  private:
    // Every change to the file goes through here, or Undo would miss it. The value is stored low
    // byte first, and bytes past the end of the file are dropped.
    void Write(std::size_t at, std::uint64_t value, std::size_t width)
    {
        for (std::size_t k = 0; k < width && at + k < file_.size(); ++k)
        {
            // The old byte must be logged before the store below replaces it.
            undo_.emplace_back(at + k, file_[at + k]);
            file_[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
        }
    }

    // A quarter of the values are fully random, an eighth lie within one of the file's size, and
    // the remaining five eighths come from the table.
    std::uint64_t Extreme()
    {
        if (Below(4) == 0) return random_();
        if (Below(6) == 0) return file_.size() + Below(3) - 1;
        return kExtremes[Below(std::size(kExtremes))];
    }

    void FlipBits(std::size_t within, std::size_t count)
    {
        for (; count > 0; --count)
        {
            const std::size_t at = Below(within);
            Write(at, file_[at] ^ (1u << Below(8)), 1);
        }
    }

    // Pairs of offset and width for the header fields that steer the reader; Write cuts the value
    // to the width.
    void SetField()
    {
        const std::pair<std::size_t, std::size_t> fields[] = {
            {0x3C, 4},
            {pe_.Machine(), 2},
            {pe_.SectionCount(), 2},
            {pe_.OptionalSize(), 2},
            {pe_.Magic(), 2},
            {pe_.SectionAlignment(), 4},
            {pe_.FileAlignment(), 4},
            {pe_.SizeOfImage(), 4},
            {pe_.SizeOfHeaders(), 4},
            {pe_.optional + 108, 4}, // number of data directories
            {pe_.ExceptionDirectory(), 4},
            {pe_.ExceptionDirectory() + 4, 4},
        };
        const auto& [at, width] = fields[Below(std::size(fields))];
        Write(at, Extreme(), width);
    }

    void SetSectionField()
    {
        const std::size_t i = Below(pe_.sectionCount + 1); // one past the table too
        // Virtual size, virtual address, raw size and raw pointer within a 40-byte section header.
        const std::size_t offsets[] = {8, 12, 16, 20};
        Write(pe_.Section(i) + offsets[Below(4)], Extreme(), 4);
    }

    void EditSectionTable()
    {
        const std::size_t a = Below(pe_.sectionCount), b = Below(pe_.sectionCount);
        // Both headers are copied first, since the writes below would otherwise read bytes they
        // had already replaced. If a and b are the same section, swapping or copying changes
        // nothing.
        std::uint8_t first[40], second[40];
        std::memcpy(first, file_.data() + pe_.Section(a), 40);
        std::memcpy(second, file_.data() + pe_.Section(b), 40);
        switch (Below(3))
        {
        case 0: // swapped
            for (std::size_t k = 0; k < 40; ++k)
            {
                Write(pe_.Section(a) + k, second[k], 1);
                Write(pe_.Section(b) + k, first[k], 1);
            }
            break;
        case 1: // one copied over another
            for (std::size_t k = 0; k < 40; ++k)
                Write(pe_.Section(b) + k, first[k], 1);
            break;
        default: // more or fewer sections than the table holds
            // Changes the count by -2 to +2. The arithmetic is unsigned and only two bytes are
            // stored, so one section less two becomes 0xFFFF sections.
            Write(pe_.SectionCount(), pe_.sectionCount + Below(5) - 2, 2);
            break;
        }
    }

    // A reference to the caller's bytes: the vector must outlive the Mutator and keep its size,
    // since the logged offsets index into it.
    std::vector<std::uint8_t>& file_;
    std::mt19937_64 random_;
    PeFields pe_;
    std::vector<std::pair<std::size_t, std::uint8_t>> undo_;
};

struct FuzzCounts
{
    std::size_t inputs = 0, mapped = 0, refused = 0, stepRuns = 0, largestImage = 0;
};

// A failed ASSERT leaves only this function; the caller looks at HasFatalFailure to stop the whole
// test. The addresses to look up come from the mutator's generator, so these calls also shape the
// mutations that follow.
void CheckAcceptedImage(const MappedImage& image, Mutator& mutator, FuzzCounts& counts)
{
    ASSERT_LE(image.Size(), kMaxImageSize);
    counts.largestImage = std::max(counts.largestImage, image.Size());
    for (int k = 0; k < 4; ++k)
    {
        const FunctionExtent f = FindImageFunctionExtent(image, image.Base() + mutator.Below(image.Size()));
        // No known function is a fine answer for a random address. A known one must lie inside the
        // image, and its end may equal the image's end because it is exclusive.
        ASSERT_TRUE(!f.Known() || (f.begin >= image.Base() && f.end <= image.Base() + image.Size()));
    }
    // The caller has already counted this image, so the 16th, 32nd and so on take their turn; one
    // that is too large skips it without a replacement.
    if (counts.mapped % kStepsEvery == 0 && image.Size() <= kLargestStepsImage)
    {
        const std::vector<PatternResult> results = CheckSteps(image, AllFixSteps());
        ASSERT_FALSE(results.empty());
        ++counts.stepRuns;
    }
}

TEST(PeReaderFuzz, EveryMutationGivesAnImageOrAReason)
{
    FuzzCounts counts;
    std::uint64_t seed = 1;
    for (const std::wstring& path : RealPeFiles())
    {
        std::vector<std::uint8_t> file = ReadWholeFile(path);
        if (file.empty() && path != GameExePath()) continue; // a DLL this Wine does not install
        ASSERT_FALSE(file.empty()) << "the stand-in game must be there";
        {
            MappedImage original;
            std::string error;
            // The unchanged file has to map first, otherwise refusals of its mutations would prove
            // nothing.
            ASSERT_TRUE(MapPeImage(file.data(), file.size(), original, error)) << error;
        }
        // The seed goes up only for files that are present, so a missing DLL shifts the seeds of
        // those after it.
        Mutator mutator(file, seed++);
        for (std::size_t i = 0; i < kMutationsPerFile; ++i)
        {
            const std::size_t length = mutator.Mutate();
            // A new image for each input, so that the null base expected after a refusal cannot be
            // a leftover or hide one.
            MappedImage image;
            std::string error;
            const bool mapped = MapPeImage(file.data(), length, image, error);
            ++counts.inputs;
            if (mapped)
            {
                ++counts.mapped;
                CheckAcceptedImage(image, mutator, counts);
            }
            else
            {
                ++counts.refused;
                ASSERT_FALSE(error.empty());
                ASSERT_EQ(error.find('\n'), std::string::npos) << error;
                ASSERT_EQ(image.Base(), nullptr) << error;
            }
            // The next round must start from the original bytes, or mutations would pile up.
            mutator.Undo();
            // Catches the failures raised inside CheckAcceptedImage, which returned here as if
            // nothing had happened.
            if (HasFatalFailure()) return;
        }
    }
    std::printf(
        "fuzzed inputs: %zu (mapped %zu, refused %zu), steps run on %zu, largest image %zu bytes, peak "
        "working set %zu bytes\n",
        counts.inputs, counts.mapped, counts.refused, counts.stepRuns, counts.largestImage, PeakWorkingSet());
    RecordProperty("inputs", static_cast<int>(counts.inputs));
    EXPECT_GE(counts.inputs, kMutationsPerFile);
    // Both outcomes must occur, or one branch of the loop was never tested.
    EXPECT_GT(counts.mapped, 0u);
    EXPECT_GT(counts.refused, 0u);
    EXPECT_LT(PeakWorkingSet(), kMaxWorkingSet);
}
} // namespace
