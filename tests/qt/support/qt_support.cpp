#include "qt/support/qt_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <memory>

namespace qt_support {

void WhenOpenWidget(const std::function<QWidget*()>& find, std::function<void(QWidget*)> act,
                    int maxMs) {
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, find, act, maxMs] {
        if (QWidget* widget = find()) {
            timer->stop();
            timer->deleteLater();
            act(widget);
        } else if (clock->elapsed() > maxMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

void PressKey(QWidget* widget, int key) {
    QWidget* target = widget->focusWidget() ? widget->focusWidget() : widget;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

void PressButton(QMessageBox* box, QMessageBox::StandardButton button) {
    if (QAbstractButton* b = box->button(button)) b->click();
}

void TypePathAndAccept(QFileDialog* dialog, const QString& path) {
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!field) field = dialog->findChild<QLineEdit*>();
    if (!field) return;
    field->setFocus();
    field->setText(path);
    PressKey(field, Qt::Key_Return);
}

bool SavePng(QWidget* window, const QString& path) {
    window->ensurePolished();
    return window->grab().save(path, "PNG");
}

}  // namespace qt_support
