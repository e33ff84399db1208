// Temporary folders, environment and working-directory guards for tests.
#include "test_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace e_tarvo_test {

// mkdtemp replaces the six X's in place with a unique suffix and creates the folder with
// owner-only rights; a failure leaves no folder behind.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "e-tarvo-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are restored on the folder itself first so remove_all can enter it even if a test
  // took them away; the error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative,
                                     const std::string& content) const {
  // `relative` may contain slashes; every missing folder on the way is created.
  auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream is checked after writing, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse order means a variable set twice ends at its value from before the first
  // change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // An absent variable is saved as nullopt, so destruction unsets it rather than leaving it set to
  // an empty value.
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the previous folder has gone.
  std::filesystem::current_path(previous_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace e_tarvo_test
