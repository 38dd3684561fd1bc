// The memory bound of the sanitized test programs, as AddressSanitizer option
// text: a test process whose resident memory passes 4 GiB ends with the
// sanitizer's report naming itself, long before the machine's out-of-memory
// killer would pick some process (any test, or another program) to end. The
// tests' own peaks are well under 1 GiB.
#pragma once

#define MORVA_TEST_ASAN_MEMORY_BOUND "hard_rss_limit_mb=4096"
