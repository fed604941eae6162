// One window per session on Windows. The first start of the program in a
// session creates a named mutex in the session's namespace (Local\) and
// keeps it for its life, and marks its window thread with a message-only
// window of a known class; a later start finds the mutex there, finds the
// first one's window through that mark and brings it to the foreground
// itself (a program the user has just started may do so), then ends. The
// system closes the handle when the first process ends, however it ends,
// and the mutex goes with it.
#pragma once

namespace platform::win {

enum class SessionStart {
    First,       // this process shows the window (also when the session
                 // cannot be guarded); call it on the window thread
    Raised,      // another process of the session shows it and it was
                 // brought forward: this one ends
    Unanswered,  // another holds the mutex but showed no window in time:
                 // this one ends too, rather than show a second window
};

// `program` names the mutex and the mark ("zentiq-update").
SessionStart StartOncePerSession(const char16_t* program);

}  // namespace platform::win
