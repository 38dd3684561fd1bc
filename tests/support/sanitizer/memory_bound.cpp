// Linked into every test program of the sanitized build: a test process whose
// resident memory passes 4 GiB ends with AddressSanitizer's report naming
// itself, long before the machine's out-of-memory killer would pick some
// process (any test, or another program) to end. The tests' own peaks are well
// under 1 GiB. ASAN_OPTIONS may still set hard_rss_limit_mb, the rest of its
// options leave this one as it is.
extern "C" const char* __asan_default_options() { return "hard_rss_limit_mb=4096"; }
