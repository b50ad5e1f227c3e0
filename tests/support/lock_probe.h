// Tells whether the global lock is free, by trying it from another thread.
#ifndef SEFTA_TESTS_SUPPORT_LOCK_PROBE_H_
#define SEFTA_TESTS_SUPPORT_LOCK_PROBE_H_

// True when another thread can take seftaMutex at once.
bool GlobalLockIsFree();

#endif  // SEFTA_TESTS_SUPPORT_LOCK_PROBE_H_
