// The window's frames run headless (no display, no OpenGL): fonts and
// symbols, texts cut to their room, the header and its tabs, the message bar,
// the page's scroll bar at the smallest size, the dashboard's badges
// and service buttons, the settings form's fields and save row, and the
// window state's creation. Input goes in through the toolkit's input state;
// what a frame drew is read back from the frame's record of items.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "child_process.hpp"
#include "fake_systemctl.hpp"
#include "fonts.hpp"
#include "gui.hpp"
#include "http_stub.hpp"
#include "palette.hpp"
#include "poller.hpp"
#include "settings.hpp"
#include "test_env.hpp"
#include "theme.hpp"
#include "widgets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e_tarvo::gui;
using e_tarvo_test::FakeSystemctl;
using e_tarvo_test::ScopedEnv;
using e_tarvo_test::TempDir;
using ::testing::ElementsAre;

const std::string IS_ACTIVE = "--user is-active e-tarvo-driver";
const std::string RELOAD = "--user daemon-reload";
const std::string ENABLE = "--user enable e-tarvo-driver";

// The window's fonts, built once for the whole test program.
ImFontAtlas& shared_fonts() {
  // Function-local static, built on the first call and never freed, so every Toolkit context in
  // the test program shares one atlas and the fonts are loaded only once.
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas();
    load_fonts(*a);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Asking for the RGBA texture makes the atlas rasterise its glyphs now. Contexts created later
    // then find a built atlas, and the fonts test can read the glyph pixels straight back.
    a->GetTexDataAsRGBA32(&pixels, &width, &height);
    return a;
  }();
  return *atlas;
}

// A toolkit context with the window's fonts and theme, and no display.
class Toolkit {
 public:
  // The context is created over the shared atlas rather than one of its own, so the atlas outlives
  // every Toolkit.
  Toolkit() : context_(ImGui::CreateContext(&shared_fonts())) {
    ImGuiIO& io = ImGui::GetIO();
    // With no ini file, window positions and sizes are neither read nor written, so one test's
    // layout cannot carry into another.
    io.IniFilename = nullptr;
    // The default screen is 840 by 640. Header checks rely on this width, for example the running
    // state ending at 840 - 16. SmallestWindow overrides it after construction.
    io.DisplaySize = ImVec2(840, 640);
    // Identity key map, so press_key can set io.KeysDown with an ImGuiKey value directly as its
    // index.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    // The window's theme goes onto this context's style. The spacing, padding and colours the
    // tests measure come from it.
    install_theme(ImGui::GetStyle());
  }
  // Copying is deleted below, so no two Toolkit objects can destroy the same context.
  ~Toolkit() { ImGui::DestroyContext(context_); }
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

 private:
  ImGuiContext* context_;
};

// The window state in a home of its own, with the fake systemctl on PATH.
class Window : public ::testing::Test {
 protected:
  // Runs after all members are built. From then on, HOME and XDG_CONFIG_HOME point into the
  // temporary home, so the config folder and unit file the app touches during frames land there.
  // set returns the ScopedEnv, which lets the calls chain.
  Window() {
    env.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home.path() / ".config").string());
  }

  // One frame of the window.
  void frame() {
    // Each frame advances a fixed 1/60 s, so timing inside the toolkit does not depend on how fast
    // the test runs.
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    // The Frame is reset before update, so repaint_after reports only what this frame asked for.
    last_frame = Frame{};
    app.update(last_frame);
    ImGui::Render();
    // The record is read after Render and replaces the previous one. Pointers from find and
    // references into items are good only until the next frame().
    items = drawn_items();
  }

  // Linear search in drawing order for the first item with this kind and exact text. It returns
  // nullptr when nothing matches.
  const DrawnItem* find(ItemKind kind, std::string_view text) const {
    for (const DrawnItem& item : items)
      if (item.kind == kind && item.text == text) return &item;
    return nullptr;
  }
  // Throws instead of returning null, so a missing item fails the test with its text named. It
  // returns a copy, which stays valid across later frames.
  DrawnItem get(ItemKind kind, std::string_view text) const {
    const DrawnItem* item = find(kind, text);
    if (!item) throw std::runtime_error("not drawn: " + std::string(text));
    return *item;
  }
  // Matches text on an item of any kind.
  bool drawn(std::string_view text) const {
    for (const DrawnItem& item : items)
      if (item.text == text) return true;
    return false;
  }
  // Keeps drawing order, which the dashboard test uses to check badges from left to right.
  std::vector<std::string> texts_of(ItemKind kind) const {
    std::vector<std::string> out;
    for (const DrawnItem& item : items)
      if (item.kind == kind) out.push_back(item.text);
    return out;
  }

  void move_to(const DrawnItem& item) {
    // Aims at the centre of the item's box. A frame is run so the toolkit sees the hover before
    // any button goes down.
    ImGui::GetIO().MousePos = (item.min + item.max) * 0.5f;
    frame();
  }
  // Hovers, presses and releases the left button over the item.
  void click(ItemKind kind, std::string_view text) {
    // Copied by value: move_to runs a frame that replaces items.
    const DrawnItem item = get(kind, text);
    move_to(item);
    // Press and release fall in separate frames. The toolkit reports the click in the release
    // frame, after a hover frame and a press frame.
    ImGui::GetIO().MouseDown[0] = true;
    frame();
    ImGui::GetIO().MouseDown[0] = false;
    frame();
  }
  void press_key(ImGuiKey key, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    // Ctrl is held for the same frame as the key, then both are released in the next frame, so
    // Ctrl+A arrives as one chord.
    io.KeyCtrl = ctrl;
    io.KeysDown[key] = true;
    frame();
    io.KeysDown[key] = false;
    io.KeyCtrl = false;
    frame();
  }
  // Clicks into the field and selects its whole text.
  void focus_and_select_all(std::string_view field) {
    // Ctrl+A after the click selects the whole text, so whatever is typed next replaces it.
    click(ItemKind::TextField, field);
    press_key(ImGuiKey_A, true);
  }
  // Types `chars` in one frame, as a paste would.
  void type(std::string_view chars) {
    // All characters are queued before one frame, so the field sees the whole string in a single
    // edit. NumberRetype instead calls this once per character to see each step.
    ImGui::GetIO().AddInputCharactersUTF8(std::string(chars).c_str());
    frame();
  }

  // Members are built in this order and destroyed in reverse. The toolkit context exists before
  // GuiApp is built and is destroyed only after it.
  TempDir home;
  ScopedEnv env;
  FakeSystemctl fake;
  Toolkit toolkit;
  GuiApp app;
  // The Frame handed to app.update in the latest frame.
  Frame last_frame;
  std::vector<DrawnItem> items;
};

// ---- fonts ----

