#include "MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>

namespace {

class CentredMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  // QMessageBox centres itself over its parent while it shows; this box
  // belongs in the middle of the screen.
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    if (const QScreen* screen = this->screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
};

}  // namespace

void ShowErrorBox(QWidget* owner, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, owner);
  // An exception's message may hold anything; it must never be read as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void ShowMessage(const QString& text) {
  CentredMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text,
                        QMessageBox::Ok, QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}
