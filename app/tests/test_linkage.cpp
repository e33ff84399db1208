// The built program's dynamic linking: it loads no OpenGL library and exports
// no OpenGL name, so that the OpenGL 1.x calls it defines under their OpenGL
// names stay its own and never stand in for the OpenGL implementation's.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace e_tarvo_test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What the dynamic linker sees of an executable.
struct DynamicLinking {
  std::vector<std::string> needed;             // DT_NEEDED, in order
  std::vector<std::string> defined_symbols;    // global or weak, defined in the file
  std::vector<std::string> undefined_symbols;  // taken from the libraries
};

// Reads the dynamic section and the dynamic symbol table of a 64-bit ELF
// file through its section headers.
class ElfReader {
 public:
  explicit ElfReader(const std::string& path) : file_(path, std::ios::binary) {}

  std::expected<DynamicLinking, std::string> read() {
    if (!file_) return std::unexpected("cannot open the file");
    Elf64_Ehdr header;
    if (!read_at(0, header)) return std::unexpected("no ELF header");
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return std::unexpected("not ELF");
    if (header.e_ident[EI_CLASS] != ELFCLASS64) return std::unexpected("not a 64-bit ELF file");
    if (header.e_shentsize != sizeof(Elf64_Shdr)) return std::unexpected("odd section headers");
    sections_.resize(header.e_shnum);
    for (std::size_t i = 0; i < sections_.size(); ++i)
      if (!read_at(header.e_shoff + i * sizeof(Elf64_Shdr), sections_[i]))
        return std::unexpected("section header " + std::to_string(i) + " cut off");

    DynamicLinking linking;
    bool dynamic_found = false;
    bool symbols_found = false;
    for (const Elf64_Shdr& section : sections_) {
      if (section.sh_type == SHT_DYNAMIC) {
        dynamic_found = true;
        for (const auto& entry : entries<Elf64_Dyn>(section)) {
          if (entry.d_tag == DT_NULL) break;
          if (entry.d_tag == DT_NEEDED) linking.needed.push_back(name(section, entry.d_un.d_val));
        }
      } else if (section.sh_type == SHT_DYNSYM) {
        symbols_found = true;
        for (const auto& symbol : entries<Elf64_Sym>(section)) {
          const unsigned binding = ELF64_ST_BIND(symbol.st_info);
          if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
          (symbol.st_shndx == SHN_UNDEF ? linking.undefined_symbols : linking.defined_symbols)
              .push_back(name(section, symbol.st_name));
        }
      }
    }
    if (!dynamic_found) return std::unexpected("no dynamic section");
    if (!symbols_found) return std::unexpected("no dynamic symbol table");
    if (!error_.empty()) return std::unexpected(error_);
    return linking;
  }

 private:
  template <typename T>
  bool read_at(std::uint64_t offset, T& out) {
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(reinterpret_cast<char*>(&out), sizeof(T));
    return static_cast<bool>(file_);
  }

  // The fixed-size entries of `section`.
  template <typename T>
  std::vector<T> entries(const Elf64_Shdr& section) {
    std::vector<T> out(section.sh_size / sizeof(T));
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!read_at(section.sh_offset + i * sizeof(T), out[i])) {
        error_ = "section entries cut off";
        return {};
      }
    return out;
  }

  // The text at `offset` of the string table that `section` links to.
  std::string name(const Elf64_Shdr& section, std::uint64_t offset) {
    if (section.sh_link >= sections_.size()) {
      error_ = "string table missing";
      return {};
    }
    const Elf64_Shdr& strings = sections_[section.sh_link];
    if (offset >= strings.sh_size) {
      error_ = "name outside its string table";
      return {};
    }
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(strings.sh_offset + offset));
    std::string text;
    std::getline(file_, text, '\0');
    if (!file_) error_ = "name cut off";
    return text;
  }

  std::ifstream file_;
  std::vector<Elf64_Shdr> sections_;
  std::string error_;
};

// OpenGL's own spelling of its functions: "gl" and an upper-case letter.
bool opengl_name(const std::string& symbol) {
  return symbol.size() > 2 && symbol.starts_with("gl") &&
         std::isupper(static_cast<unsigned char>(symbol[2]));
}

// The libraries that define OpenGL functions: libGL and the libraries of the
// vendor-neutral dispatch (libOpenGL, libGLX, libGLdispatch, libGLES*).
bool opengl_library(const std::string& soname) {
  return soname.starts_with("libGL") || soname.starts_with("libOpenGL");
}

class ProgramLinking : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto read = ElfReader(e_tarvo_binary()).read();
    ASSERT_TRUE(read) << e_tarvo_binary() << ": " << read.error();
    linking_ = new DynamicLinking(std::move(*read));
  }
  static void TearDownTestSuite() {
    delete linking_;
    linking_ = nullptr;
  }
  void SetUp() override {
    // The reader found the program's real tables: SDL, which opens the
    // window and finds the OpenGL calls, is linked and called.
    ASSERT_NE(linking_, nullptr);
    ASSERT_THAT(linking_->needed, Contains(StartsWith("libSDL2")));
    ASSERT_THAT(linking_->undefined_symbols, Contains("SDL_GL_GetProcAddress"));
  }

  static DynamicLinking* linking_;
};
DynamicLinking* ProgramLinking::linking_ = nullptr;

TEST_F(ProgramLinking, NeedsNoOpenGlLibrary) {
  std::vector<std::string> opengl;
  for (const std::string& soname : linking_->needed)
    if (opengl_library(soname)) opengl.push_back(soname);
  EXPECT_THAT(opengl, IsEmpty())
      << e_tarvo_binary()
      << " needs an OpenGL library: its own OpenGL calls would stand in for the library's";
}

TEST_F(ProgramLinking, ExportsNoOpenGlName) {
  std::vector<std::string> exported;
  for (const std::string& symbol : linking_->defined_symbols)
    if (opengl_name(symbol)) exported.push_back(symbol);
  EXPECT_THAT(exported, IsEmpty())
      << e_tarvo_binary()
      << " exports OpenGL names: calls that the OpenGL implementation makes to them would reach "
         "the program's pass-on functions instead";
}

}  // namespace
}  // namespace e_tarvo_test