TEST(Fonts, EverySymbolOfTheWindowHasAGlyphOfItsOwnInEverySize) {
  // Uses its own Toolkit, not the Window fixture, since only the fonts are needed.
  Toolkit toolkit;
  const char* symbols[] = {"⬡", "📊", "⚙", "📂",    "●", "○", "⏸", "ℹ", "🔄",
                           "💾", "×", "📦", "🗑", "■", "▶", "é",   "—", "…"};
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // The atlas is already built, so this returns the same glyph pixels as one alpha byte each. That
  // is why the lookup below indexes pixels[y * width + x].
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    for (const char* symbol : symbols) {
      // Each symbol is first passed through display_text, because some are drawn as other code
      // points. The glyph looked for is the one actually drawn.
      const std::string shown = display_text(symbol);
      unsigned int code = 0;
      // Decodes only the first code point of the mapped text.
      ImTextCharFromUtf8(&code, shown.c_str(), nullptr);
      // The no-fallback lookup returns null for a missing glyph instead of the font's fallback
      // glyph, so a missing symbol cannot pass unnoticed.
      const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(code));
      ASSERT_NE(glyph, nullptr) << symbol << " at " << font->FontSize;
      // Its pixels were drawn into the atlas.
      // Rounded: the texture coordinates are fractions of a height that need
      // not be a power of two.
      int inked = 0;
      // Texture coordinates times the atlas size give the glyph's pixel rectangle. A pixel counts
      // as inked above alpha 32, so faint antialiasing at the edges alone does not make a glyph
      // pass.
      for (long y = std::lround(glyph->V0 * height); y < std::lround(glyph->V1 * height); ++y)
        for (long x = std::lround(glyph->U0 * width); x < std::lround(glyph->U1 * width); ++x)
          inked += pixels[y * width + x] > 32;
      EXPECT_GT(inked, 0) << symbol << " at " << font->FontSize;
      // Placed on the text line, not above it.
      EXPECT_GE(glyph->Y1, font->FontSize * 0.4f) << symbol << " at " << font->FontSize;
      // The glyph's top may not start below the font size, which would put it under the line.
      EXPECT_LE(glyph->Y0, font->FontSize) << symbol << " at " << font->FontSize;
    }
  }
}

// The printer shows only the case name, so failures name the case instead of dumping its bytes.
struct MapCase {
  std::string name;
  std::string text;
  std::string shown;
  friend void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }
};

class DisplayText : public ::testing::TestWithParam<MapCase> {};

TEST_P(DisplayText, MapsWideSymbolsAndDropsSelectors) {
  // The mapped text must match exactly, byte for byte.
  EXPECT_EQ(display_text(GetParam().text), GetParam().shown);
}

// The last argument names each instance after its name field. Names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Texts, DisplayText,
    ::testing::Values(MapCase{"PlainFrench", "État du service", "État du service"},
                      MapCase{"WideSymbol", "📊 Tableau de bord", "\uE000 Tableau de bord"},
                      MapCase{"AllWideSymbols", "📊📂🔄💾📦🗑",
                              "\uE000\uE001\uE002\uE003\uE004\uE005"},
                      MapCase{"GearWithSelector", "⚙️ Paramètres", "⚙ Paramètres"},
                      MapCase{"OtherWideCharacter", "a😀b", "a\uFFFDb"},
                      MapCase{"InvalidByte",
                              "a\xFF"
                              "b",
                              "a\uFFFDb"},
                      MapCase{"CutSequence", "a\xE2\x82", "a\uFFFD\uFFFD"}),
    [](const auto& info) { return info.param.name; });

// ---- number text ----

struct NumberCase {
  // max is the largest value accepted; expected is nullopt when the text must be refused.
  std::string name;
  std::string text;
  std::uint64_t max;
  std::optional<std::uint64_t> expected;
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }
};

class ParseUnsigned : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseUnsigned, DigitsWithOptionalPlusWithinTheWidth) {
  // parse_unsigned takes the text as it stands: no blanks are trimmed and no base prefix is read.
  EXPECT_EQ(parse_unsigned(GetParam().text, GetParam().max), GetParam().expected);
}

