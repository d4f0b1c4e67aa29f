// The hook kit on real code that no one here wrote: functions of the Windows DLLs that Wine installs. Every
// instruction boundary of each function (bounds from its function-table entry) is hooked in turn with a
// callback that reads every register; the function runs with fixed inputs on this thread and, all the
// while, on two other threads, and each result must be the one it gave unhooked. A refused site is fine
// (its reason is counted); an accepted one must work. A crash ends the process with the site it was at.
#include "memory/hook/decoder.hpp"
#include "memory/hook/mid_hook.hpp"
#include "sweep_support.hpp"

#include <windows.h>

#include <winternl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
// ---- A digest of what a function gave -----------------------------------------------------------------

struct Digest
{
    std::uint64_t value = 0xCBF29CE484222325ull; // FNV-1a
    // Continues from the current value, so the order of the Add calls counts. Callers pass
    // results, sizes and offsets, not pointers: addresses differ between threads and runs and
    // would make equal results look different.
    void Add(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i)
            value = (value ^ bytes[i]) * 0x100000001B3ull;
    }
    // Hashes the object's own bytes. An array is taken whole, with what lies behind a string's
    // terminator, so callers clear or fill their buffers first. A double counts by its bits, which
    // tells -0 from 0.
    template <typename T> void Add(const T& item) { Add(&item, sizeof(item)); }
};

// ---- The functions and their fixed inputs -------------------------------------------------------------

constexpr std::size_t kPlainSize = 3000;

// Text with repeats the compressor can find and stretches it cannot.
const std::vector<std::uint8_t>& PlainData()
{
    // Built once, on first use. Initialization of a local static is thread-safe, and the data is
    // constant afterwards, so the calling threads share it without a lock.
    static const std::vector<std::uint8_t> plain = []
    {
        std::vector<std::uint8_t> data(kPlainSize);
        const char words[] = "the hook kit moves displaced instructions into a trampoline ";
        // In every 700 bytes the first 500 repeat the sentence and the other 200 come from a
        // multiplicative scramble of the index. sizeof(words) - 1 leaves out the terminating zero.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = i % 700 < 500 ? static_cast<std::uint8_t>(words[i % (sizeof(words) - 1)])
                                    : static_cast<std::uint8_t>((i * 2654435761u) >> 13);
        return data;
    }();
    return plain;
}

using CompressBuffer = LONG(NTAPI*)(USHORT, const UCHAR*, ULONG, UCHAR*, ULONG, ULONG, ULONG*, void*);
using WorkSpaceSize = LONG(NTAPI*)(USHORT, ULONG*, ULONG*);
using DecompressBuffer = LONG(NTAPI*)(USHORT, UCHAR*, ULONG, const UCHAR*, ULONG, ULONG*);
using DecompressFragment = LONG(NTAPI*)(USHORT, UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG*, void*);
using ComputeCrc32 = DWORD(NTAPI*)(DWORD, const BYTE*, INT);
using CharToInteger = LONG(NTAPI*)(const char*, ULONG, ULONG*);
using IntegerToChar = LONG(NTAPI*)(ULONG, ULONG, ULONG, char*);
using Sort = void(__cdecl*)(void*, std::size_t, std::size_t, int(__cdecl*)(const void*, const void*));
using Search = void*(__cdecl*)(const void*, const void*, std::size_t, std::size_t,
                               int(__cdecl*)(const void*, const void*));
using ToDouble = double(__cdecl*)(const char*, char**);
using ToLong = long(__cdecl*)(const char*, char**, int);
using ToUnsignedLong = unsigned long(__cdecl*)(const char*, char**, int);
using PrintCounted = int(__cdecl*)(char*, std::size_t, const char*, ...);
using Print = int(__cdecl*)(char*, const char*, ...);
using ToText64 = char*(__cdecl*)(unsigned long long, char*, int);

constexpr USHORT kLznt1 = 2; // COMPRESSION_FORMAT_LZNT1

// Uses the module already in the process if there is one, and loads it otherwise. Gives null when
// the module or the name is missing, which both tests assert against before they call the
// function.
void* Export(const wchar_t* module, const char* name)
{
    HMODULE handle = GetModuleHandleW(module);
    if (!handle) handle = LoadLibraryW(module);
    return handle ? reinterpret_cast<void*>(GetProcAddress(handle, name)) : nullptr;
}

// The plain data compressed once by ntdll's own LZNT1 compressor, before anything is hooked.
const std::vector<std::uint8_t>& CompressedData()
{
    // Computed on first use and then shared as constant input. A function that needs it gets it
    // built during its first unhooked run, before a site is changed. Failure leaves it empty,
    // which the parent test checks at its start.
    static const std::vector<std::uint8_t> compressed = []
    {
        const auto compress = reinterpret_cast<CompressBuffer>(Export(L"ntdll.dll", "RtlCompressBuffer"));
        const auto sizes =
            reinterpret_cast<WorkSpaceSize>(Export(L"ntdll.dll", "RtlGetCompressionWorkSpaceSize"));
        ULONG workSize = 0, fragmentSize = 0;
        if (!compress || !sizes || sizes(kLznt1, &workSize, &fragmentSize) != 0)
            return std::vector<std::uint8_t>{};
        // The compressor says how large its scratch memory must be. The output has room for twice
        // the input and 64 bytes more, so stretches that do not compress still fit.
        std::vector<std::uint8_t> work(workSize), out(2 * kPlainSize + 64);
        ULONG size = 0;
        const auto& plain = PlainData();
        if (compress(kLznt1, plain.data(), static_cast<ULONG>(plain.size()), out.data(),
                     static_cast<ULONG>(out.size()), 4096, &size, work.data()) != 0)
            return std::vector<std::uint8_t>{};
        // Cuts the buffer to what the compressor wrote, because its size is later passed on as the
        // length of the packed data.
        out.resize(size);
        return out;
    }();
    return compressed;
}

