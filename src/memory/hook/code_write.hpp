#pragma once
// Stores into code that other threads may be executing, so that no processor ever fetches a mix of old and
// new bytes.
#include <cstddef>
#include <cstdint>

// Writes `size` bytes (1 to 8) at `address`, which the caller has made writable: with one compare-exchange
// of the aligned 8-byte word that holds them all, or, where they straddle two such words, with every other
// thread frozen. False, with nothing written, when a thread could not be held still.
bool StoreCode(void* address, const void* bytes, std::size_t size);

// Writes `length` bytes at `address`, made writable by the caller, while every other thread is held still:
// a plain copy, then the processor's instruction cache is told.
void WriteHeldCode(void* address, const void* bytes, std::size_t length);

// Makes the pages of a code range writable (and keeps them executable) for the object's life. Each page
// gets back exactly the protection it had before the first change when the last range holding it lets
// go, however many ranges share the page, in whatever order they end, and when a range straddles two
// pages. Ranges that change the same page at once (hooks of one batch, say) hold it together.
class WritableCode
{
  public:
    WritableCode(void* address, std::size_t length);
    ~WritableCode();
    WritableCode(const WritableCode&) = delete;
    WritableCode& operator=(const WritableCode&) = delete;
    bool Ok() const { return ok_; } // false: nothing was changed

  private:
    std::uintptr_t firstPage_;
    std::uintptr_t lastPage_;
    bool ok_ = false;
};
