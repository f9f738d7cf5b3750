#pragma once
// The agreement screen both programs show instead of their central view until their end-user
// agreement is accepted: a prompt, the agreement text in a bordered region and "Accept" and
// "Decline" centred below it. The caller records the answer (Eula) and, on a decline, closes the
// window. GUI thread only, inside the caller's window.
#include "tolvane/common/strings.hpp"

namespace tolvane {

// The end-user agreement of both programs, as Markdown.
extern const char* const kEulaText;

enum class EulaAnswer { kNone, kAccept, kDecline };

// Draws the screen; returns the button pressed in this frame.
EulaAnswer show_eula_window(const Strings& strings);

}  // namespace tolvane