std::uint64_t RunCrc32(void* function)
{
    const auto& plain = PlainData();
    Digest digest;
    digest.Add(reinterpret_cast<ComputeCrc32>(function)(0, plain.data(), static_cast<INT>(plain.size())));
    // The second call starts from a nonzero checksum, at an odd offset and with an odd length, so
    // it takes in unaligned data and a tail. It ends at byte 7 + 301 = 308, well inside the plain
    // data.
    digest.Add(reinterpret_cast<ComputeCrc32>(function)(0x12345678, plain.data() + 7, 301));
    return digest.value;
}

// The output buffer is 16 bytes longer than the plain data and starts as zeros. The digest covers
// it whole, so a write a little past the end shows as well as a wrong byte or size.
std::uint64_t RunDecompressBuffer(void* function)
{
    const auto& packed = CompressedData();
    std::uint8_t out[kPlainSize + 16] = {};
    ULONG size = 0;
    Digest digest;
    digest.Add(reinterpret_cast<DecompressBuffer>(function)(kLznt1, out, sizeof(out), packed.data(),
                                                            static_cast<ULONG>(packed.size()), &size));
    digest.Add(size);
    digest.Add(out, sizeof(out));
    return digest.value;
}

// Asks for 600 bytes from offset 1500, that is plain bytes 1500 to 2099. LZNT1 works in chunks of
// 4096 bytes, so the function has to decode from the chunk's start and drop what lies before the
// offset.
std::uint64_t RunDecompressFragment(void* function)
{
    const auto& packed = CompressedData();
    std::uint8_t out[600] = {};
    ULONG size = 0;
    Digest digest;
    digest.Add(reinterpret_cast<DecompressFragment>(function)(
        kLznt1, out, sizeof(out), packed.data(), static_cast<ULONG>(packed.size()), 1500, &size, nullptr));
    digest.Add(size);
    digest.Add(out, sizeof(out));
    return digest.value;
}

std::uint64_t RunCompressBuffer(void* function)
{
    const auto sizes =
        reinterpret_cast<WorkSpaceSize>(Export(L"ntdll.dll", "RtlGetCompressionWorkSpaceSize"));
    ULONG workSize = 0, fragmentSize = 0;
    sizes(kLznt1, &workSize, &fragmentSize);
    // Three threads run this at once, and the compressor writes to its scratch memory, so each
    // thread needs its own. It is sized on the thread's first call and kept until the thread ends.
    thread_local std::vector<std::uint8_t> work(workSize);
    std::uint8_t out[2 * kPlainSize + 64] = {};
    ULONG size = 0;
    const auto& plain = PlainData();
    Digest digest;
    digest.Add(reinterpret_cast<CompressBuffer>(function)(
        kLznt1, plain.data(), static_cast<ULONG>(plain.size()), out, sizeof(out), 4096, &size, work.data()));
    digest.Add(size);
    // The whole zeroed buffer is digested, so bytes written beyond the reported size change the
    // result too.
    digest.Add(out, sizeof(out));
    return digest.value;
}

// Chosen to send the converters down different paths: signs, leading blanks, base prefixes,
// trailing letters, an empty text, values too large for 32 bits, and for strtod exponents,
// infinity, NaN and a denormal.
const char* const kNumberTexts[] = {"12345",   "-0x7fff", "0777",   "  -99xyz", "zz",      "4294967295",
                                    "+0b1010", "0o17",    "1e300",  "3.14159",  "-2.5e-3", "0x1.8p3",
                                    "inf",     "nan(1)",  "1e-320", "  .5e+2x", "",        "-0"};
// Base 0 lets the converter choose by the text's prefix. Base 36 takes all letters as digits, so
// "zz" is a number there and is refused in base 10.
const int kBases[] = {10, 16, 0, 36, 8, 2};

std::uint64_t RunCharToInteger(void* function)
{
    Digest digest;
    for (const char* text : kNumberTexts)
        for (const int base : {0, 10, 16, 2})
        {
            // Set anew for each of the 18 * 4 = 72 calls: if a call fails and leaves the value
            // alone, the digest still sees a known 0 and not the previous result.
            ULONG value = 0;
            digest.Add(reinterpret_cast<CharToInteger>(function)(text, static_cast<ULONG>(base), &value));
            digest.Add(value);
        }
    return digest.value;
}

std::uint64_t RunIntegerToChar(void* function)
{
    Digest digest;
    for (const ULONG value : {0ul, 7ul, 123456789ul, 0xFFFFFFFFul, 0x80000000ul})
        for (const ULONG base : {2ul, 8ul, 10ul, 16ul})
        {
            // The longest text, 0xFFFFFFFF in base 2, has 32 digits and a terminator, which fits
            // in 40. The clearing makes the bytes behind the text constant.
            char text[40] = {};
            digest.Add(reinterpret_cast<IntegerToChar>(function)(value, base, sizeof(text), text));
            digest.Add(text, sizeof(text));
        }
    return digest.value;
}

// Called from inside the hooked qsort or bsearch, so control leaves and re-enters the code under
// test. The two comparisons avoid the overflow a subtraction could have: 3 and 5 give 0 - 1 = -1.
int __cdecl CompareInts(const void* a, const void* b)
{
    const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return (x > y) - (x < y);
}

std::uint64_t RunSort(void* function)
{
    int numbers[97];
    for (int i = 0; i < 97; ++i)
        numbers[i] = (i * 7919 + 13) % 101 - 50;
    // The 97 numbers are all different, because 101 is prime, does not divide 7919, and is larger
    // than 97. They start -37, 4. The sorted order is therefore unique and does not depend on how
    // equal elements are treated.
    reinterpret_cast<Sort>(function)(numbers, std::size(numbers), sizeof(int), CompareInts);
    Digest digest;
    digest.Add(numbers);
    return digest.value;
}

