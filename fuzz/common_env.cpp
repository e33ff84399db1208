// The working-directory ".env" reader (quotes, escapes, "export", comments,
// $NAME and ${NAME} references), applied as the driver applies it: into an
// environment where a variable already set is never overridden, and where
// references see the assignments made before them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "fuzz_check.hpp"

namespace {

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string, std::less<>> env = {{"HOME", "/home/caisse"}, {"EMPTY", ""}};
  auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto apply = [&env](std::string name, std::string value) {
    FUZZ_CHECK(is_name(name));
    env.try_emplace(std::move(name), std::move(value));
  };
  e_tarvo_driver::config_detail::read_common_env(text, lookup, apply);
  return 0;
}
