// What the user reads: a font that has the Chinese glyphs (Qt draws empty
// boxes without a warning otherwise), Qt's own buttons in Chinese for a
// Chinese user, and the main dialog rendered in both languages.
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include "platform/gui/qt/dialog_font.h"
#include "platform/gui/qt/qt_app.h"
#include "qt/support/dialog_fixture.h"
#include "qt/support/qt_support.h"

namespace {

using qt_support::QtDialogTest;

// Text i of the program: string 129 + i in Chinese, 238 + i in English.
std::u16string Text(int index, bool chinese) {
    return LoadStringText(static_cast<UINT>((chinese ? 129 : 238) + index)).GetString();
}

TEST_F(QtDialogTest, TheDialogFontDrawsEveryChineseCharacterOfTheTexts) {
    ASSERT_TRUE(platform::gui::qt::HasSimplifiedChineseFont())
        << "no installed font covers Simplified Chinese (install fonts-wqy-zenhei)";
    const QFont font = DialogWidget()->font();
    const QFontInfo used(font);
    EXPECT_TRUE(QFontDatabase::writingSystems(used.family()).contains(QFontDatabase::SimplifiedChinese))
        << used.family().toStdString();
    const QFontMetrics metrics(font);
    for (int index : {4, 6, 12, 14}) {
        for (char32_t c : QString::fromStdU16String(Text(index, true)).toUcs4()) {
            if (c < 0x80 || c == U'\u3002' || c == U'\uFF0C') continue;
            EXPECT_TRUE(metrics.inFontUcs4(c)) << "text " << index << " U+" << std::hex << unsigned(c);
        }
    }
}

TEST(QtTranslation, QtsOwnButtonsSpeakChineseToAChineseUser) {
    QTranslator translator;
    ASSERT_TRUE(platform::gui::InstallQtTranslation(*QCoreApplication::instance(), translator, 0x0804))
        << "Qt's qtbase_zh_CN translation is missing (qt6-translations-l10n)";
    {
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral(u"确定"));
        EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral(u"取消"));
    }
    QCoreApplication::removeTranslator(&translator);

    QTranslator english;
    EXPECT_FALSE(platform::gui::InstallQtTranslation(*QCoreApplication::instance(), english, 0x0409));
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
}

// Saves the dialog as the user sees it after a successful update, next to
// the test program, for a person to look at; and checks that each text
// fits its control (no line is cut off at the bottom).
TEST_F(QtDialogTest, RendersReadablyInEnglishAndChinese) {
    for (bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        backend.SetWindowText(dialog, Text(6, chinese));
        backend.SetWindowText(Control(1007), Text(12, chinese));
        backend.SetWindowText(Control(1008), Text(14, chinese));
        backend.SetWindowText(Control(-1), Text(4, chinese));
        backend.SetProgressPos(Control(1003), 60);

        for (int id : {1008, -1}) {
            auto* label = qobject_cast<QLabel*>(Widget(id));
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << id;
        }
        auto* button = qobject_cast<QPushButton*>(Widget(1007));
        EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width());

        const QString path = QCoreApplication::applicationDirPath() +
                             (chinese ? QStringLiteral("/qt_dialog_zh.png")
                                      : QStringLiteral("/qt_dialog_en.png"));
        ASSERT_TRUE(qt_support::SavePng(DialogWidget(), path)) << path.toStdString();
        const QImage image(path);
        EXPECT_EQ(image.size(), DialogWidget()->size());
    }
}

// Every box the program shows, in both languages: the caption and the text
// whole, the buttons' words inside the buttons.
TEST_F(QtDialogTest, BoxesShowTheirCaptionAndTextWhole) {
    for (bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        const std::u16string caption = Text(6, chinese);
        const std::u16string texts[] = {
            Text(5, chinese) + u" 1.23 beta4\n",  // the confirmation
            u"\n " + Text(4, chinese) + u" \n",   // success
            Text(7, chinese) + u"\n",             // failure
            Text(11, chinese) + u"\n",            // wrong firmware type
            Text(2, chinese),                     // closing during an update
        };
        for (const std::u16string& text : texts) {
            SCOPED_TRACE(QString::fromStdU16String(text).toStdString());
            bool checked = false;
            qt_support::WhenOpen<QMessageBox>([&](QMessageBox* box) {
                EXPECT_GE(box->width(), platform::gui::QtBackend::CaptionWidth(box->windowTitle()));
                EXPECT_EQ(box->windowTitle().toStdU16String(), caption);
                auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
                EXPECT_TRUE(label != nullptr);
                if (label) {
                    const QRect needed = label->fontMetrics().boundingRect(
                        QRect(0, 0, label->width(), 10000), Qt::TextWordWrap, label->text());
                    EXPECT_LE(needed.width(), label->width());
                    EXPECT_LE(needed.height(), label->height());
                }
                for (QAbstractButton* button : box->buttons()) {
                    EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width());
                }
                checked = true;
                box->reject();
            });
            backend.MessageBox(dialog, text, caption, MB_OKCANCEL);
            EXPECT_TRUE(checked);
        }
    }
}

}  // namespace
