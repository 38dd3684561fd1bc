#include "transfer/job_path_text.hpp"

#include <filesystem>

namespace morva::transfer {

bool job_path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool job_paths_equal(std::string_view a, std::string_view b) {
  return std::filesystem::path(a) == std::filesystem::path(b);
}

}  // namespace morva::transfer
