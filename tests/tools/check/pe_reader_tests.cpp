// The checker's PE reader on real files and on broken copies of them, its function-table lookup against
// the system's own, and its reader of a running process.
#include "pe_files.hpp"
#include "memory/hook/decoder.hpp"
#include "memory/pattern.hpp"
#include "pe_image.hpp"
#include "process_image.hpp"
#include "report.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// The file is read once, on the first call, and shared by the tests after that. The reference is
// const, so a test that alters the bytes must work on a copy.
const std::vector<std::uint8_t>& GameFile()
{
    static const std::vector<std::uint8_t> file = ReadWholeFile(GameExePath());
    return file;
}

// A null module handle asks for the running executable, so the tests that use this path compare
// the test program with itself.
std::wstring OwnPath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Takes the section table from the file itself and checks both parts of each section: the bytes
// that come from the file and the zeros after them.
TEST(PeReader, MapsEverySectionAtItsVirtualAddress)
{
    const std::vector<std::uint8_t>& file = GameFile();
    // The field reads below need a real header, so an empty file ends the test here.
    ASSERT_FALSE(file.empty());
    MappedImage image;
    std::string error;
    ASSERT_TRUE(MapPeImage(file.data(), file.size(), image, error)) << error;
    const PeFields pe(file);
    EXPECT_EQ(image.Size(), Get<std::uint32_t>(file, pe.SizeOfImage()));
    EXPECT_EQ(0, std::memcmp(image.Base(), file.data(), Get<std::uint32_t>(file, pe.SizeOfHeaders())));
    for (std::size_t i = 0; i < pe.sectionCount; ++i)
    {
        const auto virtualAddress = Get<std::uint32_t>(file, pe.VirtualAddress(i));
        const auto virtualSize = Get<std::uint32_t>(file, pe.VirtualSize(i));
        const auto rawSize = Get<std::uint32_t>(file, pe.RawSize(i));
        const auto rawPointer = Get<std::uint32_t>(file, pe.RawPointer(i));
        // The smaller size counts, as in MapPeImage. With 0x1234 bytes in memory and 0x1400 in the
        // file, 0x1234 are compared; with 0x3000 in memory and 0x200 in the file, 0x200 are
        // compared and the other 0x2E00 must be zero.
        const std::uint32_t copied = std::min(virtualSize, rawSize);
        EXPECT_EQ(0, std::memcmp(image.Base() + virtualAddress, file.data() + rawPointer, copied))
            << "section " << i;
        // Past the file's bytes a section is zero-filled up to its size in memory.
        for (std::uint32_t k = copied; k < virtualSize; ++k)
            ASSERT_EQ(image.Base()[virtualAddress + k], 0) << "section " << i << " byte " << k;
    }
}

TEST(PeReader, NamesTheImageAfterItsFile)
{
    MappedImage image;
    std::string error;
    ASSERT_TRUE(MapPeFile(GameExePath(), image, error)) << error;
    EXPECT_EQ(image.name, "game.exe");
}

// Our own executable, laid out from its file, against the same executable as the system loaded it.
TEST(PeReader, LaysOutAnImageAsTheSystemLoaderDoes)
{
    // Besides the image size, only the first section is compared. The loader and the running
    // program write to data in the loaded copy, import addresses for one, so the data sections
    // could not be expected to match the file.
    MappedImage image;
    std::string error;
    ASSERT_TRUE(MapPeFile(OwnPath(), image, error)) << error;
    const auto* loaded = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const PeFields pe(std::vector<std::uint8_t>(image.Base(), image.Base() + 0x1000));
    const std::vector<std::uint8_t> headers(image.Base(), image.Base() + 0x1000);
    EXPECT_EQ(image.Size(), Get<std::uint32_t>(headers, pe.SizeOfImage()));
    // .text first: code is the same wherever the image was loaded.
    const auto textAt = Get<std::uint32_t>(headers, pe.VirtualAddress(0));
    const auto textSize = Get<std::uint32_t>(headers, pe.VirtualSize(0));
    EXPECT_EQ(0, std::memcmp(image.Base() + textAt, loaded + textAt, textSize));
}

