// The window as a native Windows program: the dialog made from app/Unit1.ui,
// "Go!" and "Info" as the Qt window has them. Text is UTF-16 here and UTF-8
// to the generator, so an address in any script comes out right.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Unit1_form.h"
#include "app_config.h"
#include "snippet.h"

namespace {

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

// The output box wraps as the Qt window's does, at the last space that fits,
// else anywhere, but with line breaks of its own in what it shows: an edit
// control's own wrapping rescans the rest of a line for every line it makes,
// and wine lays out (bidi) each line in time that grows with the square of
// its length, so a long address took minutes. The box itself never wraps
// and gets only lines that fit. Everyone else (GetWindowText, WM_GETTEXT,
// copying) gets the text as it was set: the snippet's bytes with CR LF.
struct OutputBox {
  WNDPROC original = nullptr;
  std::wstring text;  // as set
  // Where each CR LF of ours starts in the text shown, in order.
  std::vector<std::size_t> breaks;
};
OutputBox output_box;

bool IsLineEnd(wchar_t c) { return c == L'\r' || c == L'\n'; }

// `text` with CR LF wherever a line would be wider than `width` pixels in
// the box's font; where those breaks stand in the result goes to `breaks`.
// Each line is measured once, so the cost grows with the length of the text.
std::wstring Wrapped(std::wstring_view text, HWND box, int width,
                     std::vector<std::size_t>& breaks) {
  breaks.clear();
  std::wstring shown;
  shown.reserve(text.size());
  const HDC dc = GetDC(box);
  const HGDIOBJ old_font =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(box, WM_GETFONT, 0, 0)));
  std::vector<int> extents;  // extents[i]: the width of line[0..i]
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = start;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    const std::wstring_view line = text.substr(start, end - start);
    extents.assign(line.size(), 0);
    SIZE size;
    if (!line.empty()) {
      GetTextExtentExPointW(dc, line.data(), TextLength(line.size()), 0, nullptr, extents.data(),
                            &size);
    }
    std::size_t piece = 0;  // where the shown line being made starts in `line`
    for (std::size_t i = 0; i < line.size(); ++i) {
      const int left = piece == 0 ? 0 : extents[piece - 1];
      if (i == piece || extents[i] - left <= width) continue;
      // Past the width at i: the break goes after the piece's last space,
      // else before i, but never inside a surrogate pair.
      std::size_t at = i;
      while (at > piece && line[at - 1] != L' ') --at;
      if (at == piece) {
        at = i;
        if (IS_LOW_SURROGATE(line[at]) && at - 1 > piece) --at;
      }
      shown.append(line.substr(piece, at - piece));
      breaks.push_back(shown.size());
      shown.append(L"\r\n");
      piece = at;
      i = at;
    }
    shown.append(line.substr(piece));
    // The text's own line ends, as they are.
    for (start = end; start < text.size() && IsLineEnd(text[start]); ++start) shown += text[start];
  }
  SelectObject(dc, old_font);
  ReleaseDC(box, dc);
  return shown;
}

// A place in the text shown as a place in the text set; a place inside a
// break of ours is where the break stands.
std::size_t SetPlace(std::size_t shown_place) {
  const auto& breaks = output_box.breaks;
  const auto after = std::lower_bound(breaks.begin(), breaks.end(), shown_place);
  std::size_t passed = static_cast<std::size_t>(after - breaks.begin());
  if (passed > 0 && shown_place < breaks[passed - 1] + 2) shown_place = breaks[passed - 1] + 2;
  return std::min(shown_place - 2 * passed, output_box.text.size());
}

// The selection, as set, onto the clipboard.
void CopySelection(HWND box) {
  DWORD from = 0;
  DWORD to = 0;
  CallWindowProcW(output_box.original, box, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                  reinterpret_cast<LPARAM>(&to));
  const std::size_t start = SetPlace(from);
  const std::size_t end = SetPlace(to);
  if (end <= start || !OpenClipboard(box)) return;
  EmptyClipboard();
  if (const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (end - start + 1) * sizeof(wchar_t))) {
    auto* copy = static_cast<wchar_t*>(GlobalLock(memory));
    std::memcpy(copy, output_box.text.data() + start, (end - start) * sizeof(wchar_t));
    copy[end - start] = L'\0';
    GlobalUnlock(memory);
    if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
  }
  CloseClipboard();
}

LRESULT CALLBACK OutputBoxProc(HWND box, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SETTEXT:
      try {
        std::wstring text = lparam ? reinterpret_cast<const wchar_t*>(lparam) : L"";
        RECT format{};
        CallWindowProcW(output_box.original, box, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
        std::vector<std::size_t> breaks;
        const std::wstring shown = Wrapped(text, box, format.right - format.left, breaks);
        const LRESULT done = CallWindowProcW(output_box.original, box, WM_SETTEXT, 0,
                                             reinterpret_cast<LPARAM>(shown.c_str()));
        output_box.text = done ? std::move(text) : std::wstring();
        output_box.breaks = done ? std::move(breaks) : std::vector<std::size_t>();
        return done;
      } catch (const std::bad_alloc&) {
        return FALSE;  // as an edit control says it has no room
      }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(output_box.text.size());
    case WM_GETTEXT: {
      if (wparam == 0 || !lparam) return 0;
      const std::size_t size = std::min<std::size_t>(wparam - 1, output_box.text.size());
      auto* buffer = reinterpret_cast<wchar_t*>(lparam);
      std::memcpy(buffer, output_box.text.data(), size * sizeof(wchar_t));
      buffer[size] = L'\0';
      return static_cast<LRESULT>(size);
    }
    case WM_COPY:
      CopySelection(box);
      return 0;
    default:
      return CallWindowProcW(output_box.original, box, message, wparam, lparam);
  }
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
  output_box.original = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
      GetDlgItem(form, IDC_Edit2), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(OutputBoxProc)));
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
  SetWindowTextW(output, Utf16(snippet).c_str());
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