// Edges traced: 65535 with max 65535 gives 65535, and 65536 gives nullopt. "Huge" has 23 digits,
// beyond any 64-bit value, so the parse must refuse rather than wrap. A single leading plus is
// accepted and leading zeros are kept: "007" gives 7.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseUnsigned,
    ::testing::Values(NumberCase{"Plain", "9600", 4294967295u, 9600},
                      NumberCase{"Plus", "+8080", 65535, 8080}, NumberCase{"Zero", "0", 65535, 0},
                      NumberCase{"LeadingZeros", "007", 65535, 7},
                      NumberCase{"PortMax", "65535", 65535, 65535},
                      NumberCase{"PortOverMax", "65536", 65535, std::nullopt},
                      NumberCase{"BaudMax", "4294967295", 4294967295u, 4294967295u},
                      NumberCase{"BaudOverMax", "4294967296", 4294967295u, std::nullopt},
                      NumberCase{"Huge", "99999999999999999999999", 4294967295u, std::nullopt},
                      NumberCase{"Empty", "", 65535, std::nullopt},
                      NumberCase{"PlusAlone", "+", 65535, std::nullopt},
                      NumberCase{"Minus", "-1", 65535, std::nullopt},
                      NumberCase{"TwoPlus", "++1", 65535, std::nullopt},
                      NumberCase{"Blank", " 1", 65535, std::nullopt},
                      NumberCase{"Letter", "8a", 65535, std::nullopt},
                      NumberCase{"Hex", "0x10", 65535, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- text cutting ----

struct FitCase {
  std::string name;
  std::string text;
  Cut cut;
  // 0.5 gives half the width of the whole text; 0 gives no room; 1 gives exactly enough for the
  // whole text.
  float width_of;  // the room, as a share of the whole text's width
  friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
};

class FitText : public ::testing::TestWithParam<FitCase> {};

// Byte offset `i` of `text` starts a character (or is its end).
bool at_boundary(std::string_view text, std::size_t i) {
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx. For "é", bytes C3 A9, offset 0 is a
  // boundary and offset 1 (A9) is not.
  return i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

TEST_P(FitText, CutsAtCharactersWithinTheRoom) {
  const FitCase& c = GetParam();
  Toolkit toolkit;
  // A fixed style, so measuring the room and checking the result use the same font metrics.
  const TextStyle style{12.5f, 0, false};
  const float room = text_extent(c.text, style).x * c.width_of;
  const std::string fitted = fit_text(c.text, style, room, c.cut);
  // Whatever the cut, the result never measures wider than the room.
  EXPECT_LE(text_extent(fitted, style).x, room) << fitted;
  if (c.width_of >= 1.0f) {
    EXPECT_EQ(fitted, c.text);
    return;
  }
  // With zero room the result is empty, not even the ellipsis.
  if (c.width_of == 0.0f) {
    EXPECT_EQ(fitted, "");
    return;
  }
  // Any other room yields the ellipsis exactly once, with the kept head before it and the kept
  // tail after it.
  const std::size_t mark = fitted.find("…");
  ASSERT_NE(mark, std::string::npos) << fitted;
  const std::string head = fitted.substr(0, mark);
  // The ellipsis is three bytes in UTF-8, so its byte size is skipped, not one.
  const std::string tail = fitted.substr(mark + std::string("…").size());
  EXPECT_TRUE(c.text.starts_with(head)) << fitted;
  EXPECT_TRUE(c.text.ends_with(tail)) << fitted;
  // Both cut points must fall between whole characters, never inside a multibyte one.
  EXPECT_TRUE(at_boundary(c.text, head.size())) << fitted;
  EXPECT_TRUE(at_boundary(c.text, c.text.size() - tail.size())) << fitted;
  // An end cut keeps no tail. A middle cut with more than a fifth of the room must keep something
  // of both ends.
  if (c.cut == Cut::End) {
    EXPECT_EQ(tail, "");
  } else if (c.width_of > 0.2f) {
    EXPECT_FALSE(head.empty()) << fitted;
    EXPECT_FALSE(tail.empty()) << fitted;
  }
  // Nothing more would fit: one more character of the text goes over.
  if (head.size() + tail.size() < c.text.size() && c.cut == Cut::End) {
    // Starts one byte past the head and moves over continuation bytes, so next is the end of the
    // following whole character.
    std::size_t next = head.size() + 1;
    while (!at_boundary(c.text, next)) ++next;
    EXPECT_GT(text_extent(c.text.substr(0, next) + "…", style).x, room) << fitted;
  }
}

// Many two-byte accented letters, so a cut point often lands next to or inside one.
const std::string ACCENTED = "ok Configuration enregistrée dans /home/été/éàçèù/qpa-driver";

// WideSymbols uses only four-byte characters; NoRoom expects the empty result.
INSTANTIATE_TEST_SUITE_P(Texts, FitText,
                         ::testing::Values(FitCase{"FitsWhole", ACCENTED, Cut::End, 1.0f},
                                           FitCase{"EndCut", ACCENTED, Cut::End, 0.5f},
                                           FitCase{"EndCutAmongAccents", ACCENTED, Cut::End, 0.85f},
                                           FitCase{"MiddleCut", ACCENTED, Cut::Middle, 0.5f},
                                           FitCase{"MiddleCutAmongAccents",
                                                   "/éééééééééé/àààààààààà", Cut::Middle, 0.6f},
                                           FitCase{"WideSymbols", "📂📂📂📂📂📂📂📂📂📂", Cut::End, 0.5f},
                                           FitCase{"NoRoom", ACCENTED, Cut::End, 0.0f}),
                         [](const auto& info) { return info.param.name; });

// ---- frame ----

TEST_F(Window, HeaderShowsTheStoppedDriverUntilASnapshotSaysOtherwise) {
  // The app holds the receiving end; tx stands in for the poller and sends snapshots.
  auto [tx, rx] = make_status_channel();
  app.status_rx = std::move(rx);
  // With no snapshot received yet, the header shows the stopped state in the muted colour.
  frame();
  EXPECT_EQ(get(ItemKind::Text, "○ Arrêté").color, palette::MUTED);
  const DrawnItem& caption = get(ItemKind::Text, "Driver");
  EXPECT_EQ(caption.color, palette::MUTED);
  // The "Driver" caption sits left of the state text.
  EXPECT_LT(caption.max.x, get(ItemKind::Text, "○ Arrêté").min.x);
  EXPECT_EQ(get(ItemKind::Text, "⬡  E-Tarvo").color, palette::ACCENT);
  EXPECT_TRUE(get(ItemKind::Text, "⬡  E-Tarvo").strong);

  // Several waiting snapshots: the last one wins.
  tx.send(StatusSnapshot{"0.9", true, false, false});
  // Both snapshots wait in the channel until the next frame drains them.
  tx.send(StatusSnapshot{"1.0.0", true, true, false});
  frame();
  // The frame keeps only the last snapshot drained: "1.0.0", not "0.9".
  EXPECT_EQ(app.status, (StatusSnapshot{"1.0.0", true, true, false}));
  EXPECT_EQ(get(ItemKind::Text, "● En cours").color, palette::SUCCESS);
  EXPECT_FALSE(find(ItemKind::Text, "○ Arrêté"));
  // The state sits at the right edge of the header.
  EXPECT_NEAR(get(ItemKind::Text, "● En cours").max.x, 840.0f - 16.0f, 1.0f);

  // Every frame asks to be drawn again after 3 seconds.
  EXPECT_EQ(last_frame.repaint_after(), std::optional(std::chrono::milliseconds(3000)));
}

TEST_F(Window, FooterShowsTheConfigurationFolder) {
  frame();
  // The folder path is built from XDG_CONFIG_HOME, which the fixture points into the temporary
  // home.
  const std::string folder = (home.path() / ".config" / "qpa-driver").string();
  const DrawnItem& path = get(ItemKind::Text, folder);
  EXPECT_EQ(path.size, 10.5f);
  EXPECT_EQ(path.color, palette::MUTED);
  EXPECT_EQ(get(ItemKind::Text, "📂").size, 11.0f);
  // Drawing one frame is enough for the folder to exist on disk.
  EXPECT_TRUE(fs::is_directory(folder));
  // Panels from top to bottom: header, page, footer.
  const DrawnItem& header = get(ItemKind::Panel, "header");
  const DrawnItem& central = get(ItemKind::Panel, "central");
  const DrawnItem& footer = get(ItemKind::Panel, "footer");
  // The three panels tile the 640-high screen from top to bottom with no gap or overlap.
  EXPECT_EQ(header.min.y, 0.0f);
  EXPECT_EQ(central.min.y, header.max.y);
  EXPECT_EQ(central.max.y, footer.min.y);
  EXPECT_EQ(footer.max.y, 640.0f);
  EXPECT_EQ(footer.fill, palette::FOOTER_BACKGROUND);
}

TEST_F(Window, TabClickShowsItsPageInTheSameFrame) {
  frame();
  // The dashboard is the page shown first.
  EXPECT_TRUE(drawn("Statut en temps réel"));
  EXPECT_TRUE(get(ItemKind::Selectable, "📊 Tableau de bord").selected);
  EXPECT_EQ(get(ItemKind::Selectable, "⚙️ Paramètres").color, palette::MUTED);

  const DrawnItem tab = get(ItemKind::Selectable, "⚙️ Paramètres");
  move_to(tab);
  ImGui::GetIO().MouseDown[0] = true;
  frame();
  ImGui::GetIO().MouseDown[0] = false;
  // Clicking a tab switches the page in the same release frame.
  frame();  // the release: the click and the new page in one frame
  EXPECT_EQ(app.tab, Tab::Settings);
  EXPECT_TRUE(drawn("Configuration du driver"));
  EXPECT_FALSE(drawn("Statut en temps réel"));
  // Tab highlighting only follows one frame later, because the tab row was drawn before the click
  // was known.
  frame();  // the tabs were drawn before the click was known
  const DrawnItem& settings = get(ItemKind::Selectable, "⚙️ Paramètres");
  EXPECT_TRUE(settings.selected);
  EXPECT_EQ(settings.color, palette::ACCENT);
  EXPECT_FALSE(get(ItemKind::Selectable, "📊 Tableau de bord").selected);
  EXPECT_EQ(get(ItemKind::Selectable, "📊 Tableau de bord").color, palette::MUTED);

  // The helper runs the same hover, press and release frames.
  click(ItemKind::Selectable, "📊 Tableau de bord");
  EXPECT_EQ(app.tab, Tab::Dashboard);
  EXPECT_TRUE(drawn("Statut en temps réel"));
}

struct BarCase {
  std::string name;
  bool error;
  std::string shown;
  ImU32 text_color;
  ImU32 fill;
  friend void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }
};

// Inherits the Window fixture and takes a BarCase parameter, so one test body runs for both bar
// kinds.
class MessageBar : public Window, public ::testing::WithParamInterface<BarCase> {};

TEST_P(MessageBar, ShowsPrefixAndColoursUntilClosed) {
  const BarCase& c = GetParam();
  frame();
  // No message means no message panel at all.
  EXPECT_FALSE(find(ItemKind::Panel, "message"));
  app.message = "Service démarré.";
  app.message_is_error = c.error;
  frame();
  // The bar shows the message behind an "ok " prefix for success and "! " for errors, as the cases
  // below give.
  const DrawnItem& text = get(ItemKind::Text, c.shown);
  EXPECT_EQ(text.color, c.text_color);
  EXPECT_EQ(text.size, 12.5f);
  EXPECT_FALSE(text.strong);
  const DrawnItem& bar = get(ItemKind::Panel, "message");
  EXPECT_EQ(bar.fill, c.fill);
  // Directly above the footer, below the page.
  EXPECT_EQ(bar.max.y, get(ItemKind::Panel, "footer").min.y);
  EXPECT_EQ(bar.min.y, get(ItemKind::Panel, "central").max.y);
  EXPECT_EQ(get(ItemKind::Button, "×").color, palette::MUTED);

  // Closing clears app.message in the click frame itself.
  click(ItemKind::Button, "×");
  EXPECT_EQ(app.message, std::nullopt);
  // The panel is gone from the next frame on.
  frame();
  EXPECT_FALSE(find(ItemKind::Panel, "message"));
  EXPECT_FALSE(drawn(c.shown));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MessageBar,
                         ::testing::Values(BarCase{"Success", false, "ok Service démarré.",
                                                   palette::SUCCESS, palette::SUCCESS_BAR_FILL},
                                           BarCase{"Error", true, "! Service démarré.",
                                                   palette::ERROR_RED, palette::ERROR_BAR_FILL}),
                         [](const auto& info) { return info.param.name; });

// The window at its smallest size.
class SmallestWindow : public Window {
 protected:
  // Runs after the Window base is built, so the Toolkit's 840 by 640 is replaced. 660 by 500
  // matches the virtual X display used by the window layout test.
  SmallestWindow() { ImGui::GetIO().DisplaySize = ImVec2(WIDTH, HEIGHT); }
  static constexpr float WIDTH = 660.0f;
  static constexpr float HEIGHT = 500.0f;
};

TEST_F(SmallestWindow, PageTooTallShowsItsWholeScrollBarAtTheWindowEdge) {
  // A running driver with its version line, an installed service (buttons
  // and information box) and a message: the page is taller than its area.
  app.status = StatusSnapshot{"1.0.0", true, true, false};
  app.service_state = ServiceState::Stopped;
  app.message = "Service installé et activé.";
  // Version line, service buttons, information box and message bar together make the dashboard
  // taller than 500 minus the header and footer.
  frame();
  frame();  // the scroll bar follows the content measured in the frame before
  const DrawnItem* bar = find(ItemKind::Panel, "scrollbar");
  ASSERT_TRUE(bar) << "the page should be taller than its area";
  // The bar's width comes from the theme's scrollbar size.
  EXPECT_EQ(bar->max.x - bar->min.x, ImGui::GetStyle().ScrollbarSize);
  EXPECT_EQ(bar->max.x, WIDTH);
  const DrawnItem& central = get(ItemKind::Panel, "central");
  EXPECT_EQ(central.min.x, 0.0f);
  EXPECT_EQ(central.max.x, WIDTH);
  // The bar runs the whole height of the page panel.
  EXPECT_EQ(bar->min.y, central.min.y);
  EXPECT_EQ(bar->max.y, central.max.y);
  // The page keeps its margin to the bar.
  float page_right = 0.0f;
  for (const DrawnItem& item : items)
    if (item.kind == ItemKind::Card) page_right = std::max(page_right, item.max.x);
  // The rightmost card ends 18 pixels left of the bar.
  EXPECT_EQ(page_right, bar->min.x - 18.0f);
  // The edge panels keep their insets.
  EXPECT_EQ(get(ItemKind::Text, "⬡  E-Tarvo").min.x, 16.0f);
  // Header, message bar and close button keep their 16-pixel inset even with the bar shown.
  EXPECT_NEAR(get(ItemKind::Text, "● En cours").max.x, WIDTH - 16.0f, 0.5f);
  EXPECT_NEAR(get(ItemKind::Button, "×").max.x, WIDTH - 16.0f, 0.5f);
}

TEST_F(SmallestWindow, LongMessageIsCutBeforeTheCloseButton) {
  // With 40 x's and the deep path, the message with its prefix is far wider than 660.
  const std::string message = "Configuration enregistrée dans /home/" + std::string(40, 'x') +
                              "/répertoire/très/profond/qpa-driver";
  app.message = message;
  frame();
  const DrawnItem close = get(ItemKind::Button, "×");
  std::optional<DrawnItem> text;
  for (const DrawnItem& item : items)
    if (item.kind == ItemKind::Text && item.text.starts_with("ok ")) text = item;
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->text.ends_with("…")) << text->text;
  // Dropping the three ellipsis bytes must leave a prefix of "ok " plus the message, so the cut is
  // at the end.
  EXPECT_TRUE(("ok " + message).starts_with(text->text.substr(0, text->text.size() - 3)));
  // At least 8 pixels separate the cut text from the close button.
  EXPECT_LE(text->max.x, close.min.x - 8.0f);
  EXPECT_EQ(text->min.x, 16.0f);

  // Closing still works.
  click(ItemKind::Button, "×");
  EXPECT_EQ(app.message, std::nullopt);
}

TEST_F(SmallestWindow, LongFolderPathStaysOnOneLineWithItsEnds) {
  const fs::path deep = home.path() / ("dossier-" + std::string(60, 'e')) / "sous-dossier-été" /
                        ("encore-" + std::string(40, 'a'));
  // The variable is changed after the app is built. The footer path therefore follows the
  // environment when the frame is drawn.
  env.set("XDG_CONFIG_HOME", deep.string());
  frame();
  const std::string folder = (deep / "qpa-driver").string();
  std::optional<DrawnItem> path;
  for (const DrawnItem& item : items)
    if (item.kind == ItemKind::Text && item.size == 10.5f) path = item;
  ASSERT_TRUE(path);
  // The path is cut in the middle: it keeps its start and its last "/qpa-driver" part, and stays
  // within the right inset.
  EXPECT_NE(path->text, folder);
  const std::size_t mark = path->text.find("…");
  ASSERT_NE(mark, std::string::npos) << path->text;
  EXPECT_TRUE(folder.starts_with(path->text.substr(0, mark))) << path->text;
  EXPECT_TRUE(path->text.ends_with("/qpa-driver")) << path->text;
  EXPECT_LE(path->max.x, WIDTH - 16.0f);
  // One line, inside the footer.
  const DrawnItem& footer = get(ItemKind::Panel, "footer");
  // The cut path fits as a single line within the footer's height.
  EXPECT_GE(path->min.y, footer.min.y);
  EXPECT_LE(path->max.y, footer.max.y);
}

// ---- dashboard ----

struct StatusCase {
  std::string name;
  StatusSnapshot status;
  std::string driver_badge;
  ImU32 driver_color;
  std::optional<std::string> version_line;
  std::string module_badge;
  ImU32 module_color;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class DashboardStatus : public Window, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DashboardStatus, CardsFollowTheSnapshot) {
  const StatusCase& c = GetParam();
  app.status = c.status;
  frame();
  // The badges in drawing order: driver, module, then service. The service badge reads "○ Non
  // installé" for the service state these cases leave unset.
  EXPECT_THAT(texts_of(ItemKind::Badge),
              ElementsAre(c.driver_badge, c.module_badge, "○ Non installé"));
  const DrawnItem& driver = get(ItemKind::Badge, c.driver_badge);
  EXPECT_EQ(driver.color, c.driver_color);
  // The driver badge's fill is its text colour at alpha 24.
  EXPECT_EQ(driver.fill, with_alpha(c.driver_color, 24));
  EXPECT_EQ(get(ItemKind::Badge, c.module_badge).color, c.module_color);
  if (c.version_line) {
    EXPECT_EQ(get(ItemKind::Text, *c.version_line).size, 11.0f);
  } else {
    // With no version line, no drawn text may begin with "v".
    for (const DrawnItem& item : items) EXPECT_FALSE(item.text.starts_with("v")) << item.text;
  }
}

// MockWinsOverReady shows the mock badge even when ready is set. NoVersion has an empty version
// and shows no version line.
INSTANTIATE_TEST_SUITE_P(Snapshots, DashboardStatus,
                         ::testing::Values(StatusCase{"NoDriver",
                                                      {},
                                                      "○ Arrêté",
                                                      palette::ERROR_RED,
                                                      std::nullopt,
                                                      "○ Non connecté",
                                                      palette::WARNING},
                                           StatusCase{"MockDriverNotReady",
                                                      {"1.0.0", true, true, false},
                                                      "● En cours",
                                                      palette::SUCCESS,
                                                      "v1.0.0",
                                                      "⚙ Mode mock (simulé)",
                                                      palette::ACCENT},
                                           StatusCase{"MockWinsOverReady",
                                                      {"1.0.0", true, true, true},
                                                      "● En cours",
                                                      palette::SUCCESS,
                                                      "v1.0.0",
                                                      "⚙ Mode mock (simulé)",
                                                      palette::ACCENT},
                                           StatusCase{"NoVersion",
                                                      {"", true, false, false},
                                                      "● En cours",
                                                      palette::SUCCESS,
                                                      std::nullopt,
                                                      "○ Non connecté",
                                                      palette::WARNING},
                                           StatusCase{"RealModuleReady",
                                                      {"1.0.0", true, false, true},
                                                      "● En cours",
                                                      palette::SUCCESS,
                                                      "v1.0.0",
                                                      "● Connecté",
                                                      palette::SUCCESS}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Window, AddressLineFollowsTheFormAtOnce) {
  frame();
  // The default address comes from the default config.
  EXPECT_TRUE(drawn("http://127.0.0.1:38917"));
  app.config.driver_host = "localhost";
  app.config.driver_port = 8080;
  // Set directly in app.config with no save, yet the next frame shows the new address.
  frame();
  EXPECT_TRUE(drawn("http://localhost:8080"));
}

struct ButtonSpec {
  std::string text;
  float width;
  ImU32 fill;
};

struct ServiceCase {
  std::string name;
  ServiceState state;
  std::string badge;
  ImU32 badge_color;
  std::vector<ButtonSpec> buttons;
  bool info_box;
  friend void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }
};

class ServiceRow : public Window, public ::testing::WithParamInterface<ServiceCase> {};

// Every case names only filled buttons; the loop below counts just the buttons with a nonzero
// fill.
TEST_P(ServiceRow, BadgeButtonsAndInformationFollowTheState) {
  const ServiceCase& c = GetParam();
  app.service_state = c.state;
  frame();
  const DrawnItem& badge = get(ItemKind::Badge, c.badge);
  EXPECT_EQ(badge.color, c.badge_color);
  std::vector<DrawnItem> buttons;
  for (const DrawnItem& item : items)
    if (item.kind == ItemKind::Button && item.fill != 0) buttons.push_back(item);
  ASSERT_EQ(buttons.size(), c.buttons.size());
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    SCOPED_TRACE(c.buttons[i].text);
    EXPECT_EQ(buttons[i].text, c.buttons[i].text);
    EXPECT_EQ(buttons[i].max.x - buttons[i].min.x, c.buttons[i].width);
    EXPECT_EQ(buttons[i].max.y - buttons[i].min.y, 32.0f);
    EXPECT_EQ(buttons[i].fill, c.buttons[i].fill);
    EXPECT_EQ(buttons[i].color, palette::WHITE);
    if (i > 0) {
      // Each button sits 8 pixels right of the one before, on the same top edge.
      EXPECT_EQ(buttons[i].min.x, buttons[i - 1].max.x + 8.0f);
      EXPECT_EQ(buttons[i].min.y, buttons[i - 1].min.y);
    }
  }
  const std::string info =
      "ℹ  Le service lit sa configuration depuis le fichier .env dans le répertoire de config.";
  EXPECT_EQ(drawn(info), c.info_box);
  if (c.info_box) {
    EXPECT_EQ(get(ItemKind::Text, info).color, palette::INFO_TEXT);
  }
}

