/*
 * Picks a mode from the command line and, without arguments, answers framed requests from standard
 * input on standard output. The request loop serves one frame at a time: it hands the payload to a
 * handler, then writes the reply or an error frame. One handle table lives as long as the loop, so
 * a device opened by one request can be used by later reads and streams. A frame left in the
 * pending slot is served before another is read. After an error reply the loop goes on, while a
 * frame that cannot be read or written ends the program with status 1.
 */
#include "helper/helper_main.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "helper/helper_capabilities.hpp"
#include "helper/helper_data_reply.hpp"
#include "helper/helper_devices.hpp"
#include "helper/helper_frame.hpp"
#include "helper/helper_payloads.hpp"
#include "helper/helper_source_file.hpp"
#include "helper/helper_stream.hpp"
#include "helper/helper_usb_prepare.hpp"

namespace morva::helper {
namespace {

constexpr int kOutputPipeBytes = 1 << 20;

// A write may take only part of the text, so the loop drops what was taken and sends the rest.
// Errors other than an interrupted call end it silently.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The span points into the string itself, so the string must stay alive and unchanged until the
// write is done.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A raw chunk without a checksum is only copied; one with a checksum or a
// codec has work enough to spread over two encoders.
unsigned stream_encoder_count(uint8_t codec, bool checksum) {
  if (codec == 0 && !checksum) return 1;
  return available_processors() >= 4 ? 2 : 1;
}

Status stream_dispatch(StreamContext& context, const HelperFrame& frame, bool continuous) {
  auto request = MORVA_TRY(stream_device_request_decode(frame.payload));
  MORVA_CHECK(stream_request_validate(request, context.handles, continuous));
  return device_stream_start(context, request, frame.id, continuous,
                             stream_encoder_count(request.read.codec, request.read.checksum));
}

Status protocol_loop(RequestReader& reader, FrameWriter& out) {
  HandleTable handles;
  std::optional<HelperFrame> pending;
  StreamContext context{out, handles, reader, pending};
  for (;;) {
    HelperFrame frame;
    if (pending) {
      frame = std::move(*pending);
      // A moved-from optional still holds a value; without the reset the emptied frame would be
      // served again on the next round.
      pending.reset();
    } else {
      auto next = MORVA_TRY(reader.read());
      // No frame and no error means the input has ended, which leads to exit status 0.
      if (!next) return {};
      frame = std::move(*next);
    }

    uint32_t error_id = frame.id;
    std::optional<Error> failure;
    auto reply = [&](FrameKind kind, Result<std::vector<uint8_t>> payload) -> Status {
      if (!payload) {
        // The handler's error is parked and success returned, so the check around each reply call
        // ends the loop only when writing the reply fails.
        failure = std::move(payload).error();
        return {};
      }
      return out.write(kind, frame.id, *payload);
    };

    switch (frame.kind) {
      case FrameKind::SourceStat:
        MORVA_CHECK(reply(FrameKind::SourceStatReply, source_stat_handle(frame.payload)));
        break;
      case FrameKind::SourceRead:
        MORVA_CHECK(reply(FrameKind::DataReply, source_read_handle(frame.payload)));
        break;
      case FrameKind::Inventory:
        MORVA_CHECK(reply(FrameKind::InventoryReply, inventory_request_handle(frame.payload)));
        break;
      case FrameKind::OpenDevice:
        MORVA_CHECK(
            reply(FrameKind::DeviceOpened, device_open_handle(handles, frame.payload)));
        break;
      case FrameKind::ReadDevice:
        MORVA_CHECK(reply(FrameKind::DataReply, device_read_handle(handles, frame.payload)));
        break;
      case FrameKind::Capabilities:
        MORVA_CHECK(reply(FrameKind::CapabilitiesReply, capabilities_request_handle(frame.payload)));
        break;
      case FrameKind::SpeedTest:
        // The speed test gets the writer itself; an error it returns ends the loop instead of
        // becoming an error reply.
        MORVA_CHECK(speed_test_run(out, frame.id, frame.payload));
        break;
      case FrameKind::StreamDevice:
      case FrameKind::StreamDeviceContinuous: {
        auto st = stream_dispatch(context, frame, frame.kind == FrameKind::StreamDeviceContinuous);
        if (!st) {
          // A stream's error can belong to another request. If frame 7 started the stream and the
          // error carries id 9, the error frame goes out under 9.
          if (const auto* re = st.error().payload<RequestError>()) error_id = re->id;
          failure = std::move(st).error();
        }
        break;
      }
      default:
        failure = Error(ErrorKind::InvalidData, "request frame kind required");
        break;
    }
    if (failure) {
      std::string payload = error_reply_build(*failure);
      MORVA_CHECK(out.write(FrameKind::Error, error_id, bytes_of(payload)));
    }
  }
}

int protocol_mode() {
  // The copy gets a number of 3 or higher, clear of the standard streams, and is closed on exec.
  int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (input < 0) {
    write_stderr("morva-ssh-helper protocol failure: " + Error::from_errno(errno).message() + "\n");
    return 1;
  }
  RequestReader reader(input);
  // A pipe to the client (or to sshd) takes a whole megabyte of frames per
  // wake-up instead of 64 KiB; where the kernel refuses, the pipe stays as it is.
  struct stat out_stat {};
  if (::fstat(STDOUT_FILENO, &out_stat) == 0 && S_ISFIFO(out_stat.st_mode))
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kOutputPipeBytes);
  FrameWriter out(STDOUT_FILENO);
  auto st = protocol_loop(reader, out);
  if (!st) {
    write_stderr("morva-ssh-helper protocol failure: " + st.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int helper_main(int argc, char** argv) {
  // A closed channel shows up as a write error (and a protocol failure), not as
  // a signal that ends the program without a word.
  ::signal(SIGPIPE, SIG_IGN);
  // The option counts only as the sole argument; with a second one beside it the command line is
  // refused with status 2.
  if (argc == 2 && std::strcmp(argv[1], "--prepare-usb-transport") == 0) {
    auto st = usb_prepare_mode();
    if (!st) {
      write_stderr("morva-ssh-helper USB transport preparation failed: " + st.error().message() +
                   "\n");
      return 1;
    }
    return 0;
  }
  if (argc <= 1) return protocol_mode();
  write_stderr(kRefusalText);
  return 2;
}

}  // namespace morva::helper
