// Tells tests/wine_test.sh what the running Windows program shows, read
// through the Win32 API as Windows itself sees it (exact text with its CR LF,
// focus, styles, boxes), printed as UTF-8 on standard output.
//
//   wine_probe window        the main window: title, place, size, styles, and
//                            the base units of the form's font
//   wine_probe controls      each control in tab (z) order: name class rect,
//                            the first line of its text
//   wine_probe text NAME     the text of control NAME, byte for byte
//   wine_probe focus         the name of the control that has the focus
//   wine_probe box CAPTION   the message box with that caption: owner, text, icon
//   wine_probe copy NAME     selects all of control NAME, has it copy that
//                            (WM_COPY) and prints the clipboard's text
//   wine_probe clipboard     the clipboard's text as a Windows program gets
//                            it: wine takes in what X holds in its own time
//   wine_probe lines NAME     the widest line of control NAME as shown,
//                            in pixels, and the width it has for text
//   wine_probe go LENGTH     puts an address of LENGTH characters in the
//                            address field, clicks "Go!" and prints the
//                            seconds until the window was done with it
//
// Exit status 1 when the window or box is not there.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "Unit1_form.h"

namespace {

std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  std::string utf8(WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                       nullptr, 0, nullptr, nullptr),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), utf8.data(),
                      static_cast<int>(utf8.size()), nullptr, nullptr);
  return utf8;
}

// Through WM_GETTEXT, which Windows carries between processes.
std::wstring Text(HWND window) {
  const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
  return text;
}

std::wstring ClassName(HWND window) {
  wchar_t name[256];
  return std::wstring(name, GetClassNameW(window, name, 256));
}

// The form's names, so that a test reads like the form.
const char* ControlName(int id) {
  switch (id) {
    case IDC_GroupBox1:
      return "GroupBox1";
    case IDC_Edit1:
      return "Edit1";
    case IDC_GroupBox2:
      return "GroupBox2";
    case IDC_Edit2:
      return "Edit2";
    case IDC_Button1:
      return "Button1";
    case IDC_Button2:
      return "Button2";
    default:
      return "?";
  }
}

// The id of the control the form calls `name`, or 0.
int ControlId(std::wstring_view name) {
  for (const int id :
       {IDC_GroupBox1, IDC_Edit1, IDC_GroupBox2, IDC_Edit2, IDC_Button1, IDC_Button2}) {
    if (Utf8(name) == ControlName(id)) return id;
  }
  return 0;
}

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

struct Search {
  std::wstring caption;
  bool main;  // the program's own window, or else a box with that caption
  HWND found;
};

BOOL CALLBACK Visit(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<Search*>(context);
  if (!IsWindowVisible(window) || ClassName(window) != L"#32770") return TRUE;
  const bool main = GetDlgItem(window, IDC_Button1) != nullptr;
  if (main != search.main || (!main && Text(window) != search.caption)) return TRUE;
  search.found = window;
  return FALSE;
}

HWND Find(bool main, std::wstring caption = {}) {
  Search search{std::move(caption), main, nullptr};
  EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The dialog base units that a dialog in `face` at `points` gets on this
// screen, worked out as the dialog manager does: the average width of the
// Latin letters, and the font's height.
SIZE BaseUnits(const wchar_t* face, int points) {
  const HDC screen = GetDC(nullptr);
  const HFONT font =
      CreateFontW(-MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72), 0, 0, 0, FW_DONTCARE,
                  FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, PROOF_QUALITY, FF_DONTCARE, face);
  const HGDIOBJ old = SelectObject(screen, font);
  constexpr std::wstring_view kLetters = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE letters{};
  GetTextExtentPoint32W(screen, kLetters.data(), static_cast<int>(kLetters.size()), &letters);
  TEXTMETRICW metrics{};
  GetTextMetricsW(screen, &metrics);
  SelectObject(screen, old);
  DeleteObject(font);
  ReleaseDC(nullptr, screen);
  return SIZE{(letters.cx / 26 + 1) / 2, metrics.tmHeight};
}

// The main window as Windows has it; GDI and icon handles are the program's
// own, so its font and icons are read elsewhere (base units, the X server).
int Window(HWND form) {
  RECT frame, client;
  GetWindowRect(form, &frame);
  GetClientRect(form, &client);
  const auto style = GetWindowLongPtrW(form, GWL_STYLE);
  const SIZE base = BaseUnits(L"MS Sans Serif", 8);
  std::printf("title=%s\nplace=%ld,%ld\nclient=%ldx%ld\n", Utf8(Text(form)).c_str(), frame.left,
              frame.top, client.right, client.bottom);
  std::printf("system_menu=%d\nminimize_box=%d\nmaximize_box=%d\nsizing_border=%d\n",
              (style & WS_SYSMENU) != 0, (style & WS_MINIMIZEBOX) != 0,
              (style & WS_MAXIMIZEBOX) != 0, (style & WS_THICKFRAME) != 0);
  std::printf("base_units=%ldx%ld\n", base.cx, base.cy);
  return 0;
}

std::string FirstLine(std::wstring_view text) {
  return Utf8(text.substr(0, text.find_first_of(L"\r\n")));
}

