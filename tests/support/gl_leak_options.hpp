// For a test program that opens a real GL window, included by one of its
// files only: the GL driver keeps allocations for the life of the process, so
// the address sanitizer does not check for leaks at exit.
#pragma once

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
