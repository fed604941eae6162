// The Qt program's debug lines: a logging category, off unless a rule or
// ZENTIQ_DEBUG=1 turns it on; then every line arrives as one Qt message of
// that category, without its trailing line break.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/debug.h"
#include "platform/gui/qt/qt_debug.h"

namespace {

std::vector<QString>& Seen() {
    static std::vector<QString> seen;
    return seen;
}

void Keep(QtMsgType, const QMessageLogContext& context, const QString& text) {
    if (context.category && std::strcmp(context.category, "zentiq.diagnostics") == 0) Seen().push_back(text);
}

TEST(DebugCategory, OffByDefaultOnByARuleOrZentiqDebug) {
    const QtMessageHandler previous = qInstallMessageHandler(Keep);
    unsetenv("ZENTIQ_DEBUG");
    QLoggingCategory::setFilterRules(QString());

    EXPECT_FALSE(platform::gui::RouteDebugToQtLogging());
    EXPECT_FALSE(platform::DebugEnabled());
    platform::DebugPrintf(u"SendFirmwarePacket cmd %d\n", 4);
    EXPECT_TRUE(Seen().empty());

    QLoggingCategory::setFilterRules(QStringLiteral("zentiq.diagnostics=true"));
    EXPECT_TRUE(platform::gui::RouteDebugToQtLogging());
    platform::DebugPrintf(u"SendFirmwarePacket cmd %d\n", 4);
    OutputDebugStringW(u"\n");
    OutputDebugStringW(u"Zentiq Update v2.00");
    EXPECT_EQ(Seen(), (std::vector<QString>{QStringLiteral("SendFirmwarePacket cmd 4"), QString(),
                                            QStringLiteral("Zentiq Update v2.00")}));

    QLoggingCategory::setFilterRules(QString());
    EXPECT_FALSE(platform::gui::RouteDebugToQtLogging());
    setenv("ZENTIQ_DEBUG", "1", 1);
    EXPECT_TRUE(platform::gui::RouteDebugToQtLogging());
    EXPECT_TRUE(platform::DebugEnabled());

    unsetenv("ZENTIQ_DEBUG");
    QLoggingCategory::setFilterRules(QString());
    platform::SetDebugOutput(nullptr);
    qInstallMessageHandler(previous);
}

}  // namespace
