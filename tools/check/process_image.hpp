#pragma once
// The main module of a running game, copied into our memory page by page.
#include "pe_image.hpp"

#include <cstdint>
#include <string>

// Opens the process for reading only, finds its main executable module and copies the module's image.
// Pages the process does not let us read stay uncommitted in the copy (`image.unreadable` counts them).
// False with a one-line reason when the process cannot be opened or its module cannot be read.
bool ReadProcessImage(std::uint32_t processId, MappedImage& image, std::string& error);
