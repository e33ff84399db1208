# Embeds the window's font files in the program: DejaVu Sans, DejaVu Sans Bold
# (fonts-dejavu-core) and Symbola (fonts-symbola), read from their Debian paths
# at build time. The generated source pulls each file in whole with the
# assembler's .incbin, which costs no compile time; it names each file's
# SHA-256 so that a changed font changes the source (and its compiler cache
# entry) too.
set(E_TARVO_FONT_FILES
  "DEJAVU_SANS=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
  "DEJAVU_SANS_BOLD=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
  "SYMBOLA=/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf")

set(E_TARVO_FONTS_ASM "")
set(E_TARVO_FONTS_DEFS "")
set(E_TARVO_FONTS_HASHES "")
# Adds one line of assembler to the generated source, as a C string literal.
macro(e_tarvo_fonts_asm line)
  string(REPLACE "\"" "\\\"" escaped "${line}")
  string(APPEND E_TARVO_FONTS_ASM "    \"${escaped}\\n\"\n")
endmacro()
e_tarvo_fonts_asm("    .pushsection .rodata.e_tarvo_fonts, \"a\", @progbits")
foreach(entry IN LISTS E_TARVO_FONT_FILES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "Font file ${path} is missing (install fonts-dejavu-core and fonts-symbola)")
  endif()
  if(path MATCHES "[\"\\\\]")
    message(FATAL_ERROR "Font path ${path} cannot be embedded")
  endif()
  file(SHA256 "${path}" hash)
  file(SIZE "${path}" size)
  string(TOLOWER "e_tarvo_font_${name}" symbol)
  string(APPEND E_TARVO_FONTS_HASHES "// ${path}: ${size} bytes, sha256 ${hash}\n")
  e_tarvo_fonts_asm("    .globl ${symbol}")
  e_tarvo_fonts_asm("    .hidden ${symbol}")
  e_tarvo_fonts_asm("    .type ${symbol}, @object")
  e_tarvo_fonts_asm("    .balign 16")
  e_tarvo_fonts_asm("${symbol}:")
  e_tarvo_fonts_asm("    .incbin \"${path}\"")
  e_tarvo_fonts_asm("    .size ${symbol}, ${size}")
  string(APPEND E_TARVO_FONTS_DEFS
    "extern \"C\" const unsigned char ${symbol}[${size}];\n"
    "const std::span<const unsigned char> ${name}{${symbol}, ${size}};\n")
  # A font that changes (a package upgrade) generates the source again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
endforeach()
e_tarvo_fonts_asm("    .popsection")

set(E_TARVO_FONTS_SOURCE "${CMAKE_BINARY_DIR}/generated/builtin_fonts.cpp")
file(CONFIGURE OUTPUT "${E_TARVO_FONTS_SOURCE}" CONTENT
"// Generated at configure time: the window's font files, embedded whole.
@E_TARVO_FONTS_HASHES@#include \"builtin_fonts.hpp\"

// Outside any namespace: the assembler sees plain symbol names.
asm(
@E_TARVO_FONTS_ASM@);

namespace e_tarvo::gui::builtin_fonts {
@E_TARVO_FONTS_DEFS@}  // namespace e_tarvo::gui::builtin_fonts
" @ONLY)