// Button widths are fixed per label: 190, 150, 120 and 110.
INSTANTIATE_TEST_SUITE_P(
    States, ServiceRow,
    ::testing::Values(ServiceCase{"NotInstalled",
                                  ServiceState::NotInstalled,
                                  "○ Non installé",
                                  palette::MUTED,
                                  {{"📦  Installer le service", 190, palette::ACCENT}},
                                  false},
                      ServiceCase{"Stopped",
                                  ServiceState::Stopped,
                                  "⏸ Arrêté",
                                  palette::WARNING,
                                  {{"🗑  Désinstaller", 150, palette::DANGER_FILL},
                                   {"▶  Démarrer", 120, palette::SUCCESS}},
                                  true},
                      ServiceCase{"Running",
                                  ServiceState::Running,
                                  "● En cours",
                                  palette::SUCCESS,
                                  {{"🗑  Désinstaller", 150, palette::DANGER_FILL},
                                   {"■  Arrêter", 110, palette::DANGER_FILL}},
                                  true}),
    [](const auto& info) { return info.param.name; });

// The same information text ServiceRow checks, shared by the service button tests below.
const std::string INFO_TEXT =
    "ℹ  Le service lit sa configuration depuis le fichier .env dans le répertoire de config.";

TEST_F(Window, InstallButtonInstallsAndTheNextFrameShowsTheNewState) {
  app.service_state = ServiceState::NotInstalled;
  frame();
  const DrawnItem button = get(ItemKind::Button, "📦  Installer le service");
  move_to(button);
  ImGui::GetIO().MouseDown[0] = true;
  frame();
  ImGui::GetIO().MouseDown[0] = false;
  // The release frame runs the install.
  frame();  // the click
  EXPECT_EQ(app.service_state, ServiceState::Stopped);
  EXPECT_EQ(app.message, std::optional<std::string>("Service installé et activé."));
  EXPECT_FALSE(app.message_is_error);
  // Install calls systemctl three times, in this order.
  EXPECT_THAT(fake.calls(), ElementsAre(RELOAD, ENABLE, IS_ACTIVE));
  // The information box followed the state from before the button row.
  EXPECT_FALSE(drawn(INFO_TEXT));
  // The unit file is written under the temporary home, since HOME points there.
  EXPECT_TRUE(fs::exists(home.path() / ".config/systemd/user/e-tarvo-driver.service"));

  frame();
  EXPECT_TRUE(drawn(INFO_TEXT));
  EXPECT_EQ(get(ItemKind::Badge, "⏸ Arrêté").color, palette::WARNING);
  EXPECT_TRUE(find(ItemKind::Button, "🗑  Désinstaller"));
  EXPECT_TRUE(find(ItemKind::Button, "▶  Démarrer"));
  EXPECT_TRUE(drawn("ok Service installé et activé."));
}

