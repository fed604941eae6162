#include "platform/gui/qt/qt_debug.h"

#include <QString>
#include <cstdlib>
#include <cstring>

#include "platform/debug.h"

namespace platform::gui {

Q_LOGGING_CATEGORY(g_debugCategory, "zentiq.diagnostics", QtInfoMsg)

const QLoggingCategory& DebugCategory() { return g_debugCategory(); }

bool RouteDebugToQtLogging() {
    const char* flag = std::getenv("ZENTIQ_DEBUG");
    if (flag && std::strcmp(flag, "1") == 0) {
        // QT_LOGGING_RULES, when it names the category, still decides.
        QLoggingCategory::setFilterRules(QStringLiteral("zentiq.diagnostics.debug=true"));
    }
    if (!g_debugCategory().isDebugEnabled()) {
        platform::SetDebugOutput(nullptr);
        return false;
    }
    platform::SetDebugOutput([](const std::u16string& line) {
        // Qt ends every message with its own line break.
        std::u16string_view text(line);
        if (!text.empty() && text.back() == u'\n') text.remove_suffix(1);
        qCDebug(g_debugCategory).noquote()
            << QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    });
    return true;
}

}  // namespace platform::gui