std::uint64_t RunSearch(void* function)
{
    static const int sorted[] = {-40, -7, -3, 0, 2, 5, 9, 11, 30, 31, 64, 100, 255, 1000};
    Digest digest;
    for (const int key : {-40, 0, 1, 9, 31, 1000, 2000})
    {
        const void* found =
            reinterpret_cast<Search>(function)(&key, sorted, std::size(sorted), sizeof(int), CompareInts);
        // Digests the index, not the address. The keys cover the first element (-40 at 0), the
        // last (1000 at 13), a gap (1) and a value past the end (2000); the last two give -1.
        digest.Add(found ? static_cast<const int*>(found) - sorted : -1);
    }
    return digest.value;
}

std::uint64_t RunToDouble(void* function)
{
    Digest digest;
    for (const char* text : kNumberTexts)
    {
        char* end = nullptr;
        digest.Add(reinterpret_cast<ToDouble>(function)(text, &end));
        // How far the parser read is part of the result. It is kept as a distance from the start
        // of the text, which does not change with the address.
        digest.Add(end - text);
    }
    return digest.value;
}

// Every text in every base, narrow or wide: the value and how far the conversion read.
template <typename Char, std::size_t N, typename Convert>
std::uint64_t DigestConversions(const Char* const (&texts)[N], Convert convert)
{
    Digest digest;
    for (const Char* text : texts)
        for (const int base : kBases)
        {
            // `end` is reset for each conversion. With the 18 number texts and 6 bases this makes
            // 108 calls in one run.
            Char* end = nullptr;
            digest.Add(convert(text, &end, base));
            digest.Add(end - text);
        }
    return digest.value;
}

// `Function` is the exported function's type. It decides how wide the returned value is and
// whether it is signed, so strtol and strtoul share the texts and the loop.
template <typename Function> std::uint64_t RunToInteger(void* function)
{
    return DigestConversions(kNumberTexts, reinterpret_cast<Function>(function));
}

std::uint64_t RunPrintCounted(void* function)
{
    char text[96];
    // The function is told of 64 bytes while the buffer has 96. The fill is constant and not zero,
    // so even a stray terminator behind the limit changes the digest.
    std::memset(text, 'Z', sizeof(text));
    Digest digest;
    // Under the Windows x64 convention the first four arguments go in registers and the rest on
    // the stack. A hook that disturbed either would make the function print other values.
    digest.Add(reinterpret_cast<PrintCounted>(function)(text, 64, "%d|%-6s|%08x|%c|%lld|%5.3s|%%|%p", -1234,
                                                        "hook", 0xBEEFu, 'q', -9876543210ll, "abcdef",
                                                        reinterpret_cast<void*>(0x1234)));
    digest.Add(text, sizeof(text));
    return digest.value;
}

std::uint64_t RunPrintCountedFloat(void* function)
{
    char text[96];
    std::memset(text, 'Z', sizeof(text));
    Digest digest;
    // The same scheme for floating point: the doubles lead into the formatter's numeric code,
    // where a changed XMM register would show in the digits. 2560.0 / 1080.0, about 2.37037, has
    // no exact binary form.
    digest.Add(reinterpret_cast<PrintCounted>(function)(text, 80, "%d %.3f %e %g %10.4f %s", 42, 3.14159265,
                                                        -1.5e-7, 2560.0 / 1080.0, 1e10, "end"));
    digest.Add(text, sizeof(text));
    return digest.value;
}

std::uint64_t RunPrint(void* function)
{
    char text[96];
    std::memset(text, 'Z', sizeof(text));
    Digest digest;
    // sprintf gets no limit, so the buffer must hold the text by itself: "4000000000:C0DE:wine:17
    // :10" has 28 characters. The rest stays 'Z' and would show an overrun.
    digest.Add(
        reinterpret_cast<Print>(function)(text, "%u:%X:%s:%-4d:%o", 4000000000u, 0xC0DEu, "wine", 17, 8u));
    digest.Add(text, sizeof(text));
    return digest.value;
}

std::uint64_t RunToText64(void* function)
{
    Digest digest;
    for (const unsigned long long value : {0ull, 1ull, 18446744073709551615ull, 1234567890123ull})
        for (const int base : {2, 10, 16, 36})
        {
            // The largest value has 64 digits in base 2 and needs a terminator, so 72 bytes are
            // enough. The returned pointer is left out of the digest because it points to this
            // stack buffer.
            char text[72] = {};
            reinterpret_cast<ToText64>(function)(value, text, base);
            digest.Add(text, sizeof(text));
        }
    return digest.value;
}

using Scan = int(__cdecl*)(const char*, const char*, ...);
using IdnToAscii = LONG(NTAPI*)(DWORD, const WCHAR*, INT, WCHAR*, INT*);
using NormalizeString = LONG(NTAPI*)(ULONG, const WCHAR*, INT, WCHAR*, INT*);
using GuidFromString = LONG(NTAPI*)(const UNICODE_STRING*, GUID*);
using Utf8ToUnicode = LONG(NTAPI*)(WCHAR*, DWORD, DWORD*, const char*, DWORD);
using Ipv6ToString = LONG(NTAPI*)(const std::uint8_t*, ULONG, USHORT, char*, ULONG*);
using WideToInt64 = long long(__cdecl*)(const wchar_t*, wchar_t**, int);
using ToInt64WithLocale = long long(__cdecl*)(const char*, char**, int, void*);
using ToDigits = char*(__cdecl*)(double, int, int*, int*);
using FindText = const char*(__cdecl*)(const char*, const char*);

std::uint64_t RunScan(void* function)
{
    // The inputs stop the scan at different places. The first fills every field: %15[a-z] takes
    // "abcxyz" and stops at the 9, with 32 characters consumed. The second ends before %c can skip
    // its blank and find a letter, and "nothing" fails at the first number.
    const char* const inputs[] = {"17 ff word x 123456789012 abcxyz9 rest", "-5 0x1A tail",
                                  "  +3 7fffffff a b", "nothing"};
    Digest digest;
    for (const char* input : inputs)
    {
        // Cleared for each input, because a scan that stops early leaves the remaining variables
        // untouched and they are digested all the same. The widths of 15 leave room for the
        // terminator in the 16-byte arrays.
        int number = 0, hex = 0, consumed = 0;
        long long wide = 0;
        char word[16] = {}, letter = 0, run[16] = {};
        digest.Add(reinterpret_cast<Scan>(function)(input, "%d %x %15s %c %lld %15[a-z]%n", &number, &hex,
                                                    word, &letter, &wide, run, &consumed));
        digest.Add(number), digest.Add(hex), digest.Add(consumed), digest.Add(wide);
        digest.Add(word), digest.Add(letter), digest.Add(run);
    }
    return digest.value;
}

