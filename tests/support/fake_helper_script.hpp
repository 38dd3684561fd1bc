// The scriptable fake helper (morva-fake-helper) as tests drive it.
//
// The program speaks the helper's frame protocol on stdin/stdout from a script
// named by $MORVA_FAKE_HELPER_SCRIPT, so it runs when started exactly as the
// real helper is (no arguments, also through sudo with the variable kept). One
// command per line; TEXT takes the rest of the line with the escapes \n \r \t
// \\ and \xHH; KIND is a number (0x.. or decimal); the "current id" is the id
// of the last request read.
//
//   expect KIND          read one request frame of that kind (exit 3 otherwise; 0 at end of input)
//   reply KIND TEXT      a frame with the current id and TEXT as payload
//   reply-id DELTA KIND TEXT   the same with the id plus DELTA
//   header KIND LENGTH   only the 12-byte header of a frame announcing LENGTH bytes
//   frame KIND LENGTH    a whole frame of LENGTH zero bytes
//   raw HEX              bytes as they are
//   text TEXT            text as it is (what a shell or loader prints)
//   stderr TEXT          text on standard error
//   sleep MILLIS         pause, then continue
//   ack                  0x89 echoing the last request's payload; starts the stream cursor
//   chunks N             the next N chunks of the stream (pattern data, the request's codec)
//   chunk-offset DELTA   the next chunk claiming its offset plus DELTA (the cursor advances)
//   chunk-short BYTES    the next chunk holding only BYTES bytes of data (the cursor advances)
//   end                  the stream's end frame;  end-bad: one whose offset is 1 too far
//   read-prefixed        read a u32 big-endian length and that many bytes (the USB request)
//   save PATH            write the last request's payload to PATH
//   wait-eof             read the input until it ends
//   exit STATUS          leave at once with STATUS
//   first-run-only PATH  the lines up to the next "all-runs" run only when PATH
//                        does not exist yet (the first start creates it), so a
//                        helper started again after a reconnect goes on past them
//
// When the script ends the program waits for the end of its input and exits 0.
// Started with --prepare-usb-transport, it follows $MORVA_FAKE_HELPER_USB_SCRIPT
// instead when that is set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morva::test {

// The byte every fake stream carries at source offset `offset`.
inline uint8_t fake_pattern_byte(uint64_t offset) {
  return static_cast<uint8_t>((offset * 131u) ^ (offset >> 9) ^ (offset >> 17));
}
inline std::vector<uint8_t> fake_pattern(uint64_t offset, size_t length) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = fake_pattern_byte(offset + i);
  return out;
}

// The fake helper built with the tests.
std::string fake_helper_path();

// Writes `lines` as a script into `dir` and returns the environment that
// selects it.
std::map<std::string, std::string> fake_helper_env(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& lines);

}  // namespace morva::test
