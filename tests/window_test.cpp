// The main window driven as a person would: keys and clicks in, then what the
// window and its boxes show.
#include <QClipboard>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <memory>
#include <stdexcept>

#include "Application.h"
#include "Unit1.h"
#include "modal_boxes.h"
#include "snippet.h"

namespace {

// The output box shows the snippet's CR LF line breaks as lines.
QString Shown(const QString& address) {
  // The expected text comes from the generator itself, so these tests check that the window hands
  // the address over unchanged and shows the result, not what a snippet ought to contain.
  // QPlainTextEdit gives its text back with plain LF, hence the replacement.
  return QString::fromStdString(brezlin::GenerateSnippet(address.toStdString()))
      .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

const QString kAboutText = QStringLiteral(
    "Autor programu: The Brezlin developers\n"
    "mail: brezlin@example.org\n"
    "strona WWW: https://example.org/brezlin\n"
    "\n"
    "Program jest w pe\u0142ni darmowy");

// The key goes to the box itself, whichever of its widgets has the focus, so the dialog's own
// handling of Return and Escape is what closes it.
void PressKey(QMessageBox& box, Qt::Key key) { QTest::keyClick(&box, key); }

}  // namespace

// Qt Test runs the private slots as tests, with init() before and cleanup() after each test and
// each data row, so no test sees another's window. A slot ending in _data fills the table for the
// slot of the same name. The helpers stand outside the slots section, or they would be taken for
// tests.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TfrmMain> window_;
  std::unique_ptr<ModalBoxes> boxes_;

  template <typename T>
  T* Control(const char* name) {
    // A control of the right name but the wrong type gives null as well. Stopping the whole run
    // here spares callers a null check.
    T* control = window_->findChild<T*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
  }
  QLineEdit* Edit1() { return Control<QLineEdit>("Edit1"); }
  QPlainTextEdit* Edit2() { return Control<QPlainTextEdit>("Edit2"); }
  QPushButton* Button1() { return Control<QPushButton>("Button1"); }
  QPushButton* Button2() { return Control<QPushButton>("Button2"); }

