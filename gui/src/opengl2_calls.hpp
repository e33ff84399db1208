// The OpenGL 1.x calls that the toolkit's OpenGL 2 renderer makes, answered
// through SDL's look-up so that the program does not link the OpenGL library.
#pragma once

namespace e_tarvo::gui {

// Looks up the calls for the current context; false when one is missing.
// Main thread, after the context is made current and before the renderer
// starts.
bool load_opengl2_calls();

}  // namespace e_tarvo::gui
