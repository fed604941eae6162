// The dialog's font and its dialog units.
//
// A template gives every position in dialog units: a quarter of the font's
// average character width horizontally, an eighth of its height vertically.
// The same numbers therefore give a larger window with a larger font, and a
// layout that fits its texts whatever the font.
#pragma once

#include <QFont>
#include <QRect>
#include <string>

namespace platform::gui::qt {

// The font a template names, or an installed font that can draw Simplified
// Chinese when the named face is absent (a Windows face such as SimSun is
// rarely installed on Linux; Qt would otherwise substitute a face without the
// glyphs and draw empty boxes without complaint).
QFont DialogFont(const std::u16string& typeface, int pointSize, int weight, bool italic);

// Whether any installed family can draw Simplified Chinese.
bool HasSimplifiedChineseFont();

// a * b / c rounded half away from zero, in 64-bit arithmetic.
int MulDiv(int a, int b, int c);

struct DialogUnits {
    int baseX = 0;  // average width of the 52 Latin letters, rounded
    int baseY = 0;  // font height

    int X(int units) const { return MulDiv(units, baseX, 4); }
    int Y(int units) const { return MulDiv(units, baseY, 8); }
    QRect Rect(int x, int y, int cx, int cy) const { return QRect(X(x), Y(y), X(cx), Y(cy)); }
};

DialogUnits DialogUnitsOf(const QFont& font);

}  // namespace platform::gui::qt
