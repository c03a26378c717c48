// The main window: an address field, the output box, "Go!" and "Info". Its
// controls, their places, texts, tab order and click bindings are in Unit1.ui.
#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class TfrmMain;
}

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

 public slots:
  void Button1Click();  // "Go!"
  void Button2Click();  // "Info"

 private:
  void FormCreate();

  std::unique_ptr<Ui::TfrmMain> ui;
};

// The one main window, set before any of its handlers runs.
extern TfrmMain* frmMain;