// The kit looks up a hook site's function in the loaded image's table; the checker in the mapped image's.
TEST(PeReader, FindsTheSameFunctionAsTheSystemLookup)
{
    MappedImage image;
    std::string error;
    ASSERT_TRUE(MapPeFile(OwnPath(), image, error)) << error;
    const auto* loaded = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const void* functions[] = {
        reinterpret_cast<const void*>(&MapPeImage), reinterpret_cast<const void*>(&FindPattern),
        reinterpret_cast<const void*>(&DecodeInstruction), reinterpret_cast<const void*>(&JsonString)};
    // A lookup has to give the whole function for an address inside it too, not just for its first
    // byte, so each function is asked for at three offsets.
    for (const void* function : functions)
        for (std::size_t into : {0, 1, 7})
        {
            const auto* site = static_cast<const std::uint8_t*>(function) + into;
            const FunctionExtent system = FindFunctionExtent(site);
            // The two copies lie at different addresses, so a site is carried over by its offset.
            // With the program loaded at 0x140000000, a site at 0x140001230 has offset 0x1230 and
            // is looked up at image.Base() + 0x1230. The results are compared as offsets for the
            // same reason.
            const FunctionExtent mapped = FindImageFunctionExtent(image, image.Base() + (site - loaded));
            ASSERT_TRUE(system.Known());
            EXPECT_EQ(mapped.begin - image.Base(), system.begin - loaded);
            EXPECT_EQ(mapped.end - image.Base(), system.end - loaded);
        }
    EXPECT_FALSE(FindImageFunctionExtent(image, image.Base()).Known()) << "the headers belong to no function";
    // One past the last byte is already outside the image and must give an unknown extent, not the
    // last function.
    EXPECT_FALSE(FindImageFunctionExtent(image, image.Base() + image.Size()).Known());
}

struct BrokenCase
{
    const char* what;
    // Gets a copy of the game file to damage, and the field offsets taken from the intact file.
    std::function<void(std::vector<std::uint8_t>&, const PeFields&)> breakFile;
    const char* error; // a phrase of the one-line reason
};

// The reader stops at the first check that fails, so each change has to leave the fields checked
// earlier valid, or another reason would be reported. Cutting to 0x20 bytes keeps the MZ mark but
// loses the field at 0x3C. The virtual size 0xFFFFFFF0 also guards the 64-bit arithmetic: added to
// an address of 0x1000 it gives 0x100000FF0, which 32 bits would wrap to a harmless looking 0xFF0.
const BrokenCase kBrokenCases[] = {
    {"empty file", [](auto& f, auto&) { f.clear(); }, "not a PE image (no MZ header)"},
    {"a text file",
     [](auto& f, auto&) {
         f.assign({'h', 'e', 'l', 'l', 'o', '\n'});
     },
     "no MZ header"},
    {"only the DOS header's start", [](auto& f, auto&) { f.resize(0x20); }, "truncated file"},
    {"PE header offset past the end", [](auto& f, auto&) { Put<std::uint32_t>(f, 0x3C, 0x7FFFFF00); },
     "lies outside the file"},
    {"PE header offset negative", [](auto& f, auto&) { Put<std::uint32_t>(f, 0x3C, 0xFFFFFFF0); },
     "not a PE image (PE header offset"},
    {"no PE signature", [](auto& f, auto& pe) { f[pe.lfanew + 1] = 'X'; }, "no PE signature"},
    {"32-bit x86", [](auto& f, auto& pe) { Put<std::uint16_t>(f, pe.Machine(), 0x14C); },
     "a 32-bit x86 image"},
    {"ARM64", [](auto& f, auto& pe) { Put<std::uint16_t>(f, pe.Machine(), 0xAA64); }, "an ARM64 image"},
    {"32-bit ARM", [](auto& f, auto& pe) { Put<std::uint16_t>(f, pe.Machine(), 0x1C4); },
     "a 32-bit ARM image"},
    {"PE32 optional header", [](auto& f, auto& pe) { Put<std::uint16_t>(f, pe.Magic(), 0x10B); },
     "32-bit (PE32) optional header"},
    {"cut in the section table", [](auto& f, auto& pe) { f.resize(pe.Section(0) + 20); },
     "truncated file (section table cut short)"},
    {"cut in half", [](auto& f, auto&) { f.resize(f.size() / 2); }, "truncated file: section"},
    {"section data outside the file",
     [](auto& f, auto& pe) { Put<std::uint32_t>(f, pe.RawPointer(1), 0x7FFFFFF0); },
     "points outside the file"},
    {"section data past the end", [](auto& f, auto& pe) { Put<std::uint32_t>(f, pe.RawSize(1), 0x7FFFFFF0); },
     "truncated file: section 2"},
    {"sections overlapping",
     [](auto& f, auto& pe)
     { Put<std::uint32_t>(f, pe.VirtualAddress(1), Get<std::uint32_t>(f, pe.VirtualAddress(0))); },
     "overlaps section 1"},
    {"section overlapping the headers",
     [](auto& f, auto& pe) { Put<std::uint32_t>(f, pe.VirtualAddress(0), 0x200); }, "overlaps the headers"},
    {"section past the image's end",
     [](auto& f, auto& pe) { Put<std::uint32_t>(f, pe.VirtualSize(0), 0xFFFFFFF0); },
     "lies outside the image"},
    {"absurd image size", [](auto& f, auto& pe) { Put<std::uint32_t>(f, pe.SizeOfImage(), 0xFFFFF000); },
     "absurd image size 0xfffff000"},
    {"image size zero", [](auto& f, auto& pe) { Put<std::uint32_t>(f, pe.SizeOfImage(), 0); },
     "absurd image size 0x0"},
    {"no sections", [](auto& f, auto& pe) { Put<std::uint16_t>(f, pe.SectionCount(), 0); }, "(0 sections)"},
    {"too many sections", [](auto& f, auto& pe) { Put<std::uint16_t>(f, pe.SectionCount(), 0xFFFF); },
     "(65535 sections)"},
    {"section alignment zero", [](auto& f, auto& pe) { Put<std::uint32_t>(f, pe.SectionAlignment(), 0); },
     "section alignment 0x0"},
    {"headers larger than the image",
     [](auto& f, auto& pe) { Put<std::uint32_t>(f, pe.SizeOfHeaders(), 0x7FFFFFFF); },
     "broken PE image (headers of"},
    {"optional header too short", [](auto& f, auto& pe) { Put<std::uint16_t>(f, pe.OptionalSize(), 16); },
     "optional header of 16 bytes"},
};

