// The window as a native Windows program: the dialog made from app/Unit1.ui,
// "Go!" and "Info" as the Qt window has them. Text is UTF-16 here and UTF-8
// to the generator, so an address in any script comes out right.
#include <windows.h>

#include <climits>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "Unit1_form.h"
#include "app_config.h"
#include "snippet.h"

namespace {

// An edit control's wrapping at words costs time that grows with the square of
// an unbroken line: past this length the output box does not wrap, which stays
// linear (the Qt window wraps anywhere from the same length on).
constexpr std::size_t kLongestSnippetWrapped = 4096;

// Windows counts text in int; longer text cannot be in a control anyway.
int TextLength(std::size_t size) {
  if (size > INT_MAX) throw std::length_error("text too long");
  return static_cast<int>(size);
}

std::wstring Utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = TextLength(utf8.size());
  std::wstring utf16(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, utf16.data(),
                      static_cast<int>(utf16.size()));
  return utf16;
}

// A lone surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int length = TextLength(utf16.size());
  std::string utf8(
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, utf8.data(), static_cast<int>(utf8.size()),
                      nullptr, nullptr);
  return utf8;
}

std::wstring WindowText(HWND window) {
  std::wstring text(GetWindowTextLengthW(window) + 1, L'\0');
  text.resize(GetWindowTextW(window, text.data(), static_cast<int>(text.size())));
  return text;
}

void ShowErrorBox(HWND owner, std::string_view caption, std::string_view text) {
  MessageBoxW(owner, Utf16(text).c_str(), Utf16(caption).c_str(), MB_OK | MB_ICONERROR);
}

void FormCreate(HWND form) {
  const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(form, GWLP_HINSTANCE));
  for (const auto& [which, width, height] : {std::tuple(ICON_BIG, SM_CXICON, SM_CYICON),
                                             std::tuple(ICON_SMALL, SM_CXSMICON, SM_CYSMICON)}) {
    const HANDLE icon = LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(width),
                                   GetSystemMetrics(height), LR_DEFAULTCOLOR);
    SendMessageW(form, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
  }
  // The form's place is in pixels at 96 DPI; the dialog's units already grow
  // with the screen's DPI, through its font.
  const HDC screen = GetDC(nullptr);
  const int dpi_x = GetDeviceCaps(screen, LOGPIXELSX);
  const int dpi_y = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  SetWindowPos(form, nullptr, MulDiv(BREZLIN_FORM_LEFT, dpi_x, 96),
               MulDiv(BREZLIN_FORM_TOP, dpi_y, 96), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The Qt window takes an address of any length.
  SendDlgItemMessageW(form, IDC_Edit1, EM_SETLIMITTEXT, 0, 0);
  SendDlgItemMessageW(form, IDC_Edit2, EM_SETLIMITTEXT, 0, 0);
}

// The output box, wrapping or not. Whether an edit control wraps is fixed
// when it is made, so a box of the other kind takes the old one's place, its
// size, font and place in the tab order.
HWND OutputBox(HWND form, bool wrapped) {
  const HWND box = GetDlgItem(form, IDC_Edit2);
  const LONG_PTR style = GetWindowLongPtrW(box, GWL_STYLE);
  if (((style & ES_AUTOHSCROLL) == 0) == wrapped) return box;
  RECT rect;
  GetWindowRect(box, &rect);
  MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&rect), 2);
  const HWND replacement = CreateWindowExW(
      static_cast<DWORD>(GetWindowLongPtrW(box, GWL_EXSTYLE)), L"EDIT", L"",
      static_cast<DWORD>(wrapped ? style & ~ES_AUTOHSCROLL : style | ES_AUTOHSCROLL), rect.left,
      rect.top, rect.right - rect.left, rect.bottom - rect.top, form,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_Edit2)),
      reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(form, GWLP_HINSTANCE)), nullptr);
  if (!replacement) return box;
  SendMessageW(replacement, WM_SETFONT, SendMessageW(box, WM_GETFONT, 0, 0), FALSE);
  SendMessageW(replacement, EM_SETLIMITTEXT, 0, 0);
  SetWindowPos(replacement, box, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  DestroyWindow(box);
  return replacement;
}

// "Go!"
void Button1Click(HWND form) {
  const HWND output = GetDlgItem(form, IDC_Edit2);
  // Emptied before the check, so an earlier snippet is gone even when it fails.
  SetWindowTextW(output, L"");
  const HWND field = GetDlgItem(form, IDC_Edit1);
  const std::wstring address = WindowText(field);
  if (address.empty()) {
    ShowErrorBox(form, brezlin::window::kErrorCaption, brezlin::window::kEmptyAddressText);
    SendMessageW(form, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(field), TRUE);
    return;
  }
  const std::string snippet = brezlin::GenerateSnippet(Utf8(address));
  // The snippet's lines already end in CR LF, as an edit control wants them.
  SetWindowTextW(OutputBox(form, snippet.size() <= kLongestSnippetWrapped), Utf16(snippet).c_str());
}

// "Info"
void Button2Click(HWND form) {
  MessageBoxW(form, Utf16(brezlin::window::kAboutText).c_str(),
              Utf16(brezlin::window::kProgramName).c_str(), MB_OK);
}

INT_PTR HandleMessage(HWND form, UINT message, WPARAM wparam) {
  switch (message) {
    case WM_INITDIALOG:
      FormCreate(form);
      return TRUE;  // the focus goes to the first tab stop, the address field
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == IDC_Button1) Button1Click(form);
      if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == IDC_Button2) Button2Click(form);
      // Enter and Esc arrive as IDOK and IDCANCEL: neither does anything, as
      // in the Qt window.
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(form);
      return TRUE;
    case WM_DESTROY:
      PostQuitMessage(0);
      return TRUE;
    default:
      return FALSE;
  }
}

// An exception must not cross the system's code that called us: it is shown
// and the window goes on, as the Qt window does.
INT_PTR CALLBACK FormProc(HWND form, UINT message, WPARAM wparam, LPARAM) {
  try {
    return HandleMessage(form, message, wparam);
  } catch (const std::exception& error) {
    ShowErrorBox(form, brezlin::window::kProgramName, error.what());
  } catch (...) {
    ShowErrorBox(form, brezlin::window::kProgramName, "Unknown error");
  }
  return TRUE;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  const HWND form =
      CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_TfrmMain), nullptr, FormProc, 0);
  if (!form) {
    MessageBoxW(nullptr, L"Cannot create the window", L"Brezlin", MB_OK | MB_ICONERROR);
    return 1;
  }
  ShowWindow(form, show);
  MSG message;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    if (!IsDialogMessageW(form, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return got < 0 ? 1 : static_cast<int>(message.wParam);
}
