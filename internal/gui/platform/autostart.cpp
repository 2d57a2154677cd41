// autostart.cpp: the autostart entry as an XDG desktop entry, which the
// desktop session starts at login.
#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/gui/platform/backend.hpp"
#include "internal/gui/platform/paths.hpp"
#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::platform {
namespace {

constexpr const char* kAutostartFeature = "autostart";
constexpr const char* kGroup = "Desktop Entry";
// Far above any entry we write; a larger file is not ours to parse.
constexpr size_t kEntryLimit = 64 * 1024;

base::Error AutostartFailure(base::Error cause) {
  return MakeFailure(FailureKind::kOperational, kAutostartFeature, std::move(cause));
}

// Characters the Desktop Entry rules reserve: an argument holding one is
// quoted.
bool Reserved(char c) {
  static constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

// One argument of an Exec value, before the key file's own escaping.
std::string QuoteArgument(std::string_view arg) {
  bool quote = arg.empty();
  for (char c : arg) quote = quote || Reserved(c);
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // a field code otherwise
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  if (quote) out.push_back('"');
  return out;
}

// A key file's escaping of a string value.
std::string EscapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string EntryText(const AutostartSpec& spec) {
  return "[Desktop Entry]\nType=Application\nName=" + EscapeValue(spec.name) +
         "\nExec=" + DesktopExecLine(spec.executable, spec.args) + "\n";
}

// The raw Exec value of an entry, or nothing when the entry has none or
// cannot be read as a key file.
std::optional<std::string> EntryExec(const std::string& bytes) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> exec;
  if (g_key_file_load_from_data(kf, bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr)) {
    // The value as written, escapes and all, so the comparison is byte for byte.
    if (gchar* v = g_key_file_get_value(kf, kGroup, "Exec", nullptr)) {
      exec = v;
      g_free(v);
    }
  }
  g_key_file_free(kf);
  return exec;
}

}  // namespace

std::string DesktopExecLine(std::string_view executable, const std::vector<std::string>& args) {
  const std::string program = base::CleanPath(executable);
  std::string line;
  if (program.find('%') != std::string::npos) {
    // GIO looks for the program under its written name, before "%%" becomes
    // "%", and drops an entry whose program it cannot find; a shell started
    // under a plain name runs the program instead.
    line = "/bin/sh -c " + QuoteArgument("exec \"$0\" \"$@\"") + " ";
  }
  line += QuoteArgument(program);
  for (const std::string& a : args) {
    line.push_back(' ');
    line += QuoteArgument(a);
  }
  return EscapeValue(line);
}

std::filesystem::path LinuxBackend::AutostartFolder() const {
  if (!options_.autostart_folder.empty()) return options_.autostart_folder;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string_view config = xdg != nullptr ? base::TrimSpace(xdg) : std::string_view();
  if (base::IsAbsPath(config)) return std::filesystem::path(base::CleanPath(config)) / "autostart";
  return winlayer::HomeDir() / ".config" / "autostart";
}

base::Result<AutostartState> LinuxBackend::AutostartStatus(const base::Context& ctx, const AutostartSpec& spec) {
  TAVREL_TRY(ctx.Err());
  if (auto st = ValidateAutostartID(spec.id); !st) return base::Fail(AutostartFailure(st.error()));
  const std::filesystem::path entry = AutostartFolder() / (spec.id + ".desktop");
  AutostartState state{.source = entry.string()};
  auto bytes = base::ReadFileLimited(entry, kEntryLimit);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return state;
    return base::Fail(AutostartFailure(bytes.error()));
  }
  state.enabled = true;
  const auto exec = EntryExec(*bytes);
  state.current = exec && *exec == DesktopExecLine(spec.executable, spec.args);
  return state;
}

base::Status LinuxBackend::SetAutostart(const base::Context& ctx, const AutostartSpec& spec, bool enabled) {
  TAVREL_TRY(ctx.Err());
  if (auto st = ValidateAutostartID(spec.id); !st) return base::Fail(AutostartFailure(st.error()));
  const std::filesystem::path entry = AutostartFolder() / (spec.id + ".desktop");
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(entry, ec);
    if (ec) return base::Fail(AutostartFailure(base::Error::New(base::Sprintf("remove %s: %s", entry, ec.message()))));
    return base::Ok();
  }
  if (base::TrimSpace(spec.name).empty())
    return base::Fail(AutostartFailure(base::Error::New("autostart name is required")));
  if (auto st = RequireAbsolutePath(spec.executable); !st) {
    return base::Fail(AutostartFailure(base::Errorf("executable: %w", st.error())));
  }
  auto written = base::WriteFileAtomic(entry, EntryText(spec), {.mode = 0600, .create_dir = true});
  if (!written) return base::Fail(AutostartFailure(written.error()));
  return base::Ok();
}

}  // namespace tavrel::platform