// Mixes plain ASCII, precomposed letters, letters followed by combining marks, and compatibility
// characters such as a ligature, so that conversion and normalization have work to do and some
// texts can pass through unchanged.
const wchar_t* const kWideTexts[] = {
    L"b\u00fccher.example", L"M\u00dcnchen.de",          L"xn--ls8h.la",
    L"plain-ascii.com",     L"\u00c5ngstr\u00f6m\u0301", L"a\u0308\ufb01\u2460"};

std::uint64_t RunIdnToAscii(void* function)
{
    Digest digest;
    for (const wchar_t* text : kWideTexts)
        for (const DWORD flags : {0ul, 1ul, 2ul})
        {
            WCHAR out[64] = {};
            // Holds the buffer's capacity in characters on entry and the function's answer on
            // return, so it must be set again for each call.
            INT size = 64;
            digest.Add(reinterpret_cast<IdnToAscii>(function)(
                flags, text, static_cast<INT>(std::wcslen(text)), out, &size));
            digest.Add(size), digest.Add(out);
        }
    return digest.value;
}

std::uint64_t RunNormalizeString(void* function)
{
    Digest digest;
    for (const wchar_t* text : kWideTexts)
        for (const ULONG form : {1ul, 2ul, 5ul, 6ul}) // composed, decomposed, and both with compatibility
        {
            // A fresh zeroed buffer per call keeps the digest independent of the text before it,
            // also when a form fails. The 6 texts and 4 forms make 24 calls.
            WCHAR out[64] = {};
            INT size = 64;
            digest.Add(reinterpret_cast<NormalizeString>(function)(
                form, text, static_cast<INT>(std::wcslen(text)), out, &size));
            digest.Add(size), digest.Add(out);
        }
    return digest.value;
}

std::uint64_t RunGuidFromString(void* function)
{
    // Two texts are well formed. One has a letter that is no hex digit near its end, so parsing
    // fails late, and one lacks the braces, so it fails at the start.
    const wchar_t* const texts[] = {
        L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", L"{6b29fc40-ca47-1067-b31d-00dd010662dz}",
        L"6B29FC40-CA47-1067-B31D-00DD010662DA", L"{00000000-0000-0000-C000-000000000046}"};
    Digest digest;
    for (const wchar_t* text : texts)
    {
        UNICODE_STRING string;
        string.Buffer = const_cast<wchar_t*>(text);
        // UNICODE_STRING lengths are in bytes and leave out the terminator: 38 characters give 76.
        string.Length = static_cast<USHORT>(std::wcslen(text) * sizeof(wchar_t));
        string.MaximumLength = string.Length;
        GUID guid{};
        digest.Add(reinterpret_cast<GuidFromString>(function)(&string, &guid));
        digest.Add(guid);
    }
    return digest.value;
}

