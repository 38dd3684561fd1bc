#include "browse/clipboard_publication.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/device_tree.hpp"

namespace morva::browse {
namespace {

void put_u32(std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

Result<std::vector<std::uint8_t>> block_allocate(const std::vector<std::filesystem::path>& paths) {
  try {
    return dropfiles_block_build(paths);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::Other,
                std::string("Could not allocate global memory object: ") + std::strerror(ENOMEM));
  }
}

Status block_set(platform::ClipboardBackend& backend, const std::filesystem::path& path) {
  const std::filesystem::path listed = MORVA_TRY(platform::clipboard_file_list_path(path));
  std::vector<std::uint8_t> block = MORVA_TRY(block_allocate({listed}));
  Status set = backend.set_data(platform::kClipboardFormatHdrop, std::move(block));
  if (!set) return fail(set.error().kind(), "SetClipboardData failed with error: " + set.error().message());
  return {};
}

}  // namespace

std::vector<std::uint8_t> dropfiles_block_build(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::u16string> names;
  std::size_t size = platform::kDropFilesHeaderBytes + 2;
  for (const auto& path : paths) {
    names.push_back(platform::utf16_from_utf8(path.string()));
    size += 2 * (names.back().size() + 1);
  }
  std::vector<std::uint8_t> block(size, 0);
  put_u32(block, 0, platform::kDropFilesHeaderBytes);
  put_u32(block, 16, 1);
  std::size_t at = platform::kDropFilesHeaderBytes;
  for (const std::u16string& name : names) {
    for (char16_t unit : name) {
      block[at++] = static_cast<std::uint8_t>(unit & 0xFF);
      block[at++] = static_cast<std::uint8_t>(unit >> 8);
    }
    at += 2;
  }
  return block;
}

Status clipboard_file_drop_publish(ClipboardContext& context, const std::filesystem::path& path) {
  if (!context.backend) {
    context.backend = context.make ? MORVA_TRY(context.make()) : MORVA_TRY(platform::x11_clipboard_owner_start());
  }
  platform::ClipboardBackend& backend = *context.backend;
  MORVA_CHECK(platform::clipboard_open_with_retries(backend, context.retry));
  Status set = block_set(backend, path);
  Status closed = backend.close();
  if (!set) return set;
  return closed;
}

}  // namespace morva::browse
