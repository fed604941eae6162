#include "platform/gui/qt/dialog_font.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>
#include <algorithm>
#include <cstdint>

namespace platform::gui::qt {
namespace {

bool IsInstalled(const QStringList& families, const QString& family) {
    return families.contains(family, Qt::CaseInsensitive);
}

QString ChooseFamily(const QString& wanted) {
    const QStringList families = QFontDatabase::families();
    if (wanted.isEmpty() || IsInstalled(families, wanted)) return wanted;
    // The Chinese and the Latin names of the same Windows face.
    if (wanted == QStringLiteral(u"宋体") && IsInstalled(families, QStringLiteral("SimSun")))
        return QStringLiteral("SimSun");
    if (wanted.compare(QStringLiteral("SimSun"), Qt::CaseInsensitive) == 0 &&
        IsInstalled(families, QStringLiteral(u"宋体")))
        return QStringLiteral(u"宋体");
    for (const char* candidate : {"NSimSun", "WenQuanYi Zen Hei", "Noto Sans CJK SC",
                                  "Source Han Sans SC", "Droid Sans Fallback"}) {
        if (IsInstalled(families, QString::fromLatin1(candidate)))
            return QString::fromLatin1(candidate);
    }
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    if (!chinese.isEmpty()) return chinese.front();
    return wanted;
}

}  // namespace

QFont DialogFont(const std::u16string& typeface, int pointSize, int weight, bool italic) {
    QFont font(ChooseFamily(QString::fromStdU16String(typeface)));
    font.setPointSize(pointSize > 0 ? pointSize : 9);
    // Windows and Qt 6 share the 100-900 weight scale; 0 means "don't care".
    if (weight > 0) font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
    font.setItalic(italic);
    return font;
}

bool HasSimplifiedChineseFont() {
    return !QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty();
}

int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const std::int64_t half = (c < 0 ? -c : c) / 2;
    const bool negative = (product < 0) != (c < 0);
    const std::int64_t magnitude = ((product < 0 ? -product : product) + half) / (c < 0 ? -c : c);
    return static_cast<int>(negative ? -magnitude : magnitude);
}

DialogUnits DialogUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return DialogUnits{(width / 26 + 1) / 2, metrics.height()};
}

}  // namespace platform::gui::qt