std::uint64_t RunUtf8ToUnicode(void* function)
{
    // The second text is split in two literals because a hex escape takes as many hex digits as
    // follow: the c of "cher" would otherwise become part of \xbc. The last two hold invalid
    // UTF-8, to run the error paths.
    const char* const texts[] = {"plain",
                                 "b\xc3\xbc"
                                 "cher \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "bad \xc3 \xff\xfe end", "\xed\xa0\x80 surrogate"};
    Digest digest;
    for (const char* text : texts)
    {
        WCHAR out[40] = {};
        DWORD size = 0;
        // The output size is given in bytes, so sizeof(out) is right although the elements are
        // WCHAR.
        digest.Add(reinterpret_cast<Utf8ToUnicode>(function)(out, sizeof(out), &size, text,
                                                             static_cast<DWORD>(std::strlen(text))));
        digest.Add(size), digest.Add(out);
    }
    return digest.value;
}

std::uint64_t RunIpv6ToString(void* function)
{
    // The addresses lead to different notations: a run of zeros to shorten, an IPv4-mapped
    // address, a link-local one and the all-zero one.
    const std::uint8_t addresses[][16] = {
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20},
        {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x21, 0xff, 0xfe, 0x3c, 0x4d, 0x5e},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    Digest digest;
    for (const auto& address : addresses)
        for (const USHORT port : {0, 0x5000})
        {
            char out[64] = {};
            ULONG size = sizeof(out);
            // The port is expected in network byte order, so 0x5000 stands for 80. With a port a
            // scope id of 3 is passed too, so one call gives the bare address and the other the
            // long form.
            digest.Add(reinterpret_cast<Ipv6ToString>(function)(address, port ? 3 : 0, port, out, &size));
            digest.Add(size), digest.Add(out);
        }
    return digest.value;
}

std::uint64_t RunWideToInt64(void* function)
{
    // Holds the largest signed 64-bit value, a number below the smallest one, mixed-case hex, and
    // text that ends in a letter, so both the limits and the stopping points are tried.
    static const wchar_t* const texts[] = {L"9223372036854775807", L"-0x7fffABCD", L"  0777x", L"zz",
                                           L"-99999999999999999999"};
    return DigestConversions(texts, reinterpret_cast<WideToInt64>(function));
}

std::uint64_t RunToInt64WithLocale(void* function)
{
    const auto convert = reinterpret_cast<ToInt64WithLocale>(function);
    // The function takes a fourth argument, the locale. The lambda supplies null for it, so that
    // the shared loop can call it like the converters with three.
    return DigestConversions(kNumberTexts, [convert](const char* text, char** end, int base)
                             { return convert(text, end, base, nullptr); });
}

std::uint64_t RunToDigits(void* function)
{
    Digest digest;
    for (const double value : {3.14159265358979, -0.000123456, 1e300, 0.0, 2560.0 / 1080.0, 123456789.5})
        for (const int digits : {1, 6, 17})
        {
            int point = 0, sign = 0;
            const char* text = reinterpret_cast<ToDigits>(function)(value, digits, &point, &sign);
            // Digested before the next call, because _ecvt returns a pointer to a buffer it uses
            // again. The characters are hashed, not the pointer, and the sign and decimal point
            // come back separately.
            digest.Add(text, std::strlen(text));
            digest.Add(point), digest.Add(sign);
        }
    return digest.value;
}

std::uint64_t RunFindText(void* function)
{
    const char* const haystack =
        "the hook kit moves displaced instructions into a trampoline, then jumps back";
    Digest digest;
    // The empty needle and "t" both match at offset 0. "jumpz" agrees with the text for four
    // letters before it fails, and "back" matches at the very end, so near misses and the last
    // position are covered.
    for (const char* needle : {"hook", "trampoline,", "back", "", "jumpz", "t", "instructions into a"})
    {
        const char* found = reinterpret_cast<FindText>(function)(haystack, needle);
        digest.Add(found ? found - haystack : -1);
    }
    return digest.value;
}

// Ties an export to the routine that knows its signature. `run` gets the address as an argument so
// that parent and child can each look it up in their own process.
struct RealFunction
{
    const wchar_t* module;
    const char* name;
    std::uint64_t (*run)(void* function); // calls it with fixed inputs; a digest of all it gave
};

// None of these is called by the kit or by the test's own machinery while a hook is installed or removed.
const RealFunction kFunctions[] = {
    {L"ntdll.dll", "RtlComputeCrc32", RunCrc32},
    {L"ntdll.dll", "RtlDecompressBuffer", RunDecompressBuffer},
    {L"ntdll.dll", "RtlDecompressFragment", RunDecompressFragment},
    {L"ntdll.dll", "RtlCompressBuffer", RunCompressBuffer},
    {L"ntdll.dll", "RtlCharToInteger", RunCharToInteger},
    {L"ntdll.dll", "RtlIntegerToChar", RunIntegerToChar},
    {L"ntdll.dll", "qsort", RunSort},
    {L"ntdll.dll", "bsearch", RunSearch},
    {L"ntdll.dll", "strtol", RunToInteger<ToLong>},
    {L"ntdll.dll", "strtoul", RunToInteger<ToUnsignedLong>},
    {L"ntdll.dll", "_snprintf", RunPrintCounted},
    {L"ntdll.dll", "sprintf", RunPrint},
    {L"ntdll.dll", "_ui64toa", RunToText64},
    {L"ntdll.dll", "sscanf", RunScan},
    {L"ntdll.dll", "RtlIdnToAscii", RunIdnToAscii},
    {L"ntdll.dll", "RtlNormalizeString", RunNormalizeString},
    {L"ntdll.dll", "RtlGUIDFromString", RunGuidFromString},
    {L"ntdll.dll", "RtlUTF8ToUnicodeN", RunUtf8ToUnicode},
    {L"ntdll.dll", "RtlIpv6AddressToStringExA", RunIpv6ToString},
    {L"ntdll.dll", "_wcstoi64", RunWideToInt64},
    {L"msvcrt.dll", "qsort", RunSort},
    {L"msvcrt.dll", "bsearch", RunSearch},
    {L"msvcrt.dll", "strtod", RunToDouble},
    {L"msvcrt.dll", "strtol", RunToInteger<ToLong>},
    {L"msvcrt.dll", "strtoul", RunToInteger<ToUnsignedLong>},
    {L"msvcrt.dll", "_snprintf", RunPrintCountedFloat},
    {L"msvcrt.dll", "sprintf", RunPrint},
    {L"msvcrt.dll", "_ui64toa", RunToText64},
    {L"msvcrt.dll", "_strtoi64_l", RunToInt64WithLocale},
    {L"msvcrt.dll", "_ecvt", RunToDigits},
    {L"msvcrt.dll", "strstr", RunFindText},
};

// ---- The callback and the crash report -----------------------------------------------------------------

std::atomic<std::size_t> currentSite{0};
// Set by the sweeping thread before each site and read by ReportCrash. The crash may happen on one
// of the calling threads, which is why this and currentSite are atomic.
std::atomic<std::uintptr_t> currentOffset{0};

// "crash <site index> <site offset> <exception code> <exception address>", then the process ends.
LONG CALLBACK ReportCrash(EXCEPTION_POINTERS* info)
{
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    // Other exceptions may be part of a function's normal work, so they are passed on to the
    // handlers behind this one.
    if (!IsCrash(code)) return EXCEPTION_CONTINUE_SEARCH;
    // ReadChild reads four hex numbers in exactly this order: site, offset, code, address. Change
    // both together.
    const std::uint64_t values[] = {
        currentSite.load(), currentOffset.load(), code,
        reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress)};
    ReportCrashAndEnd(GetStdHandle(STD_OUTPUT_HANDLE), values, std::size(values), "");
    return EXCEPTION_CONTINUE_SEARCH;
}

// ---- One function, every boundary ----------------------------------------------------------------------

struct Bounds
{
    // `end` is one past the last byte. Both stay null when no bounds were found.
    std::uint8_t* begin = nullptr;
    std::uint8_t* end = nullptr;
};

Bounds FunctionBounds(void* function)
{
    DWORD64 base = 0;
    const auto address = reinterpret_cast<DWORD64>(function);
    const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(address, &base, nullptr);
    // The table holds offsets from the module's base, so base 0x180000000 and BeginAddress 0x1230
    // mean 0x180001230. The entry must start at the function itself: an address inside another
    // entry would give bounds that do not belong to the export, so the result is then empty.
    if (!entry || base + entry->BeginAddress != address) return {};
    return {reinterpret_cast<std::uint8_t*>(base + entry->BeginAddress),
            reinterpret_cast<std::uint8_t*>(base + entry->EndAddress)};
}

