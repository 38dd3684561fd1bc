/*
 * Builds the command line for a disk tool, with the target path as the last argument, and turns
 * the result of `run_ok` into the returned bool. An sfdisk script is handed to `run_ok` beside the
 * arguments, not placed among them.
 */
#include "support/fixtures.hpp"

#include "support/process.hpp"

namespace morva::test {

bool sfdisk_apply(const std::filesystem::path& target, const std::string& script, unsigned sector_size) {
  std::vector<std::string> argv = {"sfdisk", "--no-reread", "--no-tell-kernel", "-q"};
  // 512 adds no option, while 4096 adds `--sector-size 4096`.
  if (sector_size != 512) {
    argv.push_back("--sector-size");
    argv.push_back(std::to_string(sector_size));
  }
  argv.push_back(target.string());
  return run_ok(argv, script).has_value();
}

bool sgdisk_run(const std::filesystem::path& target, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sgdisk"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(target.string());
  return run_ok(argv).has_value();
}

bool mkfs(const std::string& kind, const std::filesystem::path& target, const std::vector<std::string>& extra) {
  std::vector<std::string> argv;
  if (kind == "ext4") {
    argv = {"mkfs.ext4", "-q", "-F"};
  } else if (kind == "vfat") {
    argv = {"mkfs.vfat"};
  } else if (kind == "ntfs") {
    argv = {"mkntfs", "-q", "-F", "-f"};
  } else {
    // Another kind names its tool directly: "xfs" runs `mkfs.xfs`, with no force option unless
    // `extra` brings it.
    argv = {"mkfs." + kind};
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(target.string());
  return run_ok(argv).has_value();
}

}  // namespace morva::test
