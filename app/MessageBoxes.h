// The program's two kinds of modal box, in one place so that every box looks
// and behaves the same.
#pragma once

#include <QString>

class QWidget;

// A modal error box owned by `owner`: the error icon and one OK button.
void ShowErrorBox(QWidget* owner, const QString& caption, const QString& text);

// A plain message: modal, captioned with the application's name, no icon, one
// OK button that Enter, Esc and the close box all press, centred on the
// screen, its text wrapped to at most half the screen's width.
void ShowMessage(const QString& text);