TEST(PeReader, RefusesBrokenFilesWithAReason)
{
    for (const BrokenCase& c : kBrokenCases)
    {
        std::vector<std::uint8_t> file = GameFile();
        // The offsets come from the undamaged file, so they stay right even for a change that
        // empties or shortens the copy.
        c.breakFile(file, PeFields(GameFile()));
        MappedImage image;
        std::string error;
        // These are expectations, not assertions, so one failing case does not hide the cases
        // after it.
        EXPECT_FALSE(MapPeImage(file.data(), file.size(), image, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
        // MapPeImage finishes its checks before it reserves memory, so a refused file must leave
        // the image without any.
        EXPECT_EQ(image.Base(), nullptr) << c.what;
    }
}

TEST(PeReader, RefusesPathsThatAreNoFile)
{
    struct
    {
        std::wstring path;
        const char* error;
    } cases[] = {
        {GameExePath() + L".missing", "no such file"},
        {std::wstring(TARVOSA_WINE_DLL_DIR), "is a folder, not a file"},
    };
    for (const auto& c : cases)
    {
        MappedImage image;
        std::string error;
        EXPECT_FALSE(MapPeFile(c.path, image, error));
        // The whole text must match here, unlike the phrases looked for in the broken files.
        EXPECT_EQ(error, c.error);
    }
}

TEST(ProcessReader, ReadsTheMainModuleOfARunningProcess)
{
    MappedImage image;
    std::string error;
    // The test process reads itself, so the expected bytes are at hand in its own memory.
    ASSERT_TRUE(ReadProcessImage(GetCurrentProcessId(), image, error)) << error;
    const auto* loaded = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    // The name comes from the running executable: renaming the test program's file means changing
    // it here as well.
    EXPECT_EQ(image.name, "check_tool_tests.exe");
    EXPECT_EQ(image.unreadable, 0u);
    EXPECT_EQ(0, std::memcmp(image.Base(), loaded, 0x1000));
    const FunctionExtent system = FindFunctionExtent(reinterpret_cast<const void*>(&MapPeImage));
    const FunctionExtent copied = FindImageFunctionExtent(
        image, image.Base() + (reinterpret_cast<const std::uint8_t*>(&MapPeImage) - loaded));
    EXPECT_EQ(copied.begin - image.Base(), system.begin - loaded);
    // Equal offsets show only that the tables agree; this shows that the function's code was
    // copied to the right place too.
    EXPECT_EQ(0,
              std::memcmp(copied.begin, system.begin, static_cast<std::size_t>(system.end - system.begin)));
}

TEST(ProcessReader, SaysWhenAProcessCannotBeOpened)
{
    MappedImage image;
    std::string error;
    EXPECT_FALSE(ReadProcessImage(0xFFFFFFF0u, image, error));
    // rfind with position 0 matches only at the start of the text. The expected part ends before
    // the system's error number, which is left open. 4294967280 is 0xFFFFFFF0 in decimal, so the
    // id must be printed unsigned.
    EXPECT_EQ(error.rfind("cannot open process 4294967280 (error ", 0), 0u) << error;
}

TEST(JsonText, EscapesWhatJsonMust)
{
    // Each expected text includes the surrounding quotes, which JsonString adds itself. The row
    // with a NUL gives its length, 9, because a string built from the bare literal would end at
    // the NUL.
    struct
    {
        std::string text, json;
    } cases[] = {
        {"HUD: Size", R"("HUD: Size")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\Games\game.exe)", R"("C:\\Games\\game.exe")"},
        {"tab\tnew\nline\r", R"("tab\tnew\nline\r")"},
        {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""}, // UTF-8 passes through
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.text), c.json);
}
} // namespace
