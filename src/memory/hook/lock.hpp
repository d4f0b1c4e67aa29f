#pragma once
// Holds an SRW lock exclusively for one scope. Nothing inside the window in which other threads are
// frozen waits for one of the kit's locks, so a frozen holder cannot stall the installer.
#include <windows.h>

class ExclusiveLock
{
  public:
    explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  private:
    SRWLOCK& lock_;
};
