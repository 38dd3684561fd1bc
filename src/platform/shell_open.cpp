#include "platform/shell_open.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/shell_process.hpp"

namespace morva::platform {
namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string file_mime_type(const std::filesystem::path& path) {
  if (!process_find_on_path("xdg-mime").empty()) {
    auto out = process_run_capture({"xdg-mime", "query", "filetype", path.string()});
    if (out && out->exit_code == 0) return trim(out->out);
  }
  if (!process_find_on_path("file").empty()) {
    auto out = process_run_capture({"file", "--brief", "--mime-type", "--", path.string()});
    if (out && out->exit_code == 0) return trim(out->out);
  }
  return "";
}

// True when the type has a default application, or when nothing can tell.
bool type_has_default(const std::string& mime_type) {
  if (mime_type.empty() || process_find_on_path("xdg-mime").empty()) return true;
  auto out = process_run_capture({"xdg-mime", "query", "default", mime_type});
  if (!out || out->exit_code != 0) return true;
  return !trim(out->out).empty();
}

// zenity reads a dialog's text as Pango markup; a file name is shown as it is.
std::string markup_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::vector<std::filesystem::path> application_folders() {
  std::vector<std::filesystem::path> out;
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home) out.emplace_back(std::filesystem::path(data_home) / "applications");
  else if (home && *home) out.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::stringstream ss(list);
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty()) out.emplace_back(std::filesystem::path(dir) / "applications");
  return out;
}

// Reads at most 1 MiB of a small text file.
std::string read_small(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::string data(1 << 20, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

}  // namespace

std::optional<DesktopApplication> desktop_entry_parse(std::string_view text, const std::string& id) {
  DesktopApplication app{id, "", ""};
  std::stringstream ss{std::string(text)};
  bool in_entry = false;
  bool hidden = false;
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line.rfind("Name=", 0) == 0 && app.name.empty()) app.name = line.substr(5);
    else if (line.rfind("Exec=", 0) == 0) app.exec = line.substr(5);
    else if (line == "NoDisplay=true" || line == "Hidden=true") hidden = true;
  }
  if (app.exec.empty() || hidden) return std::nullopt;
  if (app.name.empty()) app.name = id;
  return app;
}

std::vector<std::string> mimeinfo_cache_ids(std::string_view text, const std::string& mime_type) {
  std::vector<std::string> out;
  if (mime_type.empty()) return out;
  std::stringstream ss{std::string(text)};
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(mime_type + "=", 0) != 0) continue;
    std::stringstream ids(line.substr(mime_type.size() + 1));
    for (std::string id; std::getline(ids, id, ';');) {
      // A desktop id names a file in an applications folder, never a path.
      if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") continue;
      out.push_back(id);
    }
  }
  return out;
}

std::vector<DesktopApplication> desktop_applications_for_type(const std::string& mime_type) {
  std::vector<DesktopApplication> out;
  std::set<std::string> seen;
  const auto folders = application_folders();
  for (const auto& folder : folders) {
    for (const std::string& id : mimeinfo_cache_ids(read_small(folder / "mimeinfo.cache"), mime_type)) {
      if (!seen.insert(id).second) continue;
      for (const auto& f : folders) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(f / id, ec)) continue;
        if (auto app = desktop_entry_parse(read_small(f / id), id)) {
          out.push_back(std::move(*app));
          break;
        }
      }
    }
  }
  return out;
}

std::vector<std::string> desktop_exec_arguments(const std::string& exec, const std::string& file) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) cur += exec[++i];
      else if (c == '"') quoted = false;
      else cur += c;
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(cur);

  std::vector<std::string> args;
  bool file_given = false;
  for (const std::string& w : words) {
    if (w == "%f" || w == "%F" || w == "%u" || w == "%U") {
      args.push_back(file);
      file_given = true;
      continue;
    }
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '%' && i + 1 < w.size()) {
        const char code = w[++i];
        if (code == '%') out += '%';
        else if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
          out += file;
          file_given = true;
        }
        continue;
      }
      out += w[i];
    }
    if (!out.empty()) args.push_back(out);
  }
  if (!file_given) args.push_back(file);
  return args;
}

Result<ShellOpenResult> shell_open_default(const std::filesystem::path& path) {
  if (!type_has_default(file_mime_type(path))) return ShellOpenResult::NoAssociation;
  auto out = MORVA_TRY(process_run_capture({"xdg-open", path.string()}));
  if (out.exit_code == 0) return ShellOpenResult::Opened;
  if (out.exit_code == 3) return ShellOpenResult::NoAssociation;
  return fail(ErrorKind::Other, "system file association failed: " + std::to_string(out.exit_code));
}

Result<ShellOpenResult> shell_open_with_chooser(const std::filesystem::path& path) {
  const std::string mime = file_mime_type(path);
  const auto apps = desktop_applications_for_type(mime);
  if (apps.empty())
    return fail(ErrorKind::NotFound, "application chooser closed or failed: no application is registered for " +
                                         (mime.empty() ? std::string("this file type") : mime));
  if (process_find_on_path("zenity").empty())
    return fail(ErrorKind::NotFound, "application chooser closed or failed: zenity is not installed");
  std::vector<std::string> args{"zenity",       "--list",          "--title=Morva Clone",
                                "--text=Open " + markup_escaped(path.filename().string()) + " with",
                                "--column=Application", "--column=Id", "--hide-column=2",
                                "--print-column=2"};
  for (const auto& app : apps) {
    args.push_back(app.name);
    args.push_back(app.id);
  }
  auto out = MORVA_TRY(process_run_capture(args));
  if (out.exit_code == 1) return ShellOpenResult::Cancelled;
  if (out.exit_code != 0)
    return fail(ErrorKind::Other, "application chooser closed or failed: status " + std::to_string(out.exit_code));
  const std::string chosen = trim(out.out);
  for (const auto& app : apps) {
    if (app.id != chosen) continue;
    MORVA_CHECK(process_start_detached(desktop_exec_arguments(app.exec, path.string())));
    return ShellOpenResult::Opened;
  }
  return ShellOpenResult::Cancelled;
}

}  // namespace morva::platform