// The reverse of install: the click frame still shows the box drawn for the installed state, and
// only the next frame drops it.
TEST_F(Window, UninstallFrameStillShowsTheInformationBox) {
  home.write(".config/systemd/user/e-tarvo-driver.service", "[Unit]\n");
  app.service_state = ServiceState::Stopped;
  frame();
  click(ItemKind::Button, "🗑  Désinstaller");
  EXPECT_EQ(app.service_state, ServiceState::NotInstalled);
  EXPECT_EQ(app.message, std::optional<std::string>("Service désinstallé."));
  EXPECT_TRUE(drawn(INFO_TEXT));
  frame();
  EXPECT_FALSE(drawn(INFO_TEXT));
  EXPECT_TRUE(find(ItemKind::Button, "📦  Installer le service"));
}

TEST_F(Window, StartFailureShowsTheErrorAndKeepsTheState) {
  home.write(".config/systemd/user/e-tarvo-driver.service", "[Unit]\n");
  // The fake makes "start" exit with code 5. The state stays Stopped and the next frame shows the
  // error in red.
  fake.exit_code("start", 5);
  app.service_state = ServiceState::Stopped;
  frame();
  click(ItemKind::Button, "▶  Démarrer");
  EXPECT_EQ(app.service_state, ServiceState::Stopped);
  frame();
  const DrawnItem& text = get(ItemKind::Text, "! Erreur : systemctl a échoué (code Some(5))");
  EXPECT_EQ(text.color, palette::ERROR_RED);
}

