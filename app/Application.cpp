/*
 * Gives the program its name, version and window icon in the constructor, and passes each event
 * through one try block in notify().
 */
#include "Application.h"

#include <QIcon>
#include <exception>

#include "MessageBoxes.h"
#include "app_config.h"

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  const QString name = QString::fromUtf8(brezlin::window::kProgramName);
  setApplicationName(name);
  setApplicationDisplayName(name);
  setApplicationVersion(QStringLiteral(BREZLIN_VERSION));
  setDesktopFileName(QStringLiteral(BREZLIN_APP_ID));
  // PNGs, not the SVG: reading SVG would load a further Qt library at start.
  QIcon icon;
  for (const int size : {32, 64, 128, 256}) {
    // Size 32 gives :/icons/brezlin-32.png; the four files go into one icon, so Qt can pick the
    // size that fits.
    icon.addFile(QStringLiteral(":/icons/brezlin-%1.png").arg(size), QSize(size, size));
  }
  setWindowIcon(icon);
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowErrorBox(activeWindow(), applicationDisplayName(), QString::fromUtf8(error.what()));
  } catch (...) {
    ShowErrorBox(activeWindow(), applicationDisplayName(), QStringLiteral("Unknown error"));
  }
  // Reached only after a caught exception: the event counts as not handled.
  return false;
}
