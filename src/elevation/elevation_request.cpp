#include "elevation/elevation_request.hpp"

#include <array>

#include "platform/elevation_process.hpp"
#include "platform/elevation_ready_event.hpp"
#include "platform/handoff_private_folder.hpp"
#include "platform/random.hpp"

namespace morva::elevation {
namespace {

namespace pf = morva::platform;

constexpr int kAttempts = 8;
const char* const kNoAcknowledge = "The elevated window did not acknowledge startup. The original window remains open.";

// The display variables a window needs, which pkexec does not pass on.
constexpr std::array<const char*, 3> kDisplayVariables = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};

}  // namespace

std::atomic<bool>& handoff_close_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

ElevationServices default_elevation_services() {
  ElevationServices s;
  s.is_elevated = [] { return pf::process_is_elevated(); };
  s.environment = process_environment_lookup();
  s.random = [](std::span<std::uint8_t> out) { return random_fill(out); };
  s.own_executable = [] { return pf::own_executable_path(); };
  s.working_directory = [] { return pf::current_working_directory(); };
  return s;
}

std::string handoff_file_name_from_random(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "handoff-";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(value >> shift) & 0xF]);
  name += ".json";
  return name;
}

std::string windows_handoff_parameters(std::string_view path) {
  std::string out = "--morva-elevated-handoff \"";
  std::size_t backslashes = 0;
  for (const char c : path) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::vector<std::string> elevation_launch_argv(const ElevationServices& services,
                                               const std::filesystem::path& executable,
                                               const std::filesystem::path& working_directory,
                                               const std::filesystem::path& handoff_path) {
  std::vector<std::string> argv = services.launcher;
  argv.push_back(services.env_program);
  argv.push_back("--chdir=" + working_directory.string());
  for (const char* name : kDisplayVariables) {
    if (!services.environment) break;
    if (auto value = services.environment(name)) argv.push_back(std::string(name) + "=" + *value);
  }
  argv.push_back(executable.string());
  argv.push_back("--morva-elevated-handoff");
  argv.push_back(handoff_path.string());
  return argv;
}

ElevationResult<ElevationOutcome> elevation_request_start(const ElevationRequest& request) {
  return elevation_request_start(request, default_elevation_services());
}

ElevationResult<ElevationOutcome> elevation_request_start(const ElevationRequest& request,
                                                          const ElevationServices& services) {
  // 1. The elevation query.
  auto elevated = services.is_elevated();
  if (!elevated) return elevation_fail(ElevationError::handoff_failed(elevated.error().message()));
  // 2. The folder.
  const std::filesystem::path folder = MORVA_ELEVATION_TRY(handoff_folder_locate(services.environment));
  // 3. Validation comes before the elevation test.
  if (auto valid = elevation_request_validate(request); !valid) return std::unexpected(valid.error());
  // 4.
  if (*elevated) return ElevationOutcome::AlreadyElevated;
  // 5.
  const FileHandle dir = MORVA_ELEVATION_TRY(handoff_folder_prepare(folder));
  // 6.
  auto json = elevation_request_write_json(request);
  if (!json) return elevation_fail(ElevationError::handoff_failed(json.error().message()));
  if (json->size() > kHandoffMaxBytes) return elevation_fail(ElevationError::invalid_setup("request exceeds size limit"));
  // 7.
  std::string name;
  FileHandle file;
  for (int attempt = 0; attempt < kAttempts && !file; ++attempt) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto r = services.random(bytes); !r) return elevation_fail(ElevationError::handoff_failed(r.error().message()));
    name = handoff_file_name_from_random(bytes);
    auto created = pf::file_create_new_in(dir, name, 0600);
    if (created) {
      file = std::move(*created);
    } else if (created.error().kind() != ErrorKind::AlreadyExists) {
      return elevation_fail(ElevationError::handoff_failed(created.error().message()));
    }
  }
  if (!file) return elevation_fail(ElevationError::handoff_failed("could not allocate a unique handoff file"));
  const std::filesystem::path path = folder / name;
  const auto fail_removing = [&](ElevationError error) {
    file.reset();
    handoff_file_remove(path);
    return elevation_fail(std::move(error));
  };
  // 8.
  if (auto secured = handoff_file_secure(file); !secured) return fail_removing(secured.error());
  // 9.
  if (auto written = file_write_all(file, *json); !written)
    return fail_removing(ElevationError::handoff_failed(written.error().message()));
  if (auto synced = file_sync(file); !synced)
    return fail_removing(ElevationError::handoff_failed(synced.error().message()));
  if (auto closed = file.close(); !closed)
    return fail_removing(ElevationError::handoff_failed(closed.error().message()));
  // 10. The ready event; a name someone else holds is not ours to wait on.
  auto event = pf::ready_event_create(handoff_ready_event_name(path));
  if (!event) return fail_removing(ElevationError::start_failed(event.error().message()));
  // 11.
  auto executable = services.own_executable();
  if (!executable) return fail_removing(ElevationError::start_failed(executable.error().message()));
  if (executable->string().find('=') != std::string::npos)
    return fail_removing(ElevationError::start_failed("program path contains \"=\" and cannot be started through env"));
  auto cwd = services.working_directory();
  if (!cwd) return fail_removing(ElevationError::start_failed(cwd.error().message()));
  // 12, 13.
  auto child = pf::process_launch(elevation_launch_argv(services, *executable, *cwd, path));
  if (!child) return fail_removing(ElevationError::start_failed(child.error().message()));
  if (services.launched) services.launched(child->pid);
  // 14.
  auto waited = pf::ready_event_wait(*event, *child, services.acknowledge_timeout);
  if (waited && *waited == pf::ReadyWaitEnd::Signalled) {
    handoff_close_flag().store(true);
    pf::process_reap_in_background(std::move(*child));
    return ElevationOutcome::Started;
  }
  if (!waited || *waited == pf::ReadyWaitEnd::TimedOut) {
    // The started process is left running; its end is reaped off this thread.
    pf::process_reap_in_background(std::move(*child));
    return fail_removing(ElevationError::start_failed(kNoAcknowledge));
  }
  // The process ended first: it is reaped here, and its status tells a
  // dismissed prompt from a failed start.
  const auto status = pf::process_exit_status(*child);
  if (status && *status == 126) {
    file.reset();
    handoff_file_remove(path);
    return ElevationOutcome::Declined;
  }
  if (status && *status == 127)
    return fail_removing(ElevationError::start_failed("pkexec could not authorize or start the program (exit status 127)"));
  return fail_removing(ElevationError::start_failed(kNoAcknowledge));
}

}  // namespace morva::elevation