TEST_F(Window, RefreshButtonQueriesTheServiceAndExplainsItself) {
  home.write(".config/systemd/user/e-tarvo-driver.service", "[Unit]\n");
  // The fake reports the unit as active to is-active.
  fake.active();
  app.service_state = ServiceState::Stopped;
  frame();
  move_to(get(ItemKind::Button, "🔄"));
  frame();  // a tooltip window is measured in its first frame
  const DrawnItem& tip = get(ItemKind::Tooltip, "Actualiser le statut");
  EXPECT_GT(tip.max.x - tip.min.x, 0.0f);
  // Hovering the refresh button runs nothing.
  EXPECT_THAT(fake.calls(), ElementsAre());

  click(ItemKind::Button, "🔄");
  // The click runs only is-active, takes its answer as the new state and sets no message.
  EXPECT_EQ(app.service_state, ServiceState::Running);
  EXPECT_THAT(fake.calls(), ElementsAre(IS_ACTIVE));
  EXPECT_EQ(app.message, std::nullopt);
  frame();
  EXPECT_EQ(get(ItemKind::Badge, "● En cours").color, palette::SUCCESS);
}

// ---- settings page ----

class SettingsForm : public Window {
 protected:
  // The settings tab is chosen before the first frame, so every test of the form starts on that
  // page.
  SettingsForm() { app.tab = Tab::Settings; }
};

