/*
 * Reports the helper's capabilities, fills buffers with random bytes from the kernel, and runs a
 * timed stream of data frames whose content comes from random_fill. Both random sources may
 * deliver fewer bytes than requested, so each is called until the buffer is full. If the getrandom
 * call is not available, the unfilled rest is read from /dev/urandom.
 */
#include "helper/helper_capabilities.hpp"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace morva::helper {

bool processor_has_aes() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The call returns 0 when the processor does not offer leaf 1, which is reported as no AES
  // support.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_AES) != 0;
}

HelperCapabilities helper_capabilities() {
  HelperCapabilities caps;
  caps.architecture = "x86_64";
  caps.aes_hardware = processor_has_aes();
  caps.device_streaming = true;
  caps.continuous_device_streaming = true;
  caps.configurable_stream_buffer = true;
  return caps;
}

Result<std::vector<uint8_t>> capabilities_request_handle(std::span<const uint8_t> payload) {
  if (!payload.empty()) return fail(ErrorKind::InvalidData, "capabilities request must be empty");
  return capabilities_reply_encode(helper_capabilities());
}

namespace {

Status urandom_fill(std::span<uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail_errno(errno, "cannot open /dev/urandom");
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read error is saved first.
      int e = errno;
      ::close(fd);
      return fail_errno(e, "cannot read /dev/urandom");
    }
    if (n == 0) {
      ::close(fd);
      // End of file is an error here, so success always means a completely filled buffer.
      return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

Status random_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The raw system call, so an old kernel's ENOSYS is seen here whatever the
    // C library would do about it.
    long n = ::syscall(SYS_getrandom, out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already delivered are kept; only the remainder goes to the fallback.
      if (errno == ENOSYS) return urandom_fill(out.subspan(done));
      return fail_errno(errno, "getrandom failed");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status speed_test_run(FrameWriter& out, uint32_t id, std::span<const uint8_t> payload) {
  auto request = MORVA_TRY(speed_test_request_decode(payload));
  uint8_t seconds = request.duration_seconds;
  // The duration is checked before the first frame, so a refused request writes nothing to the
  // stream.
  if (seconds != 5 && seconds != 10 && seconds != 30)
    return fail(ErrorKind::InvalidInput, "unsupported speed test duration");
  MORVA_CHECK(out.write(FrameKind::SpeedTestStarted, id, {}));
  std::vector<uint8_t> buffer(kSpeedTestBufferBytes);
  MORVA_CHECK(random_fill(buffer));
  // The clock starts after the buffer is filled, so generating random data does not use up test
  // time. A steady clock is unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Time is checked only between frames, so a slow write can carry the test past its deadline.
  while (std::chrono::steady_clock::now() < deadline)
    MORVA_CHECK(out.write(FrameKind::SpeedTestData, id, buffer));
  return out.write(FrameKind::SpeedTestEnd, id, {});
}

}  // namespace morva::helper
