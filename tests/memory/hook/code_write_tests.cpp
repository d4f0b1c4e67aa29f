// Stores into code that other threads run: the bytes land whole wherever they sit, and bytes around them
// that change meanwhile keep their changes.
#include "memory/hook/code_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

namespace
{
TEST(StoreCode, WritesEveryWidthAtEveryPlaceOfAWordAndAcrossTwo)
{
    const std::uint8_t value[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    for (const std::size_t size : {1u, 2u, 4u, 8u})
        for (std::size_t offset = 0; offset < 16; ++offset)
        {
            SCOPED_TRACE(testing::Message() << size << " bytes at +" << offset);
            alignas(8) std::uint8_t code[32];
            std::memset(code, 0x90, sizeof(code));
            ASSERT_TRUE(StoreCode(code + offset, value, size));
            for (std::size_t i = 0; i < sizeof(code); ++i)
            {
                const bool inside = i >= offset && i < offset + size;
                EXPECT_EQ(code[i], inside ? value[i - offset] : 0x90) << "byte " << i;
            }
        }
}

// Another thread keeps changing the byte next to the stored ones, in the same aligned word: a store that
// read and wrote the whole word without comparing would lose some of its changes.
TEST(StoreCode, KeepsWhatChangesBesideTheBytesInTheSameWord)
{
    alignas(8) static std::uint8_t code[8] = {};
    std::atomic_ref<std::uint8_t> counter(code[7]);
    std::atomic<bool> done{false};
    long increments = 0;
    std::thread neighbour(
        [&]
        {
            while (!done.load(std::memory_order_relaxed))
            {
                counter.fetch_add(1);
                ++increments;
            }
        });
    for (int i = 0; i < 200000; ++i)
    {
        const std::uint16_t value = static_cast<std::uint16_t>(i);
        ASSERT_TRUE(StoreCode(code + 2, &value, sizeof(value)));
    }
    done = true;
    neighbour.join();
    EXPECT_EQ(code[7], static_cast<std::uint8_t>(increments));
    EXPECT_EQ(code[2] | code[3] << 8, 199999 & 0xFFFF);
}
} // namespace