// The start of every instruction of the function, decoded from its first byte. Empty if a byte sequence
// cannot be decoded (the walk would lose the boundaries after it).
std::vector<std::uint8_t*> InstructionBoundaries(const Bounds& bounds)
{
    std::vector<std::uint8_t*> sites;
    for (std::uint8_t* at = bounds.begin; at < bounds.end;)
    {
        // The decoder sees just the bytes up to the function's end, so an instruction cannot be
        // completed with bytes of what follows. Empty bounds give an empty list, since null is not
        // below null.
        const DecodedInstruction decoded = DecodeInstruction(at, static_cast<std::size_t>(bounds.end - at));
        if (decoded.length == 0) return {};
        sites.push_back(at);
        at += decoded.length;
    }
    return sites;
}

// What the sweep of one function found; a child process prints it as one "site ..." line per site.
struct Tally
{
    // Used at three levels: for one site in the child, for one function in the parent, and for the
    // whole run. In the child the fields about the hook itself are therefore 0 or 1.
    long sites = 0;
    long hooked = 0;
    long unnamed = 0;      // refused without a reason
    long bytesChanged = 0; // refused or removed, and the function's bytes are not its own again
    long wrongHere = 0;    // this thread's calls with a hook in place
    long wrongOther = 0;   // the other two threads' calls during installs and removals
    long otherCalls = 0;
    long crashes = 0;
    std::map<std::string, long> refused;
    std::vector<std::string> crashLines;
};

// Two other threads call the function over and over while this one installs and removes a hook. They are
// new for each site: a thread that ran through earlier hooks keeps stale words pointing into them on its
// stack, and the kit would then rightly keep refusing sites near those removed hooks.
class OtherCallers
{
  public:
    OtherCallers(const RealFunction& function, void* address, std::uint64_t expected)
    {
        // The lambda takes its own copies of the table row, the address and the expected digest,
        // but shares the counters through `this`, so the object must outlive the threads.
        for (auto& thread : threads_)
            thread = std::thread(
                [=, this]
                {
                    long calls = 0, wrong = 0;
                    do
                    {
                        // The loop tests the flag after the call, so each thread makes at least
                        // one, even if Stop comes at once.
                        wrong += function.run(address) != expected;
                        // Counts a thread as started after its first complete call. The
                        // constructor waits for both, so the site is not changed before the code
                        // has run on the two threads.
                        if (++calls == 1) started_.fetch_add(1);
                    } while (!stop_.load(std::memory_order_relaxed));
                    // The totals are kept in locals and added once at the end, which keeps the
                    // threads from contending for the shared counters during the calls.
                    calls_ += calls;
                    wrong_ += wrong;
                });
        while (started_.load() < std::size(threads_)) // both are calling before the install begins
            std::this_thread::yield();
    }
    // Stops them and adds their calls and wrong results to `tally`.
    void Stop(Tally& tally)
    {
        stop_ = true;
        // The counters are complete only after the joins. Stop must run before the object is
        // destroyed, because destroying a thread that is still joinable ends the process.
        for (auto& thread : threads_)
            thread.join();
        tally.otherCalls += calls_;
        tally.wrongOther += wrong_;
    }

  private:
    // Filled in the constructor's body, when the members declared below are already initialized,
    // so the new threads can use them at once.
    std::thread threads_[2];
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> started_{0};
    std::atomic<long> calls_{0}, wrong_{0};
};

// One site: install, call, remove, with the other callers running throughout.
void HookOneSite(const RealFunction& function, void* address, std::uint8_t* site, std::uint64_t expected,
                 Tally& tally)
{
    ++tally.sites;
    // 16 bytes cover even the 14-byte form of the jump that a site far from free memory needs.
    std::uint8_t before[16];
    std::memcpy(before, site, sizeof(before));
    // Created before the install and stopped after the removal, so other threads may be anywhere
    // in the function while its bytes change, in both directions.
    OtherCallers others(function, address, expected);
    HookFailure failure;
    MidFunctionHook hook = CreateMidFunctionHook(site, ReadEveryRegister, &failure);
    if (hook)
    {
        ++tally.hooked;
        tally.wrongHere += function.run(address) != expected;
        // Removes the hook explicitly while the others are still calling. Left to the destructor,
        // it would happen after Stop and after the byte comparison.
        hook.Reset();
    }
    else
    {
        ++tally.refused[DescribeHookError(failure.error)];
        // A refusal without a reason counts as refused and also as unnamed; the parent expects no
        // unnamed ones.
        tally.unnamed += failure.error == HookError::None;
    }
    others.Stop(tally);
    // Compared in both cases: a refused install must leave the site as untouched as a removed one.
    tally.bytesChanged += std::memcmp(before, site, sizeof(before)) != 0;
}

void WriteOut(const char* text, std::size_t length)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

// A line of its own, written before the first hook: a child whose output lacks it ran none of its sites.
constexpr char kBeganLine[] = "hooking\n";

// Writes one line per site as soon as it is done, so a crash later loses nothing.
void HookEveryBoundaryFrom(const RealFunction& function, void* address,
                           const std::vector<std::uint8_t*>& sites, std::size_t first, std::uint64_t expected)
{
    WriteOut(kBeganLine, std::strlen(kBeganLine));
    for (std::size_t i = first; i < sites.size(); ++i)
    {
        currentSite = i;
        currentOffset = static_cast<std::uintptr_t>(sites[i] - static_cast<std::uint8_t*>(address));
        Tally tally;
        HookOneSite(function, address, sites[i], expected, tally);
        char line[200];
        const int length = std::snprintf(line, sizeof(line), "site %ld %ld %ld %ld %ld %ld %s\n",
                                         tally.hooked, tally.unnamed, tally.bytesChanged, tally.wrongHere,
                                         tally.wrongOther, tally.otherCalls,
                                         tally.refused.empty() ? "-" : tally.refused.begin()->first.c_str());
        WriteOut(line, static_cast<std::size_t>(length));
    }
}