  // Each character as a key press with its text, as a keyboard layout sends
  // it; keyClicks() knows only Latin-1.
  void Type(QWidget* widget, const QString& text) {
    // The key events name their widget and don't need the focus, but PressOnFocus() after a Type()
    // relies on it being there.
    widget->setFocus();
    for (qsizetype i = 0; i < text.size(); ++i) {
      // A character beyond U+FFFF takes two QChars and must arrive in one key press: for U+1F600
      // the length is 2, mid() takes both halves, and i moves on by one extra.
      const qsizetype length = text[i].isHighSurrogate() ? 2 : 1;
      QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text.mid(i, length),
                          Qt::NoModifier);
      i += length - 1;
    }
  }
  void PressOnFocus(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // The focus is looked up anew at each call, so a row of Tab presses follows it from control to
    // control.
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
  }

 private slots:
  void init() {
    // The box watcher is made before the window and, in cleanup(), released after it, so it is
    // there for as long as the window is.
    boxes_ = std::make_unique<ModalBoxes>();
    window_ = std::make_unique<TfrmMain>();
    // The global only borrows the pointer; window_ owns the form, and cleanup() clears the global
    // once the form is gone.
    frmMain = window_.get();
    window_->show();
    // QApplication::focusWidget() is null until a window is active, and many tests read it. When
    // this fails, Qt Test skips the test function.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  }

  void cleanup() {
    // Checked here so that it holds for every test: a box that no test asked for fails the one
    // that raised it, with the recorded texts as the message.
    QVERIFY2(boxes_->unexpected.isEmpty(), qPrintable(boxes_->unexpected.join('\n')));
    window_.reset();
    frmMain = nullptr;
    boxes_.reset();
  }

  void starts_with_empty_output_and_focus_in_the_address_field() {
    QCOMPARE(Edit2()->toPlainText(), QString());
    // init() sets no focus, so the field has it from the window's own start.
    QCOMPARE(QApplication::focusWidget(), Edit1());
  }

  void window_has_its_title_place_fixed_size_and_only_a_close_box() {
    QCOMPARE(window_->windowTitle(), QStringLiteral("Brezlin"));
    // pos() counts the window frame, while size() leaves it out.
    QCOMPARE(window_->pos(), QPoint(192, 107));
    QCOMPARE(window_->size(), QSize(317, 254));
    QCOMPARE(window_->minimumSize(), window_->maximumSize());
    const Qt::WindowFlags flags = window_->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
    // family() is the name asked for, not the font found, so this holds on a machine without that
    // font.
    QCOMPARE(window_->font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(window_->font().pointSize(), 8);
    QVERIFY(!window_->windowIcon().isNull());
  }

  // Geometry is relative to the parent: Edit1 at 8,16 inside GroupBox1 at 8,8 stands at 16,24 in
  // the window. The edits have no caption of their own and carry their group's title as accessible
  // name.
  void controls_stand_where_designed_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("accessible_name");
    const QString box1 = QStringLiteral("Wpisz sw\u00f3j mail");
    const QString box2 = QStringLiteral("Wygenerowana wstawka HTML");
    // clang-format off
    QTest::newRow("GroupBox1") << "GroupBox1" << "TfrmMain" << QRect(8, 8, 201, 49) << box1 << "";
    QTest::newRow("Edit1") << "Edit1" << "GroupBox1" << QRect(8, 16, 185, 21) << "" << box1;
    QTest::newRow("GroupBox2") << "GroupBox2" << "TfrmMain" << QRect(8, 64, 201, 185) << box2 << "";
    QTest::newRow("Edit2") << "Edit2" << "GroupBox2" << QRect(8, 16, 185, 161) << "" << box2;
    QTest::newRow("Button1") << "Button1" << "TfrmMain" << QRect(224, 8, 81, 25) << "Go!" << "";
    QTest::newRow("Button2") << "Button2" << "TfrmMain" << QRect(224, 40, 81, 25) << "Info" << "";
    // clang-format on
  }
  void controls_stand_where_designed() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    QFETCH(QString, accessible_name);
    QWidget* control = window_->findChild<QWidget*>(name);
    QVERIFY(control);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(control->accessibleName(), accessible_name);
    // Each cast gives null for other types, so the empty captions of the two edit rows are not
    // compared.
    if (auto* group = qobject_cast<QGroupBox*>(control)) QCOMPARE(group->title(), caption);
    if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), caption);
  }

  void output_box_wraps_has_no_scroll_bars_and_is_editable() {
    QCOMPARE(Edit2()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // This is the mode of a box still empty; after a very long address another mode is expected,
    // see the pasting test below.
    QCOMPARE(Edit2()->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    QCOMPARE(Edit2()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(Edit2()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!Edit2()->isReadOnly());
  }

  void go_shows_the_snippet_of_the_address_as_typed_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("plain") << "jan.kowalski@example.com";
    // A single space counts as an address: it must give a snippet and not the error box for an
    // empty field.
    QTest::newRow("one_space") << " ";
    QTest::newRow("spaces_around_kept") << "  a@b.c  ";
    QTest::newRow("polish_letters") << QStringLiteral("\u0142ukasz@\u017c\u00f3\u0142w.pl");
    QTest::newRow("apostrophe_and_quote") << "o'b\"r@x.pl";
    QTest::newRow("no_at_sign") << "just text";
  }
  void go_shows_the_snippet_of_the_address_as_typed() {
    QFETCH(QString, address);
    Type(Edit1(), address);
    // Makes sure the typing itself worked, so that a failure further down points to the button or
    // the output.
    QCOMPARE(Edit1()->text(), address);
    QTest::mouseClick(Button1(), Qt::LeftButton);
    QCOMPARE(Edit2()->toPlainText(), Shown(address));
    QCOMPARE(QApplication::focusWidget(), Button1());
    QVERIFY(boxes_->seen.empty());
  }

  void go_again_replaces_the_output_and_what_was_typed_into_it() {
    Type(Edit1(), "a@b.c");
    QTest::mouseClick(Button1(), Qt::LeftButton);
    Type(Edit2(), "typed by hand");
    // Without this check the last comparison would also pass if the typing had never reached the
    // box.
    QVERIFY(Edit2()->toPlainText().contains("typed by hand"));
    QTest::mouseClick(Button1(), Qt::LeftButton);
    QCOMPARE(Edit2()->toPlainText(), Shown("a@b.c"));
  }

  void go_with_an_empty_field_empties_the_output_shows_the_error_and_focuses_the_field() {
    // Fills the output first, since an output that was empty from the start would prove nothing
    // about emptying it.
    Type(Edit1(), "a@b.c");
    QTest::mouseClick(Button1(), Qt::LeftButton);
    Edit1()->clear();
    // A starting value that is not empty, so the comparison below fails if the callback never
    // runs.
    QString output_while_box_open = "not read";
    boxes_->Expect([](QMessageBox& box) { PressKey(box, Qt::Key_Return); },
                   [&] { output_while_box_open = Edit2()->toPlainText(); });
    QTest::mouseClick(Button1(), Qt::LeftButton);

    QCOMPARE(boxes_->seen.size(), 1u);
    const SeenBox& box = boxes_->seen.front();
    QCOMPARE(box.title, QStringLiteral("B\u0142\u0105d"));
    QCOMPARE(box.text, QStringLiteral("Wpisz sw\u00f3j adres email!"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QStringList{"OK"});
    QVERIFY(box.modal);
    QCOMPARE(box.parent, window_.get());
    QCOMPARE(output_while_box_open, QString());
    QCOMPARE(Edit2()->toPlainText(), QString());
    // Retries while events are processed, as the focus may come back only after the click returns.
    // The window's own focusWidget() is read, which does not depend on the window being active.
    QTRY_COMPARE(window_->focusWidget(), Edit1());
  }

  void about_box_shows_five_lines_and_closes_by_enter_esc_or_close_box_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("enter") << 0;
    QTest::newRow("escape") << 1;
    QTest::newRow("close_box") << 2;
  }
  void about_box_shows_five_lines_and_closes_by_enter_esc_or_close_box() {
    QFETCH(int, how);
    // The callback is handed over before the click that opens the box.
    boxes_->Expect([how](QMessageBox& box) {
      if (how == 0) PressKey(box, Qt::Key_Return);
      if (how == 1) PressKey(box, Qt::Key_Escape);
      if (how == 2) box.close();
    });
    QTest::mouseClick(Button2(), Qt::LeftButton);

    QCOMPARE(boxes_->seen.size(), 1u);
    const SeenBox& box = boxes_->seen.front();
    QCOMPARE(box.title, QStringLiteral("Brezlin"));
    QCOMPARE(box.text, kAboutText);
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QStringList{"OK"});
    QVERIFY(box.modal);
    const QRect screen = window_->screen()->availableGeometry();
    // The distance is |dx| + |dy|. Two pixels of slack allow for centers rounded to whole pixels:
    // one off in both directions passes, three off in one fails.
    QVERIFY2((box.frame.center() - screen.center()).manhattanLength() <= 2,
             qPrintable(QString("box at %1,%2").arg(box.frame.x()).arg(box.frame.y())));
    QVERIFY(box.frame.width() <= screen.width() / 2);
    QVERIFY(window_->isVisible());
  }

  void tab_cycles_through_the_four_controls_and_shift_tab_goes_back() {
    // Edit1 stands at both ends to close the circle. Edit2 is a text editor, so Tab must leave it
    // instead of typing a tab character.
    const QList<QWidget*> order = {Edit1(), Edit2(), Button1(), Button2(), Edit1()};
    for (qsizetype i = 1; i < order.size(); ++i) {
      PressOnFocus(Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), order[i]);
    }
    // After four Tabs the focus is on the last entry, index 4, so the way back starts at index 3
    // and ends at index 0.
    for (qsizetype i = order.size() - 2; i >= 0; --i) {
      PressOnFocus(Qt::Key_Backtab, Qt::ShiftModifier);
      QCOMPARE(QApplication::focusWidget(), order[i]);
    }
  }

  void enter_in_the_address_field_and_escape_start_nothing() {
    // With an address in the field, a Go started by mistake would show up as output.
    Type(Edit1(), "a@b.c");
    PressOnFocus(Qt::Key_Return);
    PressOnFocus(Qt::Key_Enter);
    PressOnFocus(Qt::Key_Escape);
    QCOMPARE(Edit2()->toPlainText(), QString());
    QVERIFY(window_->isVisible());
    QVERIFY(boxes_->seen.empty());
  }

  void focused_button_is_clicked_by_enter_return_and_space_data() {
    QTest::addColumn<Qt::Key>("key");
    QTest::newRow("return") << Qt::Key_Return;
    QTest::newRow("enter") << Qt::Key_Enter;
    QTest::newRow("space") << Qt::Key_Space;
  }
  void focused_button_is_clicked_by_enter_return_and_space() {
    QFETCH(Qt::Key, key);
    Type(Edit1(), "a@b.c");
    Button1()->setFocus();
    PressOnFocus(key);
    QCOMPARE(Edit2()->toPlainText(), Shown("a@b.c"));

    // Expected only now, as Go with an address must open no box; the count of one below covers
    // both buttons.
    boxes_->Expect([](QMessageBox& box) { PressKey(box, Qt::Key_Escape); });
    Button2()->setFocus();
    PressOnFocus(key);
    QCOMPARE(boxes_->seen.size(), 1u);
  }

  void enter_in_the_output_box_inserts_a_line_break() {
    Type(Edit2(), "ab");
    // Moves the caret between a and b, so the break must land there and not at the end.
    PressOnFocus(Qt::Key_Left);
    PressOnFocus(Qt::Key_Return);
    QCOMPARE(Edit2()->toPlainText(), QStringLiteral("a\nb"));
    QCOMPARE(QApplication::focusWidget(), Edit2());
  }

  void a_pasted_100000_character_address_is_taken_whole() {
    // Five characters in six QChars, as the last one is a surrogate pair: 20000 repeats make
    // 100000 characters and 120000 QChars. That is far above QLineEdit's default limit of 32767,
    // so a field left at the default would cut the text.
    QString address = QStringLiteral("@.x\u0142\U0001F600").repeated(20000);
    QApplication::clipboard()->setText(address);
    Edit1()->setFocus();
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::Paste);
    QCOMPARE(Edit1()->text(), address);
    QTest::mouseClick(Button1(), Qt::LeftButton);
    QCOMPARE(Edit2()->toPlainText(), Shown(address));
    // Wrapping at words would take minutes on a line this long.
    QCOMPARE(Edit2()->wordWrapMode(), QTextOption::WrapAnywhere);
  }

  void an_exception_escaping_a_handler_is_shown_and_the_window_goes_on() {
    struct Thrower : QObject {
      bool event(QEvent*) override { throw std::runtime_error("<b>out</b> of luck"); }
    } thrower;
    boxes_->Expect([](QMessageBox& box) { PressKey(box, Qt::Key_Return); });
    QEvent event(QEvent::User);
    // sendEvent() passes through the application object's notify(), so the exception leaves the
    // handler on the same path as one from a real control.
    QCoreApplication::sendEvent(&thrower, &event);

    QCOMPARE(boxes_->seen.size(), 1u);
    QCOMPARE(boxes_->seen.front().title, QStringLiteral("Brezlin"));
    QCOMPARE(boxes_->seen.front().text, QStringLiteral("<b>out</b> of luck"));
    // As plain text the tags are shown as written; with automatic detection Qt would take the
    // message for rich text.
    QCOMPARE(boxes_->seen.front().format, Qt::PlainText);
    QCOMPARE(boxes_->seen.front().icon, QMessageBox::Critical);
    QCOMPARE(boxes_->seen.front().buttons, QStringList{"OK"});
    Type(Edit1(), "a@b.c");
    QTest::mouseClick(Button1(), Qt::LeftButton);
    QCOMPARE(Edit2()->toPlainText(), Shown("a@b.c"));
  }
};

int main(int argc, char** argv) {
  // Headless unless a display is asked for: the real X server has its own test.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The platform variable must be set before this line, because Qt picks its platform plugin while
  // the application object is constructed.
  Application application(argc, argv);
  WindowTest test;
  // The exit status is the number of failed tests, so 0 means that all passed.
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
