// The systemd user service of the driver: unit file place and text, the
// systemctl runner, the state query and the steps of the service actions.
#include "service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "settings.hpp"
#include "system_error.hpp"
#include "text.hpp"
#include "write_all.hpp"

extern char** environ;

namespace e_tarvo::gui {

namespace {

namespace fs = std::filesystem;
using e_tarvo_driver::system_error_text;

constexpr const char* SYSTEMCTL = "systemctl";
constexpr const char* NULL_DEVICE = "/dev/null";
constexpr mode_t UNIT_FILE_MODE = 0644;

std::vector<std::string> service_args(std::string_view verb) {
  return {"--user", std::string(verb), std::string(SERVICE_NAME)};
}

// The specifier escape of unit files: a literal '%' is written "%%".
std::string escape_specifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string quoted_word(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

bool has_control_character(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The path in the form the service manager accepts in a unit: no "." or ".."
// components and no repeated or final slash. Lexical only: symbolic links are
// not followed, so the path names the folder as the user's settings name it.
std::string normalised_unit_path(const fs::path& path) {
  std::string out = path.lexically_normal().native();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The configuration folder as the unit names it: its normalised path when
// that is the folder itself (same device and inode), else its real path. The
// two differ when a symbolic link comes before a "..": the system resolves
// the ".." from the link's target, the normalised path drops the link. A
// relative folder, which the unit cannot name, and a folder that does not
// exist keep the normalised path.
fs::path unit_folder_path(const fs::path& dir) {
  const fs::path normalised = normalised_unit_path(dir);
  if (normalised.is_relative()) return normalised;
  std::error_code ec;
  if (fs::equivalent(normalised, dir, ec)) return normalised;
  fs::path real = fs::canonical(dir, ec);
  return ec ? normalised : real;
}

// A path the service manager would refuse or misread in the unit file.
std::optional<std::string> unusable_unit_path(std::string_view path, std::string_view what) {
  if (!path.starts_with('/')) return fmt::format("{} n'est pas un chemin absolu : {}", what, path);
  if (has_control_character(path)) return fmt::format("{} contient un caractère de contrôle", what);
  return std::nullopt;
}

// Starts systemctl with `args`; stdin on the null device, stdout to
// `stdout_fd` and stderr to the null device when given, else inherited.
std::expected<pid_t, int> spawn_systemctl(const std::vector<std::string>& args,
                                          std::optional<int> stdout_fd) {
  std::vector<char*> argv;
  std::string program = SYSTEMCTL;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, NULL_DEVICE, O_RDONLY, 0);
  if (rc == 0 && stdout_fd) {
    rc = ::posix_spawn_file_actions_adddup2(&actions, *stdout_fd, STDOUT_FILENO);
    if (rc == 0)
      rc = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, NULL_DEVICE, O_WRONLY, 0);
  }
  // The program ignores SIGPIPE; systemctl gets the default action back.
  posix_spawnattr_t attr;
  if (rc == 0) rc = ::posix_spawnattr_init(&attr);
  const bool attr_made = rc == 0;
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &default_signals);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, SYSTEMCTL, &actions, &attr, argv.data(), environ);
  if (attr_made) ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// The child's wait status, or the error of a wait that failed (for instance
// ECHILD when SIGCHLD is ignored and the system reaped the child itself).
std::expected<int, int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Runs systemctl and returns its standard output, or none when it cannot be
// started.
std::optional<std::string> capture_systemctl(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = spawn_systemctl(args, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  (void)wait_child(*pid);  // the exit status of the query is not looked at
  return out;
}

std::expected<void, std::string> write_unit_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, UNIT_FILE_MODE);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  if (auto written = e_tarvo_driver::write_all(fd, content); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(system_error_text(errno));
  return {};
}

bool unit_file_exists() {
  std::error_code ec;
  return fs::exists(unit_file_path(), ec) && !ec;
}

}  // namespace

fs::path unit_file_path() {
  using e_tarvo_driver::text::env_text;
  fs::path base;
  if (auto xdg = env_text("XDG_CONFIG_HOME"))
    base = *xdg;
  else if (auto home = env_text("HOME"))
    base = fs::path(*home) / ".config";
  else
    base = "/etc";
  return base / "systemd" / "user" / fmt::format("{}.service", SERVICE_NAME);
}

std::string unit_file_text(std::string_view executable, const fs::path& config_dir,
                           const fs::path& env_file) {
  using e_tarvo_driver::text::lossy_utf8;
  std::string out;
  out += "[Unit]\n";
  out += "Description=E-Tarvo Driver\n";
  out += "After=network.target\n";
  out += "\n";
  out += "[Service]\n";
  out += fmt::format("ExecStart={} --driver-only\n", quoted_word(executable));
  out += fmt::format("WorkingDirectory={}\n", escape_specifiers(lossy_utf8(config_dir.native())));
  out += fmt::format("EnvironmentFile=-{}\n", escape_specifiers(lossy_utf8(env_file.native())));
  out += "Restart=always\n";
  out += "RestartSec=5\n";
  out += "\n";
  out += "[Install]\n";
  out += "WantedBy=default.target\n";
  return out;
}

ServiceState query_service_state() {
  if (!unit_file_exists()) return ServiceState::NotInstalled;
  auto output = capture_systemctl(service_args("is-active"));
  if (!output) return ServiceState::Stopped;
  const std::string text = e_tarvo_driver::text::lossy_utf8(*output);
  return e_tarvo_driver::text::trim(text) == "active" ? ServiceState::Running
                                                      : ServiceState::Stopped;
}

std::expected<void, std::string> run_systemctl(const std::vector<std::string>& args) {
  auto pid = spawn_systemctl(args, std::nullopt);
  if (!pid)
    return std::unexpected(fmt::format("{}: {}", SYSTEMCTL, system_error_text(pid.error())));
  // Success only when the command is known to have exited with status 0: a
  // wait that fails tells nothing of how it ended.
  auto status = wait_child(*pid);
  if (!status)
    return std::unexpected(fmt::format("{}: {}", SYSTEMCTL, system_error_text(status.error())));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  std::string code = WIFEXITED(*status) ? fmt::format("Some({})", WEXITSTATUS(*status)) : "None";
  return std::unexpected(fmt::format("{} a échoué (code {})", SYSTEMCTL, code));
}

std::expected<void, std::string> install_unit(
    const std::expected<fs::path, std::string>& executable) {
  const fs::path dir = config_dir();
  if (!executable) return std::unexpected(executable.error());
  if (!e_tarvo_driver::text::is_valid_utf8(executable->native()))
    return std::unexpected("Chemin non valide");
  const std::string exe = normalised_unit_path(*executable);
  if (auto bad = unusable_unit_path(exe, "Le chemin de l'exécutable")) return std::unexpected(*bad);
  // The service manager refuses a command path holding quotes or backslashes.
  if (auto pos = exe.find_first_of("\"'\\"); pos != std::string::npos)
    return std::unexpected(fmt::format(
        "Le chemin de l'exécutable contient un caractère refusé par systemd : {}", exe[pos]));
  const fs::path unit_dir = unit_folder_path(dir);
  const std::string dir_text = e_tarvo_driver::text::lossy_utf8(unit_dir.native());
  if (auto bad = unusable_unit_path(dir_text, "Le dossier de configuration"))
    return std::unexpected(*bad);

  const fs::path unit = unit_file_path();
  std::error_code ec;
  fs::create_directories(unit.parent_path(), ec);
  if (ec) return std::unexpected("Impossible de créer le répertoire systemd : " + ec.message());
  if (auto written = write_unit_file(unit, unit_file_text(exe, unit_dir, unit_dir / ".env"));
      !written)
    return std::unexpected("Écriture service : " + written.error());

  if (auto reloaded = run_systemctl({"--user", "daemon-reload"}); !reloaded) return reloaded;
  return run_systemctl(service_args("enable"));
}

std::expected<void, std::string> uninstall_unit() {
  (void)run_systemctl(service_args("stop"));
  (void)run_systemctl(service_args("disable"));
  const fs::path unit = unit_file_path();
  std::error_code ec;
  if (fs::exists(unit, ec) && !ec) {
    fs::remove(unit, ec);
    if (ec) return std::unexpected("Suppression service : " + ec.message());
  }
  (void)run_systemctl({"--user", "daemon-reload"});
  return {};
}

std::expected<void, std::string> start_unit() {
  return run_systemctl(service_args("start"));
}

std::expected<void, std::string> stop_unit() {
  return run_systemctl(service_args("stop"));
}

}  // namespace e_tarvo::gui
