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

// The X authority file this window's display connection uses: XAUTHORITY, or
// Xlib's default of ~/.Xauthority when it is not set. Under pkexec the home
// folder is root's, so the default has to be named.
std::optional<std::string> x_authority_file(const EnvironmentLookup& environment) {
  if (auto file = environment("XAUTHORITY")) return file;
  if (!environment("DISPLAY")) return std::nullopt;
  if (auto home = environment("HOME"); home && !home->empty()) return *home + "/.Xauthority";
  return std::nullopt;
}

}  // namespace

std::atomic<bool>& handoff_close_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

ElevationServices default_elevation_services() {
  ElevationServices s;
  s.is_elevated = [] { return pf::process_is_elevated(); };
  s.environment = process_environment_lookup();
  s.random = [](std::span<std::uint8_t> out) { return platform::random_fill(out); };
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
  if (services.environment) {
    for (const char* name : kDisplayVariables) {
      std::optional<std::string> value = services.environment(name);
      if (std::string_view(name) == "XAUTHORITY") value = x_authority_file(services.environment);
      if (value) argv.push_back(std::string(name) + "=" + *value);
    }
  }
  argv.push_back(executable.string());
  argv.push_back("--morva-elevated-handoff");
  argv.push_back(handoff_path.string());
  return argv;
}

ElevationResult<ElevationOutcome> elevation_request_start(const ElevationRequest& request) {
  return elevation_request_start(request, default_elevation_services());
}

namespace {

// The hand-off's JSON, within the size the elevated side accepts.
ElevationResult<std::string> handoff_json_encode(const ElevationRequest& request) {
  auto json = elevation_request_write_json(request);
  if (!json) return elevation_fail(ElevationError::handoff_failed(json.error().message()));
  if (json->size() > kHandoffMaxBytes)
    return elevation_fail(ElevationError::invalid_setup("request exceeds size limit"));
  return std::move(*json);
}

struct HandoffFile {
  std::string name;
  platform::FileHandle file;
};

// A new file under a random name in the private folder; a name already taken
// is drawn again, a few times.
ElevationResult<HandoffFile> handoff_file_create_unique(const platform::FileHandle& dir,
                                                        const ElevationServices& services) {
  HandoffFile out;
  for (int attempt = 0; attempt < kAttempts && !out.file; ++attempt) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto r = services.random(bytes); !r) return elevation_fail(ElevationError::handoff_failed(r.error().message()));
    out.name = handoff_file_name_from_random(bytes);
    auto created = pf::file_create_new_in(dir, out.name, 0600);
    if (created) {
      out.file = std::move(*created);
    } else if (created.error().kind() != ErrorKind::AlreadyExists) {
      return elevation_fail(ElevationError::handoff_failed(created.error().message()));
    }
  }
  if (!out.file) return elevation_fail(ElevationError::handoff_failed("could not allocate a unique handoff file"));
  return out;
}

// Restricts the file to its owner, then writes the JSON, syncs and closes it.
ElevationStatus handoff_file_fill(platform::FileHandle& file, const std::string& json) {
  if (auto secured = handoff_file_secure(file); !secured) return std::unexpected(secured.error());
  if (auto written = platform::file_write_all(file, json); !written)
    return elevation_fail(ElevationError::handoff_failed(written.error().message()));
  if (auto synced = platform::file_sync(file); !synced)
    return elevation_fail(ElevationError::handoff_failed(synced.error().message()));
  if (auto closed = file.close(); !closed)
    return elevation_fail(ElevationError::handoff_failed(closed.error().message()));
  return {};
}

