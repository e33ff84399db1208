// Desktop mode: the SDL2 window with its OpenGL context, the toolkit set-up,
// and the event loop that draws a frame only on input, on window events and
// when a frame asked for a timed repaint.
#include "gui.hpp"

#include <SDL.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <stdlib.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "app_state.hpp"
#include "fonts.hpp"
#include "opengl2_calls.hpp"
#include "palette.hpp"

namespace e_tarvo::gui {

namespace {

// The application's name: the window title, and the name by which desktops
// group and label its windows (X11 class and instance, Wayland application
// id).
constexpr const char* APPLICATION_NAME = "E-Tarvo Driver";
constexpr const char* WINDOW_TITLE = APPLICATION_NAME;
// SDL reads the X11 class and the Wayland application id from these
// variables (it otherwise takes the executable's name); a value the user set
// is kept.
constexpr const char* X11_CLASS_VARIABLE = "SDL_VIDEO_X11_WMCLASS";
constexpr const char* WAYLAND_APP_ID_VARIABLE = "SDL_VIDEO_WAYLAND_WMCLASS";
constexpr int WINDOW_WIDTH = 840;
constexpr int WINDOW_HEIGHT = 640;
constexpr int WINDOW_MIN_WIDTH = 660;
constexpr int WINDOW_MIN_HEIGHT = 500;
// Frames drawn after an event, so that hover states, tooltips and layouts
// that depend on the previous frame settle before the loop waits again.
constexpr int SETTLE_FRAMES = 3;

using Clock = std::chrono::steady_clock;

// The few OpenGL calls of the loop itself and the context's version text,
// looked up through SDL so that the program does not link the OpenGL library.
struct GlCalls {
  using Viewport = void (*)(int, int, int, int);
  using ClearColor = void (*)(float, float, float, float);
  using Clear = void (*)(unsigned);
  using GetString = const unsigned char* (*)(unsigned);
  Viewport viewport = nullptr;
  ClearColor clear_color = nullptr;
  Clear clear = nullptr;
  GetString get_string = nullptr;

  bool load() {
    viewport = reinterpret_cast<Viewport>(SDL_GL_GetProcAddress("glViewport"));
    clear_color = reinterpret_cast<ClearColor>(SDL_GL_GetProcAddress("glClearColor"));
    clear = reinterpret_cast<Clear>(SDL_GL_GetProcAddress("glClear"));
    get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    return viewport && clear_color && clear && get_string;
  }
};
constexpr unsigned GL_COLOR_BUFFER_BIT = 0x00004000;
constexpr unsigned GL_VERSION = 0x1F02;
constexpr unsigned GL_EXTENSIONS = 0x1F03;
// The font atlas's height is not a power of two: a 1.x context draws it only
// with this extension (2.0 made it core).
constexpr std::string_view NPOT_TEXTURES_EXTENSION = "GL_ARB_texture_non_power_of_two";

// The toolkit's renderers: the OpenGL 3 one (shaders) needs a context of
// version 3.0 or later; the OpenGL 2 one (fixed pipeline) draws the same
// frames on a 2.x context, and on a 1.x one that offers textures of any size.
struct Renderer {
  void (*new_frame)();
  void (*render)(ImDrawData*);
  void (*shutdown)();
};
constexpr Renderer OPENGL3_RENDERER{ImGui_ImplOpenGL3_NewFrame, ImGui_ImplOpenGL3_RenderDrawData,
                                    ImGui_ImplOpenGL3_Shutdown};
constexpr Renderer OPENGL2_RENDERER{ImGui_ImplOpenGL2_NewFrame, ImGui_ImplOpenGL2_RenderDrawData,
                                    ImGui_ImplOpenGL2_Shutdown};

std::unexpected<std::string> sdl_error(const char* what) {
  const char* detail = SDL_GetError();
  return std::unexpected(std::string(what) + ": " + (detail && *detail ? detail : "unknown error"));
}

// The window, its context and the toolkit, released in reverse order.
struct Session {
  bool sdl = false;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  bool imgui = false;
  bool platform = false;
  const Renderer* renderer = nullptr;