// Includes the module because some names occur twice: "ntdll.dll!qsort" and "msvcrt.dll!qsort" are
// different code.
std::string Name(const RealFunction& function)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%ls!%s", function.module, function.name);
    return text;
}

// ---- A child process per function, restarted behind each crash -----------------------------------------

constexpr char kChildTest[] = "HookRealCode.DISABLED_SweepOneFunctionInThisProcess";
constexpr int kMaxRestarts = 25; // crashes recorded per function before its sweep gives up
constexpr int kMaxReruns = 2;    // children per function run again because they never began to hook

std::string EnvironmentValue(const char* name)
{
    char value[64] = {};
    const DWORD size = GetEnvironmentVariableA(name, value, sizeof(value));
    // On success the size leaves out the terminator and is below the buffer's. A value too long
    // reports the size it needs, which is at least that of the buffer, and a missing one reports
    // 0; both give an empty string.
    return size > 0 && size < sizeof(value) ? value : "";
}

// What the parent can know of one child: whether it started, how it ended, and all it wrote (its standard
// output and error share one pipe).
struct ChildRun
{
    DWORD startError = 0; // GetLastError of a CreateProcess that failed; 0 once the child started
    DWORD exitCode = 0;
    std::string output;
};

// Runs this executable's child test on function `index` from site `first` and waits for it to end.
ChildRun RunChild(std::size_t index, std::size_t first)
{
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_also_run_disabled_tests --gtest_filter=";
    command += std::wstring(kChildTest, kChildTest + std::strlen(kChildTest));
    SetEnvironmentVariableA("TARVOSA_SWEEP_FUNCTION", std::to_string(index).c_str());
    SetEnvironmentVariableA("TARVOSA_SWEEP_FROM", std::to_string(first).c_str());

    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ChildPipe(readEnd, writeEnd, false);
    STARTUPINFOW startup = StandardHandles(GetStdHandle(STD_INPUT_HANDLE), writeEnd);
    PROCESS_INFORMATION process{};
    ChildRun child;
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    if (!started) child.startError = GetLastError();
    CloseHandle(writeEnd);
    if (started)
    {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0)
            child.output.append(buffer, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &child.exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(readEnd);
    return child;
}

// Whether the child came as far as its first hook: it wrote the line that goes before it, or a crash line.
bool BeganToHook(const ChildRun& child)
{
    const std::string& out = child.output;
    return out.find(std::string("\n") + kBeganLine) != std::string::npos || out.rfind(kBeganLine, 0) == 0 ||
           out.find("\ncrash ") != std::string::npos;
}

// What became of a child that wrote no crash line: why it never started or never began to hook, or how it
// ended, then `note`, and the end of what it wrote.
std::string DescribeChild(std::size_t first, long sitesDone, const ChildRun& child, const char* note = "")
{
    char head[200];
    const unsigned long code = child.exitCode;
    const std::size_t bytes = child.output.size();
    if (child.startError != 0)
        std::snprintf(head, sizeof(head),
                      "the child for sites from %zu did not start: CreateProcess error %lu", first,
                      static_cast<unsigned long>(child.startError));
    else if (!BeganToHook(child))
        std::snprintf(head, sizeof(head),
                      "the child for sites from %zu ended before its first hook, exit code 0x%lx, %zu bytes "
                      "of output",
                      first, code, bytes);
    else
        std::snprintf(head, sizeof(head),
                      "the child for sites from %zu ended after %ld sites without a crash line, exit code "
                      "0x%lx, %zu bytes of output",
                      first, sitesDone, code, bytes);
    constexpr std::size_t kTail = 1500;
    const std::size_t tailFrom = child.output.size() > kTail ? child.output.size() - kTail : 0;
    return std::string(head) + note +
           (child.output.empty() ? "\n" : ", ending:\n" + child.output.substr(tailFrom));
}

// Now and then, while other programs run under the same Wine server, a process ends at once with status 1
// and writes nothing (the end-to-end tests see it of the stand-in game). A child that ended without the
// line it writes before its first hook, or was not created, ran none of its sites: it is run again, a few
// times. One that began to hook is never run again here, however it ended. `reruns` gets a line for each.
ChildRun RunChildUntilItBegins(std::size_t index, std::size_t first, std::string& reruns)
{
    ChildRun child = RunChild(index, first);
    for (int rerun = 0; rerun < kMaxReruns && !BeganToHook(child); ++rerun)
    {
        reruns += "    " + DescribeChild(first, 0, child, "; run again");
        child = RunChild(index, first);
    }
    return child;
}

// Adds a child's "site" lines to `tally`; gives the index of the site it crashed at, or -1.
long ReadChild(const std::string& output, Tally& tally)
{
    long crashedAt = -1;
    std::size_t start = 0;
    while (start < output.size())
    {
        std::size_t end = output.find('\n', start);
        // The last line may lack its newline if the child ended in the middle of writing.
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        long h = 0, u = 0, b = 0, wh = 0, wo = 0, oc = 0;
        unsigned long long site = 0, offset = 0, code = 0, at = 0;
        char reason[80] = {};
        // The reason may contain spaces, so it is read up to the line's end and not as a word.
        // Lines that match neither pattern, such as gtest's own output, are passed over.
        if (std::sscanf(line.c_str(), "site %ld %ld %ld %ld %ld %ld %79[^\r\n]", &h, &u, &b, &wh, &wo, &oc,
                        reason) == 7)
        {
            ++tally.sites, tally.hooked += h, tally.unnamed += u, tally.bytesChanged += b;
            tally.wrongHere += wh, tally.wrongOther += wo, tally.otherCalls += oc;
            // `reason` is used as a map key only for refused sites, which keeps the dash of the
            // hooked ones out of the list of reasons.
            if (!h) ++tally.refused[reason];
        }
        else if (std::sscanf(line.c_str(), "crash %llx %llx %llx %llx", &site, &offset, &code, &at) == 4)
        {
            char text[120];
            std::snprintf(text, sizeof(text), "site +0x%llx: exception 0x%llx at 0x%llx", offset, code, at);
            tally.crashLines.push_back(text);
            ++tally.crashes;
            ++tally.sites; // the site it crashed at: the sweep goes on behind it
            // The index counts from the function's first site, not from the one this child began
            // with, so the parent can continue at the next one.
            crashedAt = static_cast<long>(site);
        }
    }
    return crashedAt;
}
} // namespace

