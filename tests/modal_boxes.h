// Answers modal message boxes as they appear, so a test can go through a
// blocking exec() and then read what the box showed. A box no test expects
// is closed and reported, so an unexpected box never hangs a run.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <functional>
#include <vector>

struct SeenBox {
  QString title;
  QString text;
  Qt::TextFormat format;
  QMessageBox::Icon icon;
  QStringList buttons;
  bool modal;
  QWidget* parent;
  QRect frame;
};

class ModalBoxes : public QObject {
 public:
  using Answer = std::function<void(QMessageBox&)>;

  ModalBoxes() {
    connect(&timer_, &QTimer::timeout, this, &ModalBoxes::Poll);
    timer_.start(10);
  }

  // The next box is read, `before_answer` sees the world while it is open,
  // then `answer` closes it.
  void Expect(Answer answer, std::function<void()> before_answer = {}) {
    expected_.push_back({std::move(answer), std::move(before_answer)});
  }

  std::vector<SeenBox> seen;
  QStringList unexpected;  // boxes that nobody expected, or that an answer left open

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    QStringList buttons;
    for (QAbstractButton* button : box->buttons()) buttons << button->text();
    const SeenBox record{
        box->windowTitle(), box->text(),         box->textFormat(),   box->icon(), buttons,
        box->isModal(),     box->parentWidget(), box->frameGeometry()};
    if (expected_.empty()) {
      unexpected << record.title + ": " + record.text;
      box->done(0);
      return;
    }
    auto [answer, before_answer] = std::move(expected_.front());
    expected_.pop_front();
    seen.push_back(record);
    if (before_answer) before_answer();
    const QPointer<QMessageBox> guard(box);
    answer(*box);
    if (guard && guard->isVisible()) {
      unexpected << record.title + ": left open by its answer";
      guard->done(0);
    }
  }

  struct Expected {
    Answer answer;
    std::function<void()> before_answer;
  };
  std::deque<Expected> expected_;
  QTimer timer_;
};
