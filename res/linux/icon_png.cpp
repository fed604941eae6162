// Writes the program's own icon (icon 152 of the embedded resources) as PNG
// files laid out for the hicolor icon theme:
//
//     icon_png <out-dir> <size>...   ->  <out-dir>/<size>x<size>/apps/zentiq-update.png
//
// The icon is drawn at 32 pixels. A larger size must be a whole multiple of
// that and is scaled without smoothing, so the drawing stays sharp instead of
// blurring; the PNGs always come from the same icon the window shows.
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/res/resources.h"

namespace {
constexpr WORD kIconId = 152;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <out-dir> <size>...\n", argv[0]);
        return 2;
    }
    const auto icon = platform::res::LoadIconImage(kIconId);
    if (!icon || icon->width <= 0 || icon->height <= 0 ||
        icon->pixels.size() != static_cast<std::size_t>(icon->width) * icon->height) {
        std::fprintf(stderr, "icon_png: icon %u is missing from the resources\n", kIconId);
        return 1;
    }
    QImage base(icon->width, icon->height, QImage::Format_ARGB32);
    for (int y = 0; y < icon->height; ++y) {
        std::memcpy(base.scanLine(y), icon->pixels.data() + static_cast<std::size_t>(y) * icon->width,
                    static_cast<std::size_t>(icon->width) * 4);
    }

    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < icon->width || size % icon->width != 0 || icon->width != icon->height) {
            std::fprintf(stderr, "icon_png: %s is not a whole multiple of the icon's %d pixels\n",
                         argv[i], icon->width);
            return 2;
        }
        const QString dir = QStringLiteral("%1x%1/apps").arg(size);
        if (!out.mkpath(dir)) {
            std::fprintf(stderr, "icon_png: cannot make %s\n", qPrintable(out.filePath(dir)));
            return 1;
        }
        const QImage image = base.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        const QString file = out.filePath(dir + QStringLiteral("/zentiq-update.png"));
        if (!image.save(file, "PNG")) {
            std::fprintf(stderr, "icon_png: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
