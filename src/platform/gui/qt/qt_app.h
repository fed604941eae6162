// Starting the program on Qt: the application object, Qt's own translation,
// the window icon and the backend, around the program's body.
#pragma once

#include <functional>

#include "platform/winapi.h"

class QCoreApplication;
class QTranslator;

namespace platform::gui {

// Creates the QApplication, loads Qt's own translation for the user's
// interface language (so the buttons of message boxes and file dialogs speak
// it), gives every window `icon` (none when null), installs a QtBackend and
// runs `body` on this thread, which becomes the window thread. When body
// returns, the backend stops serving calls for good (calls still queued and
// later ones are dropped, releasing threads that wait on them) and is
// uninstalled. Returns body's result. argc must outlive the call, as Qt
// requires.
//
// With `oneWindowPerSession` (the program's name), a start in a session
// where that program already runs brings the running one's window forward
// and returns without running body: 0, or 1 when the running one never
// answered (see single_instance.h).
int RunWithQt(int& argc, char** argv, const std::function<int()>& body, HICON icon = nullptr,
              const char* oneWindowPerSession = nullptr);

// Names the desktop entry that stands for the program: its file name without
// ".desktop" (a reverse domain name). Qt hands it to the desktop with the
// windows (on Wayland as their app id), by which docks and task switchers
// find the entry's name and icon. Call it before RunWithQt.
void SetDesktopFileName(const char* id);

// Loads Qt's own translation of its standard texts (OK, Cancel, Open, ...)
// for `language` into `translator` and installs it in `app`. Only Simplified
// Chinese (0x0804) has one; any other language keeps Qt's English. Returns
// whether a translation was installed.
bool InstallQtTranslation(QCoreApplication& app, QTranslator& translator, LANGID language);

}  // namespace platform::gui
