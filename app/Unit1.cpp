#include "Unit1.h"

#include "MessageBoxes.h"
#include "app_config.h"
#include "snippet.h"
#include "ui_Unit1.h"

TfrmMain* frmMain = nullptr;

namespace {

// Qt's word-boundary wrapping rescans an unbroken run for every line it
// makes, so its cost grows with the square of a long address. Past this
// length the output box wraps anywhere, which stays linear.
constexpr std::size_t kLongestSnippetWrappedAtWords = 4096;

}  // namespace

TfrmMain::TfrmMain(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::TfrmMain>()) {
  ui->setupUi(this);
  // uic applies only the size of a top-level form; the place (read from the
  // form at build time) and the title-bar buttons (system menu and close box,
  // no minimise or maximise) are set here.
  move(BREZLIN_FORM_LEFT, BREZLIN_FORM_TOP);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  FormCreate();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::FormCreate() { ui->Edit2->clear(); }

void TfrmMain::Button1Click() {
  // Emptied before the check, so an earlier snippet is gone even when it fails.
  ui->Edit2->clear();
  const QString address = ui->Edit1->text();
  if (address.isEmpty()) {
    ShowErrorBox(frmMain, QString::fromUtf8(brezlin::window::kErrorCaption),
                 QString::fromUtf8(brezlin::window::kEmptyAddressText));
    ui->Edit1->setFocus();
    return;
  }
  const std::string snippet = brezlin::GenerateSnippet(address.toStdString());
  ui->Edit2->setWordWrapMode(snippet.size() <= kLongestSnippetWrappedAtWords
                                 ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                 : QTextOption::WrapAnywhere);
  ui->Edit2->setPlainText(QString::fromStdString(snippet));
}

void TfrmMain::Button2Click() { ShowMessage(QString::fromUtf8(brezlin::window::kAboutText)); }
