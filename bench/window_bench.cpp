// Time from a click on "Go!" until the output box has painted the snippet,
// for long addresses: the cost must grow about linearly with the length.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "Application.h"
#include "Unit1.h"

namespace {

void BM_GoUntilShown(benchmark::State& state) {
  TfrmMain window;
  frmMain = &window;
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) state.SkipWithError("window not shown");
  auto* edit1 = window.findChild<QLineEdit*>("Edit1");
  auto* edit2 = window.findChild<QPlainTextEdit*>("Edit2");
  auto* button1 = window.findChild<QPushButton*>("Button1");
  edit1->setText(QStringLiteral("jan.kowalski@example.com")
                     .repeated(state.range(0) / 24 + 1)
                     .left(state.range(0)));

  for (auto _ : state) {
    button1->click();
    edit2->viewport()->repaint();
    QCoreApplication::processEvents();
  }
  state.SetComplexityN(state.range(0));
  frmMain = nullptr;
}

}  // namespace

BENCHMARK(BM_GoUntilShown)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  Application application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
