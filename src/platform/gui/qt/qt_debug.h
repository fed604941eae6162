// The debugger output of the Qt program: a Qt logging category,
// "zentiq.diagnostics", off by default. A user turns it on with
//   QT_LOGGING_RULES="zentiq.diagnostics=true"   (Qt's own rules)
// or ZENTIQ_DEBUG=1; the lines then go wherever Qt's messages go (stderr,
// or the journal), one message per line. (Not "zentiq.debug": in a rule a
// trailing ".debug" names the message type, so "zentiq.debug=true" would
// turn on a category "zentiq".)
#pragma once

#include <QLoggingCategory>

namespace platform::gui {

const QLoggingCategory& DebugCategory();

// Makes the category the program's debug output when it is enabled (by the
// rules or by ZENTIQ_DEBUG=1); otherwise the lines have no reader and cost
// nothing. Returns whether the lines are on.
bool RouteDebugToQtLogging();

}  // namespace platform::gui