// The command line of the elevated start: this program again, in this
// working directory, with the hand-off path.
ElevationResult<std::vector<std::string>> elevated_start_argv(const ElevationServices& services,
                                                              const std::filesystem::path& handoff_path) {
  auto executable = services.own_executable();
  if (!executable) return elevation_fail(ElevationError::start_failed(executable.error().message()));
  if (executable->string().find('=') != std::string::npos)
    return elevation_fail(
        ElevationError::start_failed("program path contains \"=\" and cannot be started through env"));
  auto cwd = services.working_directory();
  if (!cwd) return elevation_fail(ElevationError::start_failed(cwd.error().message()));
  return elevation_launch_argv(services, *executable, *cwd, handoff_path);
}

// How an elevated start ended, as its ready event and its process tell it.
enum class StartEnd { Signalled, Declined, NotAuthorised, NoAcknowledge };

StartEnd elevated_start_end(const Result<pf::ReadyWaitEnd>& waited, pf::LaunchedProcess child) {
  if (waited && *waited == pf::ReadyWaitEnd::Signalled) {
    pf::process_reap_in_background(std::move(child));
    return StartEnd::Signalled;
  }
  if (!waited || *waited == pf::ReadyWaitEnd::TimedOut) {
    // The started process is left running; its end is reaped off this thread.
    pf::process_reap_in_background(std::move(child));
    return StartEnd::NoAcknowledge;
  }
  // The process ended first: it is reaped here, and its status tells a
  // dismissed prompt from a failed start.
  const auto status = pf::process_exit_status(child);
  if (status && *status == 126) return StartEnd::Declined;
  if (status && *status == 127) return StartEnd::NotAuthorised;
  return StartEnd::NoAcknowledge;
}

}  // namespace

ElevationResult<ElevationOutcome> elevation_request_start(const ElevationRequest& request,
                                                          const ElevationServices& services) {
  auto elevated = services.is_elevated();
  if (!elevated) return elevation_fail(ElevationError::handoff_failed(elevated.error().message()));
  const std::filesystem::path folder = MORVA_ELEVATION_TRY(handoff_folder_locate(services.environment));
  // The request is validated before the elevation test: an elevated window
  // refuses a bad setup as well.
  if (auto valid = elevation_request_validate(request); !valid) return std::unexpected(valid.error());
  if (*elevated) return ElevationOutcome::AlreadyElevated;
  const platform::FileHandle dir = MORVA_ELEVATION_TRY(handoff_folder_prepare(folder));
  const std::string json = MORVA_ELEVATION_TRY(handoff_json_encode(request));
  HandoffFile handoff = MORVA_ELEVATION_TRY(handoff_file_create_unique(dir, services));
  const std::filesystem::path path = folder / handoff.name;
  const auto fail_removing = [&](ElevationError error) {
    handoff.file.reset();
    handoff_file_remove(path);
    return elevation_fail(std::move(error));
  };
  if (auto filled = handoff_file_fill(handoff.file, json); !filled) return fail_removing(filled.error());
  // A ready event name someone else holds is not ours to wait on.
  auto event = pf::ready_event_create(handoff_ready_event_name(path));
  if (!event) return fail_removing(ElevationError::start_failed(event.error().message()));
  auto argv = elevated_start_argv(services, path);
  if (!argv) return fail_removing(argv.error());
  auto child = pf::process_launch(*argv);
  if (!child) return fail_removing(ElevationError::start_failed(child.error().message()));
  if (services.launched) services.launched(child->pid);
  auto waited = pf::ready_event_wait(*event, *child, services.acknowledge_timeout);
  switch (elevated_start_end(waited, std::move(*child))) {
    case StartEnd::Signalled: handoff_close_flag().store(true); return ElevationOutcome::Started;
    case StartEnd::Declined:
      handoff.file.reset();
      handoff_file_remove(path);
      return ElevationOutcome::Declined;
    case StartEnd::NotAuthorised:
      return fail_removing(
          ElevationError::start_failed("pkexec could not authorize or start the program (exit status 127)"));
    case StartEnd::NoAcknowledge: break;
  }
  return fail_removing(ElevationError::start_failed(kNoAcknowledge));
}

}  // namespace morva::elevation
