// The window's "config.json": the record reader on any text, load_config on
// the same text written to a scratch configuration folder, and the two files
// a save writes from whatever was read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "settings.hpp"

namespace gui = e_tarvo::gui;
namespace fs = std::filesystem;

namespace {

fs::path g_config_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char scratch[] = "/tmp/e-tarvo-fuzz-config-XXXXXX";
  FUZZ_CHECK(::mkdtemp(scratch) != nullptr);
  ::setenv("HOME", scratch, 1);
  ::setenv("XDG_CONFIG_HOME", scratch, 1);
  g_config_file = gui::config_dir() / "config.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = gui::parse_config(text);

  {
    std::ofstream out(g_config_file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const gui::DriverConfig loaded = gui::load_config();
  FUZZ_CHECK(loaded == parsed.value_or(gui::DriverConfig{}));

  // Whatever was loaded can be written, and reads back as the same record.
  const std::string json_text = gui::config_json_text(loaded);
  const std::string env_text = gui::env_file_text(loaded);
  FUZZ_CHECK(!env_text.empty() && env_text.back() == '\n');
  const auto again = gui::parse_config(json_text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == loaded);
  return 0;
}
