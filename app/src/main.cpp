// Program entry of e-tarvo: installs logging, reads the command line and runs
// the driver in the foreground, the desktop window, or refuses service mode.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "executable_path.hpp"
#include "gui.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "poller.hpp"
#include "runtime.hpp"
#include "text.hpp"

extern char** environ;

namespace e_tarvo {

namespace {

using e_tarvo_driver::log_error;
using e_tarvo_driver::log_info;
namespace target = e_tarvo_driver::target;

struct Args {
  bool service = false;
  bool driver_only = false;
};

// Puts the null device on standard input, output or error when the program was
// started with it closed (`e-tarvo --driver-only >&- 2>&-`). Runs before any
// other descriptor is opened: the first ones opened would otherwise take these
// numbers, and log lines would be written into them.
void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the lower ones are open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Ends the process without running static destructors: detached threads (the
// status poller, pool threads) may still be running.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

std::string file_name(const char* path) {
  std::string_view p(path ? path : "e-tarvo");
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

constexpr std::string_view VERSION_LINE = "e-tarvo 1.0.0\n";

// The letters of the short flags (-h, -V), which may be given together.
constexpr std::string_view SHORT_FLAGS = "hV";

// The parser reads "-Vx" as -V followed by a new argument "-x", so that its
// usage error would name "-x", or "-=x" for "-V=x". An argument read as short
// flags that holds anything but their letters goes to the parser under a
// stand-in name that no option has, and is named in the usage error as given.
class ArgumentsAsGiven {
 public:
  ArgumentsAsGiven(int argc, char** argv) {
    bool options = true;  // until "--"
    for (int i = 1; i < argc; ++i) {
      std::string a(argv[i]);
      if (a == "--") options = false;
      if (options && a.size() > 1 && a[0] == '-' && CLI::detail::valid_first_char(a[1]) &&
          a.find_first_not_of(SHORT_FLAGS, 1) != std::string::npos) {
        // It holds a NUL byte, which no argument of a process can.
        std::string stand_in = std::string("--\0", 3) + std::to_string(i);
        given_.emplace_back(stand_in, std::move(a));
        a = std::move(stand_in);
      }
      args_.push_back(std::move(a));
    }
  }

  // The arguments for the parser, which takes them last first.
  std::vector<std::string> for_parser() const { return {args_.rbegin(), args_.rend()}; }

  // The parser's unexpected arguments, each as it was given.
  std::vector<std::string> as_given(std::vector<std::string> extras) const {
    for (auto& extra : extras)
      for (const auto& [stand_in, original] : given_)
        if (extra == stand_in) extra = original;
    return extras;
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> given_;
};

// Parses the command line; exits on help, version and usage errors. Help and
// version are plain flags read with the whole line, so that an argument the
// line does not define, a value or a repetition is refused with them too
// rather than hidden behind the help text.
Args parse_args(int argc, char** argv) {
  Args args;
  bool help = false;
  bool version = false;
  CLI::App app{"E-Tarvo unified binary", argc > 0 ? file_name(argv[0]) : "e-tarvo"};
  app.set_help_flag();
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string(e.what()) + "\nRun with --help for more information.\n";
  });
  auto flag = [&](const char* name, bool& field, const char* help_text) {
    app.add_flag(name, field, help_text)
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };
  flag("-h,--help", help, "Print this help message and exit");
  flag("-V,--version", version, "Display program version information and exit");
  flag("--service", args.service, "Run as Windows Service (driver only, for SCM)");
  flag("--driver-only", args.driver_only, "Run driver only (interactive mode, for debugging)");
  const ArgumentsAsGiven arguments(argc, argv);
  try {
    // A flag takes no value at all, not even one equal to its own.
    for (int i = 1; i < argc; ++i) {
      std::string_view a(argv[i]);
      if (a == "--") break;
      for (std::string_view name : {"help", "version", "service", "driver-only"}) {
        if (a.starts_with("--") && a.substr(2).starts_with(name) &&
            a.substr(2 + name.size()).starts_with("="))
          throw CLI::ArgumentMismatch::FlagOverride(std::string(name));
      }
    }
    app.parse(arguments.for_parser());
  } catch (const CLI::ExtrasError&) {
    app.exit(CLI::ExtrasError(app.get_name(), arguments.as_given(app.remaining())));
    finish(2);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    finish(2);
  }
  if (version) {
    std::fwrite(VERSION_LINE.data(), 1, VERSION_LINE.size(), stdout);
    finish(0);
  }
  if (help) {
    const std::string text = app.help();
    std::fwrite(text.data(), 1, text.size(), stdout);
    finish(0);
  }
  return args;
}

// Starts a detached copy of the program with the same arguments, the same
// environment plus GUI_DETACHED=1 and its standard streams on the null
// device. A failure to start it is ignored.
void relaunch_detached(const std::string& exe, int argc, char** argv) {
  std::vector<char*> child_argv;
  child_argv.push_back(const_cast<char*>(exe.c_str()));
  for (int i = 1; i < argc; ++i) child_argv.push_back(argv[i]);
  child_argv.push_back(nullptr);

  std::string detached = "GUI_DETACHED=1";
  std::vector<char*> child_env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "GUI_DETACHED=", 13) != 0) child_env.push_back(*e);
  child_env.push_back(detached.data());
  child_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own session: closing the terminal does not end the window. SIGPIPE,
  // ignored here, gets its default action back in the child.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  (void)posix_spawn(&pid, exe.c_str(), &actions, &attr, child_argv.data(), child_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

[[noreturn]] void run_driver_mode() {
  log_info(target::ENTRY, "Starting driver in interactive mode");
  auto runtime = e_tarvo_driver::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "failed to create the asynchronous runtime: %s\n",
                 runtime.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  (*runtime)->block_on(e_tarvo_driver::run_driver());
  finish(0);
}

[[noreturn]] void run_desktop_mode(int argc, char** argv) {
  log_info(target::ENTRY, "Starting desktop mode (GUI only)");
  if (::isatty(STDOUT_FILENO) && !e_tarvo_driver::text::env_text("GUI_DETACHED")) {
    if (auto exe = gui::current_executable_path()) {
      relaunch_detached(exe->string(), argc, argv);
      finish(0);
    }
  }
  gui::init_http_client();  // before the status poller thread starts
  auto result = gui::run_gui();
  if (!result) {
    log_error(target::ENTRY, "GUI failed: {}", result.error());
    finish(1);
  }
  log_info(target::ENTRY, "GUI closed");
  finish(0);
}

}  // namespace
}  // namespace e_tarvo

int main(int argc, char** argv) {
  using namespace e_tarvo;
  open_closed_standard_streams();
  // A write to a closed pipe or socket (the reader of the log gone, a peer
  // that hung up) fails with EPIPE where it happens instead of ending the
  // process. Children get the default action back when they are started.
  ::signal(SIGPIPE, SIG_IGN);
  e_tarvo_driver::init_logging();
  Args args = parse_args(argc, argv);
  if (args.service) {
    log_error(target::ENTRY, "Service mode is only available on Windows");
    finish(1);
  }
  if (args.driver_only) run_driver_mode();
  run_desktop_mode(argc, argv);
}
