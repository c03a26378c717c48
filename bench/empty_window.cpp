// The baseline for start-up time and memory: an empty Qt window of the same
// size, built the same way.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Empty"));
  window.resize(317, 254);
  window.show();
  return application.exec();
}
