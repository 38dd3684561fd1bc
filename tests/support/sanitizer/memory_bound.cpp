// Linked into every test program of the sanitized build: the sanitizer's
// default options are the memory bound. A test program with default options of
// its own (support/gl_leak_options.hpp) defines them over this weak one and
// names the bound there too. ASAN_OPTIONS may still set hard_rss_limit_mb; its
// other options leave the bound as it is.
#include "support/sanitizer/memory_bound.hpp"

extern "C" __attribute__((weak)) const char* __asan_default_options() { return MORVA_TEST_ASAN_MEMORY_BOUND; }
