#pragma once
// The plain scan that FindPattern must agree with: every start in ascending order, every token in order.
#include "memory/pattern.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

inline const std::uint8_t* ReferenceScan(const std::uint8_t* image, std::size_t size,
                                         const std::vector<PatternByte>& tokens)
{
    const std::size_t n = tokens.size();
    if (n > size) return nullptr;
    for (std::size_t i = 0; i + n <= size; ++i)
    {
        std::size_t j = 0;
        while (j < n && (tokens[j] == -1 || tokens[j] == image[i + j]))
            ++j;
        if (j == n) return image + i;
    }
    return nullptr;
}
