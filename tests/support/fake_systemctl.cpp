// The fake `systemctl`: a POSIX shell script, regenerated whenever a test
// changes its answers, that only uses shell built-ins (PATH may hold nothing
// else).
#include "fake_systemctl.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e_tarvo_test {

namespace {

// Wraps the text in single quotes; each quote inside becomes '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

FakeSystemctl::FakeSystemctl() {
  // By default is-active prints "inactive" and exits with 3.
  exit_codes_["is-active"] = 3;
  outputs_["is-active"] = "inactive\n";
  write_script();
  const char* path = std::getenv("PATH");
  std::string value = dir_.path().string();
  // The script's directory comes first so the fake wins; with PATH unset or empty, only that
  // directory is searched.
  if (path && *path) value += std::string(":") + path;
  env_.set("PATH", value);
}

FakeSystemctl& FakeSystemctl::exit_code(std::string_view subcommand, int code) {
  exit_codes_[std::string(subcommand)] = code;
  write_script();
  return *this;
}

FakeSystemctl& FakeSystemctl::output(std::string_view subcommand, std::string text) {
  outputs_[std::string(subcommand)] = std::move(text);
  write_script();
  return *this;
}

FakeSystemctl& FakeSystemctl::killed_by(std::string_view subcommand, int signal) {
  signals_[std::string(subcommand)] = signal;
  write_script();
  return *this;
}

FakeSystemctl& FakeSystemctl::active() {
  outputs_["is-active"] = "active\n";
  exit_codes_["is-active"] = 0;
  write_script();
  return *this;
}

std::vector<std::string> FakeSystemctl::calls() const {
  std::vector<std::string> lines;
  // One entry per call: its arguments as "$*" joined them, one call per line.
  std::istringstream in(read_file(dir_.path() / "calls.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void FakeSystemctl::clear_calls() const {
  // The temporary stream truncates the log on creation and closes it at once.
  std::ofstream(dir_.path() / "calls.log", std::ios::trunc);
}

void FakeSystemctl::write_script() const {
  std::ostringstream s;
  s << "#!/bin/sh\n";
  // Every call is logged first, whatever happens after.
  s << "printf '%s\\n' \"$*\" >> " << shell_quote((dir_.path() / "calls.log").string()) << "\n";
  s << "verb=\n";
  // The verb is the first argument not starting with "--"; options after it are ignored.
  s << "for a in \"$@\"; do case \"$a\" in --*) ;; *) verb=$a; break ;; esac; done\n";
  s << "case \"$verb\" in\n";
  for (const auto& [verb, text] : outputs_)
    s << "  " << shell_quote(verb) << ") printf '%s' " << shell_quote(text) << " ;;\n";
  s << "esac\n";
  // Output is printed before a signal is sent, so a killed verb still writes its text.
  s << "case \"$verb\" in\n";
  for (const auto& [verb, signal] : signals_)
    s << "  " << shell_quote(verb) << ") kill -" << signal << " $$ ;;\n";
  s << "esac\n";
  // A verb killed by a signal never reaches its exit code; verbs given no code exit 0.
  s << "case \"$verb\" in\n";
  for (const auto& [verb, code] : exit_codes_)
    s << "  " << shell_quote(verb) << ") exit " << code << " ;;\n";
  s << "esac\n";
  s << "exit 0\n";
  auto script = dir_.write("systemctl", s.str());
  // Made executable on every rewrite, since the shell runs it straight from PATH.
  if (::chmod(script.c_str(), 0755) != 0) throw std::runtime_error("chmod fake systemctl");
}

}  // namespace e_tarvo_test