TEST_F(SettingsForm, DefaultRecordShownInTheFields) {
  frame();
  // The numeric fields show their stored numbers as decimal text.
  EXPECT_EQ(get(ItemKind::TextField, "device_port").value, "");
  EXPECT_EQ(get(ItemKind::TextField, "device_port").hint, "COM3 / /dev/ttyUSB0");
  EXPECT_EQ(get(ItemKind::TextField, "device_vid").value, "03EB");
  EXPECT_EQ(get(ItemKind::TextField, "device_pid").value, "6119");
  EXPECT_EQ(get(ItemKind::TextField, "device_baud").value, "115200");
  EXPECT_EQ(get(ItemKind::TextField, "driver_host").value, "127.0.0.1");
  EXPECT_EQ(get(ItemKind::TextField, "driver_port").value, "38917");
  EXPECT_EQ(get(ItemKind::TextField, "api_key").value, "");
  const struct {
    const char* field;
    float width;
  } widths[] = {{"device_port", 140}, {"device_vid", 68},   {"device_pid", 68},
                {"device_baud", 80},  {"driver_host", 130}, {"driver_port", 70}};
  for (const auto& w : widths) {
    const DrawnItem& f = get(ItemKind::TextField, w.field);
    EXPECT_EQ(f.max.x - f.min.x, w.width) << w.field;
  }
  // Captions in the first grid column, left of their fields.
  EXPECT_LT(get(ItemKind::Text, "Baudrate").max.x, get(ItemKind::TextField, "device_baud").min.x);
  EXPECT_EQ(get(ItemKind::Text, "Baudrate").color, palette::MUTED);
  // The right card beside the left one.
  EXPECT_GT(get(ItemKind::Text, "Serveur HTTP").min.x,
            get(ItemKind::TextField, "device_port").max.x);
  // Both cards' titles share one top edge, so the cards stand side by side.
  EXPECT_EQ(get(ItemKind::Text, "Serveur HTTP").min.y, get(ItemKind::Text, "Appareil QPA").min.y);
}

struct RetypeCase {
  std::string name;
  std::string field;
  // Set only in the retype cases that press Backspace after the full selection, before typing the
  // keys.
  bool backspace_first;  // after selecting all: Backspace, then the keys
  std::string keys;
  std::vector<std::uint32_t> stored;
  std::string shown;
  friend void PrintTo(const RetypeCase& c, std::ostream* os) { *os << c.name; }
};

class NumberRetype : public SettingsForm, public ::testing::WithParamInterface<RetypeCase> {
 protected:
  std::uint32_t stored() const {
    // Only the two numeric fields are exercised, so any field other than driver_port reads the
    // baud rate.
    return GetParam().field == "driver_port" ? app.config.driver_port : app.config.device_baud;
  }
};

