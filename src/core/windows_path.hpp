// Path rules that keep image and output names portable to Windows.
//
// These are pure text rules on the path's bytes; they hold on Linux too, so a
// name chosen here can travel to the Windows side unchanged. Nothing here
// touches the file system.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morva {

// Refuses, in this order (all invalid input):
//   device and NT namespace prefixes (\\.\, \\?\, \??\, \device\, any case):
//     "device and NT namespace paths are not supported";
//   a ":" in the last component: "Windows alternate data stream paths are not supported";
//   a reserved device stem (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9,
//     COM/LPT with a superscript 1-3): "Windows reserved device names are not supported";
//   a trailing space or dot: "Windows paths ending in spaces or dots are not supported";
//   a ":" anywhere but the second byte: "Windows alternate data stream paths are not supported".
Status windows_path_check(std::string_view path);

// True for a reserved Windows device stem, given upper-cased with its trailing
// spaces removed: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and
// COM/LPT with a superscript 1-3.
bool windows_reserved_stem(std::string_view stem);

// \\?\UNC\server\share\rest -> \\server\share\rest; \\?\C:\rest -> C:\rest;
// any other path unchanged.
std::string path_strip_verbatim_prefix(std::string_view path);

}  // namespace morva
