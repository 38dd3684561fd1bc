// For a test program that opens a real GL window, included by one of its
// files only: the GL driver keeps allocations for the life of the process, so
// the address sanitizer does not check for leaks at exit. The program keeps
// the memory bound of every test program.
#pragma once

#include "support/sanitizer/memory_bound.hpp"

extern "C" const char* __asan_default_options() { return "detect_leaks=0:" MORVA_TEST_ASAN_MEMORY_BOUND; }
