#pragma once
// Stores into code that other threads may be executing, so that no processor ever fetches a mix of old and
// new bytes.
#include <cstddef>

// Writes `size` bytes (1 to 8) at `address`, which the caller has made writable: with one compare-exchange
// of the aligned 8-byte word that holds them all, or, where they straddle two such words, with every other
// thread frozen. False, with nothing written, when a thread could not be held still.
bool StoreCode(void* address, const void* bytes, std::size_t size);
