// Helpers for tests that drive the Qt window backend offscreen: find the box
// or file dialog that is open, answer it as a person would, and save what a
// window looks like as a PNG.
//
// Boxes and file dialogs are modal: the thread that opens one sits in its
// loop. Arrange the answer before it opens with WhenOpen, which watches from
// a timer on the window thread (served by that very loop).
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <functional>

namespace qt_support {

// The visible top-level widget of type T opened last, or nullptr.
template <typename T>
T* OpenWindow() {
    T* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* typed = qobject_cast<T*>(widget); typed && typed->isVisible()) found = typed;
    }
    return found;
}
inline QMessageBox* OpenMessageBox() { return OpenWindow<QMessageBox>(); }
inline QFileDialog* OpenFileDialog() { return OpenWindow<QFileDialog>(); }

// Calls `act` once on the window thread as soon as a visible T is open.
// Gives up after maxMs (the timer is then deleted, nothing is called).
void WhenOpenWidget(const std::function<QWidget*()>& find, std::function<void(QWidget*)> act,
                    int maxMs);
template <typename T>
void WhenOpen(std::function<void(T*)> act, int maxMs = 10000) {
    WhenOpenWidget([] { return OpenWindow<T>(); },
                   [act = std::move(act)](QWidget* w) { act(static_cast<T*>(w)); }, maxMs);
}

// Presses a key on a widget (the focused child gets it first, as on screen).
void PressKey(QWidget* widget, int key);
// Clicks one of a box's standard buttons.
void PressButton(QMessageBox* box, QMessageBox::StandardButton button);
// Types `path` into the dialog's file-name field and presses Enter, as a
// person would. (Selecting a file before the dialog has listed its folder
// selects nothing, so the field is the reliable way in.)
void TypePathAndAccept(QFileDialog* dialog, const QString& path);

// Renders the window (it need not be shown) into a PNG; true when written.
bool SavePng(QWidget* window, const QString& path);

}  // namespace qt_support
