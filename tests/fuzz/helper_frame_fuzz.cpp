// The helper's frame reader over arbitrary input, and every request decoder
// over the payloads it yields.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "helper/helper_frame.hpp"
#include "helper/helper_payloads.hpp"

using namespace morva::helper;

namespace {

// Drives the decoders twice, first with the raw input as one payload and then with the payloads
// RequestReader cuts from the same bytes. Results are discarded, so a failure shows only as a
// crash or a sanitizer report. Values that decode are passed on to the bounds checks, encoder,
// validator and JSON writer.
void decode_all(std::span<const uint8_t> p) {
  (void)helper_path_decode(p);
  (void)source_read_request_decode(p);
  (void)remote_disk_decode(p);
  (void)open_device_request_decode(p);
  (void)read_device_request_decode(p);
  (void)prepare_usb_request_decode(p);
  (void)speed_test_request_decode(p);
  if (auto s = stream_device_request_decode(p)) {
    (void)stream_request_check_bounds(*s, ~0ull, 1, true);
    (void)stream_request_check_bounds(*s, 1ull << 40, 512, false);
    (void)stream_device_request_encode(*s);
  }
  if (auto d = remote_disk_decode(p)) {
    (void)remote_disk_identity_validate(*d);
    (void)remote_disk_json_write(*d);
  }
  std::string text(reinterpret_cast<const char*>(p.data()), p.size());
  (void)error_reply_build(morva::Error(morva::ErrorKind::Other, text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  (void)helper_frame_decode(input);
  decode_all(input);

  // The reader works on a descriptor, and a memory file holds the whole input without a second
  // thread to drain it, as a pipe could need.
  int fd = memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The writes left the file offset at the end, where the reader would find no frames.
  lseek(fd, 0, SEEK_SET);
  RequestReader reader(fd, 1 << 20);
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = reader.read();
    if (!frame || !*frame) break;
    decode_all((*frame)->payload);
  }
  return 0;
}
