// The OpenGL 1.x calls of the toolkit's OpenGL 2 renderer: each one defined
// here under its OpenGL name and passed on to the entry point that SDL finds
// for the current context, so that the program does not link the OpenGL
// library (the OpenGL 3 renderer looks up its calls itself).
#include "opengl2_calls.hpp"

#include <SDL.h>
#include <SDL_opengl.h>

// Every call the renderer makes: its result, name, parameters and arguments.
// The OpenGL header's declarations check each signature.
#define E_TARVO_OPENGL2_CALLS(X)                                                                 \
  X(void, glBindTexture, (GLenum target, GLuint texture), (target, texture))                     \
  X(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))                     \
  X(void, glColorPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* ptr),          \
    (size, type, stride, ptr))                                                                   \
  X(void, glDeleteTextures, (GLsizei n, const GLuint* textures), (n, textures))                  \
  X(void, glDisable, (GLenum cap), (cap))                                                        \
  X(void, glDisableClientState, (GLenum cap), (cap))                                             \
  X(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const GLvoid* indices),      \
    (mode, count, type, indices))                                                                \
  X(void, glEnable, (GLenum cap), (cap))                                                         \
  X(void, glEnableClientState, (GLenum cap), (cap))                                              \
  X(void, glGenTextures, (GLsizei n, GLuint * textures), (n, textures))                          \
  X(void, glGetIntegerv, (GLenum pname, GLint * params), (pname, params))                        \
  X(void, glGetTexEnviv, (GLenum target, GLenum pname, GLint * params), (target, pname, params)) \
  X(void, glLoadIdentity, (void), ())                                                            \
  X(void, glMatrixMode, (GLenum mode), (mode))                                                   \
  X(void, glOrtho,                                                                               \
    (GLdouble left, GLdouble right, GLdouble bottom, GLdouble top, GLdouble near_val,            \
     GLdouble far_val),                                                                          \
    (left, right, bottom, top, near_val, far_val))                                               \
  X(void, glPixelStorei, (GLenum pname, GLint param), (pname, param))                            \
  X(void, glPolygonMode, (GLenum face, GLenum mode), (face, mode))                               \
  X(void, glPopAttrib, (void), ())                                                               \
  X(void, glPopMatrix, (void), ())                                                               \
  X(void, glPushAttrib, (GLbitfield mask), (mask))                                               \
  X(void, glPushMatrix, (void), ())                                                              \
  X(void, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))   \
  X(void, glShadeModel, (GLenum mode), (mode))                                                   \
  X(void, glTexCoordPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* ptr),       \
    (size, type, stride, ptr))                                                                   \
  X(void, glTexEnvi, (GLenum target, GLenum pname, GLint param), (target, pname, param))         \
  X(void, glTexImage2D,                                                                          \
    (GLenum target, GLint level, GLint internal_format, GLsizei width, GLsizei height,           \
     GLint border, GLenum format, GLenum type, const GLvoid* pixels),                            \
    (target, level, internal_format, width, height, border, format, type, pixels))               \
  X(void, glTexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param))   \
  X(void, glVertexPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* ptr),         \
    (size, type, stride, ptr))                                                                   \
  X(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))

namespace {

// The entry points of the current context (main thread only).
struct EntryPoints {
// Declares one pointer field per call, named like the OpenGL function and typed with the header's
// calling convention and the parameter list from the table; each starts null and is set only by
// load_opengl2_calls.
#define E_TARVO_ENTRY_POINT(result, name, params, args) result(GLAPIENTRY* name) params = nullptr;
  // Expands the table, so adding a call to the list adds its field here, its forwarding function
  // below and its lookup in the loader.
  E_TARVO_OPENGL2_CALLS(E_TARVO_ENTRY_POINT)
#undef E_TARVO_ENTRY_POINT
};
// The one table shared by the forwarding functions and the loader; start_renderer calls
// load_opengl2_calls before ImGui_ImplOpenGL2_Init, so the pointers are filled before the renderer
// makes its first call.
EntryPoints entry_points;

}  // namespace

extern "C" {
// Defines the function under its OpenGL name with C linkage, so the renderer's calls bind to it at
// link time instead of to the OpenGL library; it passes its arguments unchanged to the looked-up
// entry point. Every call in the list returns void, and returning a void call's result is valid
// C++.
#define E_TARVO_PASS_ON(result, name, params, args) \
  result GLAPIENTRY name params {                   \
    return entry_points.name args;                  \
  }
// The header's declarations of these same names must match each generated definition, so a wrong
// signature in the table fails to compile.
E_TARVO_OPENGL2_CALLS(E_TARVO_PASS_ON)
#undef E_TARVO_PASS_ON
}

namespace e_tarvo::gui {

// Looks up every call through SDL for the context current on this thread (run_gui makes it current
// before the renderer starts) and reports whether all were found; on false the caller gives up the
// OpenGL 2 renderer and run_gui returns an error.
bool load_opengl2_calls() {
  // Once a lookup fails this stays false, but each later name is still looked up, because the
  // assignment comes before the test.
  bool found = true;
// The name is turned into its string (glBindTexture is looked up as "glBindTexture"), and the
// field's own type is used for the cast.
#define E_TARVO_LOOK_UP(result, name, params, args)                                                \
  entry_points.name = reinterpret_cast<decltype(entry_points.name)>(SDL_GL_GetProcAddress(#name)); \
  found = found && entry_points.name != nullptr;
  E_TARVO_OPENGL2_CALLS(E_TARVO_LOOK_UP)
#undef E_TARVO_LOOK_UP
  return found;
}

}  // namespace e_tarvo::gui