  ~Session() {
    if (renderer) renderer->shutdown();
    if (platform) ImGui_ImplSDL2_Shutdown();
    if (imgui) ImGui::DestroyContext();
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    if (sdl) SDL_Quit();
  }
};

// The OpenGL versions asked for, in order, with the shading language version
// that each one guarantees. Neither has a profile: profiles begin with 3.2.
struct GlVersion {
  int major;
  int minor;
  const char* glsl;
};
constexpr GlVersion GL_VERSIONS[] = {
    {3, 0, "#version 130"},
    {2, 1, "#version 120"},
};

// Creates the hidden window and an OpenGL context for it; the shader
// version that goes with the context on success.
std::expected<const char*, std::string> open_window(Session& s) {
  int width = WINDOW_WIDTH;
  int height = WINDOW_HEIGHT;
  SDL_Rect usable;
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
    width = std::min(width, usable.w);
    height = std::min(height, usable.h);
  }
  for (const GlVersion& p : GL_VERSIONS) {
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, p.major);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, p.minor);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    if (!s.window) {
      s.window =
          SDL_CreateWindow(WINDOW_TITLE, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                           height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
      if (!s.window) return sdl_error("cannot create the window");
      SDL_SetWindowMinimumSize(s.window, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    }
    s.gl = SDL_GL_CreateContext(s.window);
    if (s.gl) return p.glsl;
  }
  return sdl_error("cannot create the OpenGL context");
}

// The major version of the current context, read from its version text
// ("2.1 Mesa 22.3.6"); none when the text cannot be read.
std::optional<int> context_major_version(const GlCalls& gl) {
  const auto* text = reinterpret_cast<const char*>(gl.get_string(GL_VERSION));
  if (!text) return std::nullopt;
  int major = 0;
  const char* end = text + std::strlen(text);
  if (std::from_chars(text, end, major).ec != std::errc()) return std::nullopt;
  return major;
}

// Whether the current context lists `name` among its extensions: a whole
// word of the space-separated list, not part of a longer name.
bool offers_extension(const GlCalls& gl, std::string_view name) {
  const auto* text = reinterpret_cast<const char*>(gl.get_string(GL_EXTENSIONS));
  if (!text) return false;
  const std::string_view list(text);
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find(' ', start), list.size());
    if (list.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// Starts the renderer that the context obtained calls for, `glsl` being the
// shader version of the OpenGL 3 one; none when it cannot start, or when a
// context below 2.0 cannot hold the font atlas. A context whose version
// cannot be read is left to the OpenGL 3 renderer.
const Renderer* start_renderer(const GlCalls& gl, const char* glsl) {
  const std::optional<int> major = context_major_version(gl);
  if (!major || *major >= 3) return ImGui_ImplOpenGL3_Init(glsl) ? &OPENGL3_RENDERER : nullptr;
  if (*major < 2 && !offers_extension(gl, NPOT_TEXTURES_EXTENSION)) return nullptr;
  return load_opengl2_calls() && ImGui_ImplOpenGL2_Init() ? &OPENGL2_RENDERER : nullptr;
}

// The pointer as the window's events report it. The platform layer reads the
// position from the X server's global pointer state, which SDL refreshes only
// on button events there, so the window takes the position from its own
// motion events instead.
struct Pointer {
  bool inside = false;
  ImVec2 position{-FLT_MAX, -FLT_MAX};

  void follow(const SDL_Event& event) {
    switch (event.type) {
      case SDL_MOUSEMOTION:
        position = ImVec2(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        position = ImVec2(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
        break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_ENTER) inside = true;
        if (event.window.event == SDL_WINDOWEVENT_LEAVE) inside = false;
        break;
      default:
        break;
    }
  }
};

bool closes_window(const SDL_Event& event, SDL_Window* window) {
  if (event.type == SDL_QUIT) return true;
  return event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
         event.window.windowID == SDL_GetWindowID(window);
}

}  // namespace

std::expected<void, std::string> run_gui() {
  // Wayland first when the desktop offers it; SDL_VIDEODRIVER still wins.
  SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "wayland,x11", SDL_HINT_DEFAULT);
  SDL_SetHint(SDL_HINT_APP_NAME, APPLICATION_NAME);
  // Read when the video subsystem starts; no other thread runs yet.
  setenv(X11_CLASS_VARIABLE, APPLICATION_NAME, 0);
  setenv(WAYLAND_APP_ID_VARIABLE, APPLICATION_NAME, 0);

  Session s;
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return sdl_error("cannot initialise the video subsystem");
  s.sdl = true;
  const auto glsl = open_window(s);
  if (!glsl) return std::unexpected(glsl.error());
  SDL_GL_MakeCurrent(s.window, s.gl);
  SDL_GL_SetSwapInterval(1);
  GlCalls gl;
  if (!gl.load()) return sdl_error("cannot find the OpenGL functions");

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  s.imgui = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // A blinking cursor would need frames while nothing happens.
  io.ConfigInputTextCursorBlink = false;
  load_fonts(*io.Fonts);

  GuiApp app = GuiApp::create(ImGui::GetStyle());

  s.platform = ImGui_ImplSDL2_InitForOpenGL(s.window, s.gl);
  if (!s.platform) return std::unexpected(std::string("cannot set up the window input"));
  s.renderer = start_renderer(gl, *glsl);
  if (!s.renderer) return std::unexpected(std::string("cannot set up the OpenGL renderer"));
  SDL_ShowWindow(s.window);

  const ImVec4 background = ImGui::ColorConvertU32ToFloat4(palette::PAGE_BACKGROUND);
  // When the next repaint is due; max() while none is asked for.
  constexpr auto NO_REPAINT = Clock::time_point::max();
  Clock::time_point repaint_at = NO_REPAINT;
  int frames_due = SETTLE_FRAMES;
  bool font_pixels_uploaded = false;
  Pointer pointer;
  bool running = true;
  while (running) {
    SDL_Event event;
    if (frames_due == 0) {
      // Nothing to draw: sleep until an event or the requested repaint.
      int timeout = -1;
      if (repaint_at != NO_REPAINT) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(repaint_at - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()) + 1);
      }
      const int got = timeout < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, timeout);
      if (got) {
        ImGui_ImplSDL2_ProcessEvent(&event);
        pointer.follow(event);
        if (closes_window(event, s.window)) running = false;
        frames_due = SETTLE_FRAMES;
      } else if (repaint_at != NO_REPAINT && Clock::now() >= repaint_at) {
        frames_due = 1;
      }
    }
    while (SDL_PollEvent(&event)) {
      ImGui_ImplSDL2_ProcessEvent(&event);
      pointer.follow(event);
      if (closes_window(event, s.window)) running = false;
      frames_due = SETTLE_FRAMES;
    }
    if (!running || frames_due == 0) continue;
    --frames_due;

    s.renderer->new_frame();
    if (!font_pixels_uploaded) {
      // The renderer has its texture now; the pixels need not stay in memory.
      io.Fonts->ClearTexData();
      font_pixels_uploaded = true;
    }
    ImGui_ImplSDL2_NewFrame();
    // Outside the window nothing is hovered, unless a button is held for a
    // drag.
    io.MousePos =
        pointer.inside || ImGui::IsAnyMouseDown() ? pointer.position : ImVec2(-FLT_MAX, -FLT_MAX);
    ImGui::NewFrame();
    Frame frame;
    app.update(frame);
    ImGui::Render();
    repaint_at = frame.repaint_after() ? Clock::now() + *frame.repaint_after() : NO_REPAINT;

    int width = 0, height = 0;
    SDL_GL_GetDrawableSize(s.window, &width, &height);
    gl.viewport(0, 0, width, height);
    gl.clear_color(background.x, background.y, background.z, background.w);
    gl.clear(GL_COLOR_BUFFER_BIT);
    s.renderer->render(ImGui::GetDrawData());
    SDL_GL_SwapWindow(s.window);
  }
  return {};
}

}  // namespace e_tarvo::gui
