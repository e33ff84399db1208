// The systemd user service of the driver: unit file place and text, the
// systemctl runner, the state query and the window's service actions.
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

#include "app_state.hpp"
#include "settings.hpp"
#include "text.hpp"

extern char** environ;

namespace e_tarvo::gui {

namespace {

namespace fs = std::filesystem;

constexpr const char* SYSTEMCTL = "systemctl";
constexpr const char* NULL_DEVICE = "/dev/null";

std::string system_error_text(int error) {
  return std::system_category().message(error);
}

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

// A path the service manager would refuse or misread in the unit file.
std::optional<std::string> unusable_unit_path(std::string_view path, std::string_view what) {
  if (!path.starts_with('/')) return fmt::format("{} n'est pas un chemin absolu : {}", what, path);
  if (has_control_character(path)) return fmt::format("{} contient un caractère de contrôle", what);
  return std::nullopt;
}

struct ChildExit {
  int status = 0;  // as returned by waitpid
};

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

ChildExit wait_child(pid_t pid) {
  ChildExit exit;
  while (::waitpid(pid, &exit.status, 0) < 0 && errno == EINTR) {
  }
  return exit;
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
  wait_child(*pid);
  return out;
}

std::expected<void, std::string> write_unit_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(system_error_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(system_error_text(errno));
  return {};
}

bool unit_file_exists() {
  std::error_code ec;
  return fs::exists(unit_file_path(), ec) && !ec;
}

void set_message(GuiApp& app, std::string text, bool is_error) {
  app.message = std::move(text);
  app.message_is_error = is_error;
}

// Steps of the installation after the settings were saved; the error is the
// inner text shown after "Erreur installation : ".
std::expected<void, std::string> install_unit(
    const std::expected<fs::path, std::string>& executable) {
  const fs::path dir = config_dir();
  if (!executable) return std::unexpected(executable.error());
  const std::string& exe = executable->native();
  if (!e_tarvo_driver::text::is_valid_utf8(exe)) return std::unexpected("Chemin non valide");
  if (auto bad = unusable_unit_path(exe, "Le chemin de l'exécutable")) return std::unexpected(*bad);
  // The service manager refuses a command path holding quotes or backslashes.
  if (auto pos = exe.find_first_of("\"'\\"); pos != std::string::npos)
    return std::unexpected(fmt::format(
        "Le chemin de l'exécutable contient un caractère refusé par systemd : {}", exe[pos]));
  const std::string dir_text = e_tarvo_driver::text::lossy_utf8(dir.native());
  if (auto bad = unusable_unit_path(dir_text, "Le dossier de configuration"))
    return std::unexpected(*bad);

  const fs::path unit = unit_file_path();
  std::error_code ec;
  fs::create_directories(unit.parent_path(), ec);
  if (ec) return std::unexpected("Impossible de créer le répertoire systemd : " + ec.message());
  if (auto written = write_unit_file(unit, unit_file_text(exe, dir, dir / ".env")); !written)
    return std::unexpected("Écriture service : " + written.error());

  if (auto reloaded = run_systemctl({"--user", "daemon-reload"}); !reloaded) return reloaded;
  return run_systemctl(service_args("enable"));
}

void run_start_or_stop(GuiApp& app, std::string_view verb, std::string_view done_message) {
  if (auto ran = run_systemctl(service_args(verb)); !ran) {
    set_message(app, "Erreur : " + ran.error(), true);
    return;
  }
  app.service_state = query_service_state();
  set_message(app, std::string(done_message), false);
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
  ChildExit exit = wait_child(*pid);
  if (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0) return {};
  std::string code =
      WIFEXITED(exit.status) ? fmt::format("Some({})", WEXITSTATUS(exit.status)) : "None";
  return std::unexpected(fmt::format("{} a échoué (code {})", SYSTEMCTL, code));
}

std::expected<fs::path, std::string> current_executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected("Impossible de déterminer le chemin de l'exécutable : " + ec.message());
  return exe;
}

void install_service(GuiApp& app) {
  install_service_for(app, current_executable_path());
}

void install_service_for(GuiApp& app, const std::expected<fs::path, std::string>& executable) {
  (void)save_config(app.config);  // the unit works with whatever was saved before
  if (auto installed = install_unit(executable); !installed) {
    set_message(app, "Erreur installation : " + installed.error(), true);
    return;
  }
  app.service_state = query_service_state();
  set_message(app, "Service installé et activé.", false);
}

void uninstall_service(GuiApp& app) {
  (void)run_systemctl(service_args("stop"));
  (void)run_systemctl(service_args("disable"));
  const fs::path unit = unit_file_path();
  std::error_code ec;
  if (fs::exists(unit, ec) && !ec) {
    fs::remove(unit, ec);
    if (ec) {
      set_message(app, "Erreur désinstallation : Suppression service : " + ec.message(), true);
      return;
    }
  }
  (void)run_systemctl({"--user", "daemon-reload"});
  app.service_state = ServiceState::NotInstalled;
  set_message(app, "Service désinstallé.", false);
}

void start_service(GuiApp& app) {
  run_start_or_stop(app, "start", "Service démarré.");
}

void stop_service(GuiApp& app) {
  run_start_or_stop(app, "stop", "Service arrêté.");
}

}  // namespace e_tarvo::gui