// Run by the test below in a child process, one per function (and again behind each crash).
TEST(HookRealCode, DISABLED_SweepOneFunctionInThisProcess)
{
    const std::string index = EnvironmentValue("TARVOSA_SWEEP_FUNCTION");
    ASSERT_FALSE(index.empty()) << "run by HookRealCode.EveryInstructionIsHookedOrRefusedWithItsReason";
    // The modulo keeps an index set by hand inside the table.
    const RealFunction& function = kFunctions[std::stoul(index) % std::size(kFunctions)];
    void* address = Export(function.module, function.name);
    ASSERT_NE(address, nullptr);
    // The child decodes the function again and does not receive addresses, since its modules may
    // be loaded elsewhere. Parent and child agree on site indexes because both walk the same code
    // from its start.
    const std::vector<std::uint8_t*> sites = InstructionBoundaries(FunctionBounds(address));
    // The reference result, taken in this process before the first hook. The call also builds the
    // static data that the function's runner uses, so that does not happen in the middle of a
    // sweep.
    const std::uint64_t expected = function.run(address);
    // Placed first among the vectored handlers, and before the first hook, so it sees a crash
    // ahead of handlers that are already installed.
    AddVectoredExceptionHandler(1, ReportCrash);
    HookEveryBoundaryFrom(function, address, sites, std::stoul(EnvironmentValue("TARVOSA_SWEEP_FROM")),
                          expected);
}

TEST(HookRealCode, EveryInstructionIsHookedOrRefusedWithItsReason)
{
    ASSERT_FALSE(CompressedData().empty()) << "ntdll's LZNT1 compressor gave the test data";
    const auto started = std::chrono::steady_clock::now();
    Tally total;
    for (std::size_t index = 0; index < std::size(kFunctions); ++index)
    {
        const RealFunction& function = kFunctions[index];
        const std::string name = Name(function);
        void* address = Export(function.module, function.name);
        ASSERT_NE(address, nullptr) << name << " is exported";
        const Bounds bounds = FunctionBounds(address);
        ASSERT_NE(bounds.begin, nullptr) << name << " has its own function-table entry";
        const std::vector<std::uint8_t*> sites = InstructionBoundaries(bounds);
        ASSERT_FALSE(sites.empty()) << name << " decodes from its first byte to its end";
        const std::uint64_t expected = function.run(address);
        ASSERT_EQ(function.run(address), expected) << name << " gives the same result every time";

        Tally tally;
        std::string unexplained; // children that ended early or failed without a crash line
        std::string reruns;      // children that never began to hook, run again
        long failedExits = 0;
        long from = 0;
        for (int run = 0; run <= kMaxRestarts && from >= 0 && static_cast<std::size_t>(from) < sites.size();
             ++run)
        {
            const ChildRun child = RunChildUntilItBegins(index, static_cast<std::size_t>(from), reruns);
            const long sitesBefore = tally.sites;
            const long crashedAt = ReadChild(child.output, tally);
            const bool failed = crashedAt < 0 && (child.startError != 0 || child.exitCode != 0);
            failedExits += failed;
            if (failed || (crashedAt < 0 && static_cast<std::size_t>(tally.sites) < sites.size()))
                unexplained += "\n    " + DescribeChild(static_cast<std::size_t>(from),
                                                        tally.sites - sitesBefore, child);
            from = crashedAt < 0 ? -1 : crashedAt + 1;
        }
        const long unswept = static_cast<long>(sites.size()) - tally.sites;
        std::printf(
            "%-24s %5zu bytes %4zu sites: %4ld hooked %4ld refused %3ld crashed; wrong results %ld here, "
            "%ld of %ld on the other threads\n",
            name.c_str(), static_cast<std::size_t>(bounds.end - bounds.begin), sites.size(), tally.hooked,
            tally.sites - tally.hooked - tally.crashes, tally.crashes, tally.wrongHere, tally.wrongOther,
            tally.otherCalls);
        for (const std::string& crash : tally.crashLines)
            std::printf("    crash at %s\n", crash.c_str());
        std::printf("%s", reruns.c_str());
        EXPECT_EQ(unswept, 0) << name << ": every site was tried (the sweep gives up after " << kMaxRestarts
                              << " crashes)" << unexplained;
        EXPECT_EQ(failedExits, 0) << name << ": a child without a crash line started and exited with 0"
                                  << (unswept == 0 ? unexplained : " (see above)");
        EXPECT_EQ(tally.crashes, 0) << name;
        EXPECT_EQ(tally.unnamed, 0) << name << ": a refused site says why";
        EXPECT_EQ(tally.bytesChanged, 0)
            << name << ": a refused or removed hook leaves the function's own bytes";
        EXPECT_EQ(tally.wrongHere + tally.wrongOther, 0) << name;
        total.sites += static_cast<long>(sites.size());
        total.hooked += tally.hooked;
        total.crashes += tally.crashes;
        total.wrongHere += tally.wrongHere;
        total.wrongOther += tally.wrongOther;
        total.otherCalls += tally.otherCalls;
        for (const auto& [reason, count] : tally.refused)
            total.refused[reason] += count;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    long refused = 0;
    for (const auto& [reason, count] : total.refused)
        refused += count;
    std::printf(
        "%zu functions, %ld sites: %ld hooked, %ld refused, %ld crashed; wrong results %ld here, %ld of %ld "
        "on the other threads; %.1f s\n",
        std::size(kFunctions), total.sites, total.hooked, refused, total.crashes, total.wrongHere,
        total.wrongOther, total.otherCalls, seconds);
    for (const auto& [reason, count] : total.refused)
        std::printf("  refused, %s: %ld\n", reason.c_str(), count);
    EXPECT_GT(total.hooked, 0);
}
