/*
 * Gives tests the program's path and a script file for it, handed over through an environment
 * variable.
 */
#include "support/fake_helper_script.hpp"

#include <fstream>

namespace morva::test {

std::string fake_helper_path() { return std::string(MORVA_BINARY_DIR) + "/morva-fake-helper"; }

std::map<std::string, std::string> fake_helper_env(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& lines) {
  // Numbers the scripts within this process, so several in one folder do not overwrite each other.
  static int counter = 0;
  std::filesystem::path path = dir / ("fake-helper-" + std::to_string(++counter) + ".script");
  std::ofstream out(path, std::ios::binary);
  for (const auto& line : lines) out << line << '\n';
  return {{"MORVA_FAKE_HELPER_SCRIPT", path.string()}};
}

}  // namespace morva::test
