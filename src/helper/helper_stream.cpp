#include "helper/helper_stream.hpp"

namespace morva::helper {

Status device_stream_start(StreamContext&, const StreamDeviceRequest&, uint32_t, bool, unsigned) {
  return fail(ErrorKind::Unsupported, "device streaming is not available");
}

}  // namespace morva::helper
