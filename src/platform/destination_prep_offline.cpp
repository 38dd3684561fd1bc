/*
 * Marks a disk offline by storing true under its serial; an empty serial is refused before the
 * store is touched.
 */
#include "platform/destination_prep_offline.hpp"

#include "platform/offline_store.hpp"

namespace morva::platform {

Status destination_prep_set_offline(const std::string& serial) {
  if (serial.empty()) return fail(ErrorKind::InvalidInput, "destination has no serial to take offline");
  return offline_store_set(serial, true);
}

}  // namespace morva::platform
