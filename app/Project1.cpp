// Start-up: the application object, its title, the main window, the loop.
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#include "Application.h"
#include "Unit1.h"

namespace {

QtMessageHandler default_message_handler = nullptr;
bool running = false;

// Qt ends a failed start (no display, no platform plugin) with abort(); the
// program instead says why and exits with 1, as a failed start should.
void ExitOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    default_message_handler(type, context, message);
    return;
  }
  std::fprintf(stderr, "brezlin: %s: %s\n", running ? "fatal error" : "cannot start",
               qPrintable(message));
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main(int argc, char* argv[]) {
  default_message_handler = qInstallMessageHandler(ExitOnFatal);
  Application application(argc, argv);
  TfrmMain form;
  frmMain = &form;
  form.show();
  running = true;
  return application.exec();
}