int Controls(HWND form) {
  for (HWND control = GetWindow(form, GW_CHILD); control;
       control = GetWindow(control, GW_HWNDNEXT)) {
    RECT rect;
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&rect), 2);
    const bool tab_stop = (GetWindowLongPtrW(control, GWL_STYLE) & WS_TABSTOP) != 0;
    std::printf("%s %s %ld,%ld,%ldx%ld %s %s\n", ControlName(GetDlgCtrlID(control)),
                Utf8(ClassName(control)).c_str(), rect.left, rect.top, rect.right - rect.left,
                rect.bottom - rect.top, tab_stop ? "tab" : "-", FirstLine(Text(control)).c_str());
  }
  return 0;
}

int Focus(HWND form) {
  GUITHREADINFO thread{};
  thread.cbSize = sizeof thread;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &thread)) return 1;
  std::printf("%s\n", thread.hwndFocus ? ControlName(GetDlgCtrlID(thread.hwndFocus)) : "none");
  return 0;
}

// A message box's text is the static control 0xFFFF; its icon, a static
// control showing an icon.
int Box(HWND form, HWND box) {
  const HWND owner = GetWindow(box, GW_OWNER);
  bool icon = false;
  std::string buttons;
  for (HWND control = GetWindow(box, GW_CHILD); control;
       control = GetWindow(control, GW_HWNDNEXT)) {
    const std::wstring kind = ClassName(control);
    const auto style = GetWindowLongPtrW(control, GWL_STYLE);
    if (kind == L"Static" && (style & SS_TYPEMASK) == SS_ICON && IsWindowVisible(control) &&
        SendMessageW(control, STM_GETICON, 0, 0) != 0) {
      icon = true;
    }
    if (kind == L"Button" && IsWindowVisible(control)) {
      if (!buttons.empty()) buttons += ',';
      buttons += Utf8(Text(control));
    }
  }
  std::printf("owner=%s\nmain_enabled=%d\nicon=%d\nbuttons=%s\ntext=",
              owner == form ? "main" : (owner ? "other" : "none"), IsWindowEnabled(form) != 0, icon,
              buttons.c_str());
  Print(Utf8(Text(GetDlgItem(box, 0xFFFF))));
  Print("\n");
  return 0;
}

int PrintClipboard() {
  if (!OpenClipboard(nullptr)) return 1;
  if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    Print(Utf8(static_cast<const wchar_t*>(GlobalLock(data))));
    GlobalUnlock(data);
  }
  CloseClipboard();
  return 0;
}

int Copy(HWND control) {
  SendMessageW(control, EM_SETSEL, 0, -1);
  SendMessageW(control, WM_COPY, 0, 0);
  return PrintClipboard();
}

// Each line's right end is where its last character starts plus that
// character's width, read from where the next line's first character starts
// when it continues the same text, else from the average width.
int Lines(HWND control) {
  const auto lines = SendMessageW(control, EM_GETLINECOUNT, 0, 0);
  long widest = 0;
  for (WPARAM line = 0; line < static_cast<WPARAM>(lines); ++line) {
    const auto start = SendMessageW(control, EM_LINEINDEX, line, 0);
    const auto length = SendMessageW(control, EM_LINELENGTH, start, 0);
    if (length == 0) continue;
    const auto last = SendMessageW(control, EM_POSFROMCHAR, start + length - 1, 0);
    widest = std::max<long>(widest, static_cast<short>(LOWORD(last)));
  }
  RECT client;
  GetClientRect(control, &client);
  std::printf("lines=%ld\nwidest_last_char_at=%ld\nwidth=%ld\n", static_cast<long>(lines), widest,
              client.right - client.left);
  return 0;
}

// A click is sent, not posted, so it returns once the window has handled it.
int Go(HWND form, int length) {
  std::wstring address;
  constexpr std::wstring_view kPart = L"jan.kowalski@example.com";
  while (static_cast<int>(address.size()) < length) address += kPart;
  address.resize(static_cast<std::size_t>(length));
  SendMessageW(GetDlgItem(form, IDC_Edit1), WM_SETTEXT, 0,
               reinterpret_cast<LPARAM>(address.c_str()));
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&before);
  SendMessageW(GetDlgItem(form, IDC_Button1), BM_CLICK, 0, 0);
  // What the box shows is painted before the time is read.
  RedrawWindow(form, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  SendMessageW(form, WM_NULL, 0, 0);
  QueryPerformanceCounter(&after);
  std::printf("%.3f\n", static_cast<double>(after.QuadPart - before.QuadPart) /
                            static_cast<double>(frequency.QuadPart));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring command = argc > 1 ? argv[1] : L"";
  const HWND form = Find(true);
  if (!form) {
    std::fputs("wine_probe: no window\n", stderr);
    return 1;
  }
  if (command == L"window") return Window(form);
  if (command == L"controls") return Controls(form);
  if (command == L"focus") return Focus(form);
  if (command == L"text" && argc == 3) {
    Print(Utf8(Text(GetDlgItem(form, ControlId(argv[2])))));
    return 0;
  }
  if (command == L"go" && argc == 3) return Go(form, _wtoi(argv[2]));
  if (command == L"clipboard") return PrintClipboard();
  if (command == L"copy" && argc == 3) return Copy(GetDlgItem(form, ControlId(argv[2])));
  if (command == L"lines" && argc == 3) return Lines(GetDlgItem(form, ControlId(argv[2])));
  if (command == L"box" && argc == 3) {
    const HWND box = Find(false, argv[2]);
    if (!box) {
      std::fputs("wine_probe: no such box\n", stderr);
      return 1;
    }
    return Box(form, box);
  }
  std::fputs(
      "usage: wine_probe window|controls|focus|text NAME|box CAPTION|copy NAME|clipboard|lines "
      "NAME|go LENGTH\n",
      stderr);
  return 2;
}