TEST_P(NumberRetype, StoresOneNumberPerKeystroke) {
  const RetypeCase& c = GetParam();
  frame();
  focus_and_select_all(c.field);
  const std::uint32_t before = stored();
  if (c.backspace_first) {
    press_key(ImGuiKey_Backspace);
    // An empty field leaves the previous number stored.
    EXPECT_EQ(stored(), before) << "an empty field stores nothing";
  }
  std::vector<std::uint32_t> seen;
  // Each character is typed in its own frame, so stored is sampled after every keystroke.
  for (char key : c.keys) {
    type(std::string(1, key));
    seen.push_back(stored());
  }
  EXPECT_EQ(seen, c.stored);
  EXPECT_EQ(get(ItemKind::TextField, c.field).value, c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, NumberRetype,
    ::testing::Values(
        RetypeCase{"BaudOverSelection", "device_baud", false, "9600", {9, 96, 960, 9600}, "9600"},
        RetypeCase{"BaudAfterBackspace", "device_baud", true, "9600", {9, 96, 960, 9600}, "9600"},
        RetypeCase{"PortAfterBackspace", "driver_port", true, "8080", {8, 80, 808, 8080}, "8080"},
        // A refused key leaves the number selected: the next one replaces it.
        RetypeCase{"PortAfterALetter", "driver_port", false, "a5", {38917, 5}, "5"}),
    [](const auto& info) { return info.param.name; });

struct EditCase {
  std::string name;
  std::string field;
  std::string typed;  // over the whole text; empty: the text is deleted
  std::uint32_t stored;
  std::string shown_next_frame;
  friend void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
};

class NumberEdit : public SettingsForm, public ::testing::WithParamInterface<EditCase> {};

// The whole typed text arrives in one frame and is judged as a single value.
TEST_P(NumberEdit, StoresANumberOrUndoesTheEdit) {
  const EditCase& c = GetParam();
  frame();
  focus_and_select_all(c.field);
  if (c.typed.empty())
    press_key(ImGuiKey_Backspace);
  else
    type(c.typed);
  // A refused edit leaves the number that was stored before.
  const std::uint32_t stored =
      c.field == "driver_port" ? app.config.driver_port : app.config.device_baud;
  EXPECT_EQ(stored, c.stored);
  // From the next frame on, the field shows the stored number, so a refused edit is undone on
  // screen.
  frame();
  EXPECT_EQ(get(ItemKind::TextField, c.field).value, c.shown_next_frame);
  // Leaving the field shows the stored number as well.
  press_key(ImGuiKey_Escape);
  frame();
  EXPECT_EQ(get(ItemKind::TextField, c.field).value, c.shown_next_frame);
}

// Refusals follow parse_unsigned: a leading blank, a minus sign, or one over the field's maximum
// (65535 for the port, 4294967295 for the baud rate) keeps the old value.
INSTANTIATE_TEST_SUITE_P(
    Edits, NumberEdit,
    ::testing::Values(EditCase{"PortLetter", "driver_port", "a", 38917, "38917"},
                      EditCase{"PortDeleted", "driver_port", "", 38917, "38917"},
                      EditCase{"PortPlusSign", "driver_port", "+8080", 8080, "8080"},
                      EditCase{"PortZero", "driver_port", "0", 0, "0"},
                      EditCase{"PortTooLarge", "driver_port", "65536", 38917, "38917"},
                      EditCase{"PortMinus", "driver_port", "-1", 38917, "38917"},
                      EditCase{"BaudBlank", "device_baud", " 9600", 115200, "115200"},
                      EditCase{"BaudDeleted", "device_baud", "", 115200, "115200"},
                      EditCase{"BaudTooLarge", "device_baud", "4294967296", 115200, "115200"},
                      EditCase{"BaudLargest", "device_baud", "4294967295", 4294967295u,
                               "4294967295"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsForm, TextFieldsKeepWhatIsTyped) {
  frame();
  focus_and_select_all("device_vid");
  type("0x03eb ");
  // Text fields store exactly what was typed, the trailing blank included, with no parsing or
  // trimming.
  EXPECT_EQ(app.config.device_vid, "0x03eb ");
  // Edits stay in the form when the page is left and shown again.
  app.tab = Tab::Dashboard;
  // Switching pages does not reset the form, since the edit lives in app.config.
  frame();
  app.tab = Tab::Settings;
  frame();
  EXPECT_EQ(get(ItemKind::TextField, "device_vid").value, "0x03eb ");
}

TEST_F(SettingsForm, ApiKeyFieldIsMaskedWithItsHint) {
  frame();
  const DrawnItem& key = get(ItemKind::TextField, "api_key");
  EXPECT_TRUE(key.masked);
  EXPECT_EQ(key.hint, "Clé fournie par le SaaS");
  // It takes the rest of its row in the third card, less 8.
  std::vector<DrawnItem> cards;
  for (const DrawnItem& item : items)
    if (item.kind == ItemKind::Card) cards.push_back(item);
  ASSERT_EQ(cards.size(), 3u);
  // The field reaches the third card's right edge, less 14 and less 8.
  EXPECT_NEAR(key.max.x, cards[2].max.x - 14.0f - 8.0f, 0.5f);
  focus_and_select_all("api_key");
  type("clé-secrète");
  EXPECT_EQ(app.config.api_key, "clé-secrète");
  // The field stays masked while it has focus and holds text.
  EXPECT_TRUE(get(ItemKind::TextField, "api_key").masked);
}

TEST_F(SettingsForm, RestartHintOnlyWhileADriverAnswers) {
  const std::string hint = "ℹ Les modifications prendront effet au prochain démarrage du driver";
  frame();
  const DrawnItem save = get(ItemKind::Button, "💾  Enregistrer");
  // The save button is 160 by 30 and filled with the accent colour.
  EXPECT_EQ(save.max.x - save.min.x, 160.0f);
  EXPECT_EQ(save.max.y - save.min.y, 30.0f);
  EXPECT_EQ(save.fill, palette::ACCENT);
  EXPECT_FALSE(drawn(hint));
  // The hint follows status.reachable.
  app.status.reachable = true;
  frame();
  const DrawnItem& line = get(ItemKind::Text, hint);
  EXPECT_EQ(line.color, palette::WARNING);
  EXPECT_EQ(line.size, 11.5f);
  // Vertically centred on the button.
  EXPECT_NEAR((line.min.y + line.max.y) * 0.5f, (save.min.y + save.max.y) * 0.5f, 1.0f);
}

TEST_F(SettingsForm, SaveWritesTheFilesAndReportsTheFolder) {
  frame();
  focus_and_select_all("driver_port");
  type("8080");
  // Escape leaves the port field before the save click.
  press_key(ImGuiKey_Escape);
  click(ItemKind::Button, "💾  Enregistrer");
  const fs::path folder = home.path() / ".config" / "qpa-driver";
  // The success message names the folder that was written.
  EXPECT_EQ(app.message, "Configuration enregistrée dans " + folder.string());
  EXPECT_FALSE(app.message_is_error);
  DriverConfig expected;
  expected.driver_port = 8080;
  // What load_config reads back equals the default record except for the new port.
  EXPECT_EQ(load_config(), expected);
  frame();
  EXPECT_TRUE(drawn("ok Configuration enregistrée dans " + folder.string()));
}

TEST_F(SettingsForm, FailedSaveShowsTheErrorAndKeepsTheEdits) {
  // "config.json" cannot be written when a folder stands in its place.
  fs::create_directories(home.path() / ".config/qpa-driver/config.json");
  app.config.device_port = "/dev/ttyACM0";
  frame();
  click(ItemKind::Button, "💾  Enregistrer");
  ASSERT_TRUE(app.message);
  // The error message has the "Erreur : " prefix followed by some detail.
  EXPECT_TRUE(app.message->starts_with("Erreur : ")) << *app.message;
  EXPECT_GT(app.message->size(), std::string("Erreur : ").size());
  EXPECT_TRUE(app.message_is_error);
  // The unsaved edit stays in the form after the failure.
  EXPECT_EQ(app.config.device_port, "/dev/ttyACM0");
  frame();
  EXPECT_EQ(get(ItemKind::Text, "! " + *app.message).color, palette::ERROR_RED);
}

// ---- creation ----

TEST_F(Window, CreateInstallsTheThemeLoadsSettingsAndStartsThePoller) {
  e_tarvo_test::HttpStub driver;
  // The stub answers the poller's two requests with fixed bodies.
  driver.answer("/health", {200, R"({"status":"ok","version":"1.0.0","mock":true})"});
  driver.answer("/check", {200, R"({"status":"Ready"})"});
  DriverConfig saved;
  // The stub's port is saved, so create loads an address where the stub answers.
  saved.driver_port = driver.port();
  saved.device_vid = "1234";
  ASSERT_TRUE(save_config(saved));
  // The HTTP client is set up before create.
  init_http_client();

  ImGuiStyle& style = ImGui::GetStyle();
  // The style is reset to the toolkit's defaults, so the values checked below prove that create
  // installed the theme.
  style = ImGuiStyle();
  app = GuiApp::create(style);
  EXPECT_EQ(app.config, saved);
  EXPECT_EQ(app.service_state, ServiceState::NotInstalled);
  // With no unit file, the state is NotInstalled without running systemctl.
  EXPECT_THAT(fake.calls(), ElementsAre()) << "no unit file: systemctl is not run";
  EXPECT_EQ(app.tab, Tab::Dashboard);
  EXPECT_EQ(app.message, std::nullopt);
  EXPECT_EQ(app.status, StatusSnapshot{});
  EXPECT_EQ(style.ItemSpacing.x, 8.0f);
  EXPECT_EQ(style.ItemSpacing.y, 7.0f);
  EXPECT_EQ(style.FramePadding.x, 12.0f);
  EXPECT_EQ(style.FramePadding.y, 6.0f);
  EXPECT_EQ(style.FrameRounding, 6.0f);

  // The poller asks the loaded address; its report reaches the header.
  for (int i = 0; i < 100 && !app.status.reachable; ++i) {
    std::this_thread::sleep_for(50ms);
    frame();
  }
  EXPECT_EQ(app.status, (StatusSnapshot{"1.0.0", true, true, true}));
  EXPECT_TRUE(find(ItemKind::Text, "● En cours"));
  // The first request the stub saw was /health.
  EXPECT_EQ(driver.paths().front(), "/health");
}

TEST_F(Window, CreateQueriesAnInstalledService) {
  home.write(".config/systemd/user/e-tarvo-driver.service", "[Unit]\n");
  // The unit file exists and the fake reports it active.
  fake.active();
  // An address where nothing answers.
  DriverConfig saved;
  // A free port with nothing listening, so the poller gets no answer.
  saved.driver_port = e_tarvo_test::free_tcp_port();
  ASSERT_TRUE(save_config(saved));
  init_http_client();
  app = GuiApp::create(ImGui::GetStyle());
  // With the unit file present, create runs is-active once and takes its answer.
  EXPECT_EQ(app.service_state, ServiceState::Running);
  EXPECT_THAT(fake.calls(), ElementsAre(IS_ACTIVE));
}

// ---- desktop mode ----

TEST(RunGui, WithoutADisplayReturnsTheToolkitsError) {
  ScopedEnv env;
  // No display of any kind is left in the environment.
  env.unset("DISPLAY").unset("WAYLAND_DISPLAY").unset("SDL_VIDEODRIVER");
  // run_gui reports the failure as an error value with a non-empty message.
  const auto result = run_gui();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
