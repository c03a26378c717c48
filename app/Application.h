// The application object: names the program, carries its icon, and turns an
// exception that escapes an event handler into an error box instead of an end.
#pragma once

#include <QApplication>

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};
