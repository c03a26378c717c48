#!/usr/bin/env python3
"""Turns the window's Qt Designer form into a Win32 dialog template.

Usage: form_to_rc.py FORM.ui OUT.rc OUT.h

The form stays the one description of the window: its controls, their places
and texts, its font and tab order. OUT.rc holds a DIALOGEX in dialog units of
the form's font, so Windows scales it with the font and the screen's DPI as
it does any dialog; OUT.h names the dialog and its controls for the .rc and
the program, and gives the form's place on the screen in pixels at 96 DPI.
"""

import sys
import xml.etree.ElementTree as ElementTree

# Dialog base units (average character width, height) of a font at 96 DPI, in
# pixels: a dialog unit is a quarter of the first and an eighth of the second.
BASE_UNITS = {("MS Sans Serif", 8): (6, 13)}

DIALOG_ID = 100
FIRST_CONTROL_ID = 1001

# Each Qt class as a dialog control: the statement and the styles it adds.
CONTROLS = {
    "QGroupBox": ("GROUPBOX", "title", ""),
    "QLineEdit": ("EDITTEXT", None, "ES_AUTOHSCROLL | WS_TABSTOP"),
    # No scroll bars: ScrollBarAlwaysOff. Wrapped at the box's width
    # (WidgetWidth) by the program, which breaks the lines it shows: the
    # control's own wrapping is too slow for long lines.
    "QPlainTextEdit": ("EDITTEXT", None,
                       "ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_WANTRETURN | WS_TABSTOP"),
    "QPushButton": ("PUSHBUTTON", "text", "WS_TABSTOP"),
}


def fail(message):
    sys.exit(f"form_to_rc.py: {message}")


def prop(widget, name):
    return widget.find(f"./property[@name='{name}']")


def rect(widget):
    r = prop(widget, "geometry").find("rect")
    return [int(r.find(edge).text) for edge in ("x", "y", "width", "height")]


def text(widget, name):
    p = prop(widget, name)
    return "" if p is None else (p.findtext("string") or "")


def rc_string(value):
    return '"' + value.replace('"', '""') + '"'


def main():
    if len(sys.argv) != 4:
        fail("usage: form_to_rc.py FORM.ui OUT.rc OUT.h")
    form_path, rc_path, header_path = sys.argv[1:]
    root = ElementTree.parse(form_path).getroot()
    form = root.find("widget")
    name = form.get("name")
    font = prop(form, "font").find("font")
    family, points = font.findtext("family"), int(font.findtext("pointsize"))
    if (family, points) not in BASE_UNITS:
        fail(f"no dialog base units for the font {family} {points}")
    base_x, base_y = BASE_UNITS[(family, points)]

    def unit(pixels, base, per_base):
        # Windows maps a unit back with MulDiv(units, base, per_base), which
        # rounds halves up: the units that come back nearest the form's pixels.
        def back(units):
            return (units * base * 2 + per_base) // (per_base * 2)

        guess = pixels * per_base // base
        return min((guess, guess + 1), key=lambda units: abs(back(units) - pixels))

    def units(x, y, width, height):
        return (unit(x, base_x, 4), unit(y, base_y, 8), unit(width, base_x, 4),
                unit(height, base_y, 8))

    # Every control with its place on the form (Qt places a child inside its
    # parent) and the parent it stands in.
    controls = {}

    def collect(widget, parent, left, top):
        for child in widget.findall("widget"):
            x, y, width, height = rect(child)
            child_name = child.get("name")
            if child.get("class") not in CONTROLS:
                fail(f"{child_name}: no dialog control for {child.get('class')}")
            controls[child_name] = (child, parent, (left + x, top + y, width, height))
            collect(child, child_name, left + x, top + y)

    collect(form, None, 0, 0)

    # A dialog's tab order is the order of its controls; a group box goes
    # before what stands in it, so that it is painted first.
    order = []

    def place(control_name):
        if control_name in order:
            return
        parent = controls[control_name][1]
        if parent:
            place(parent)
        order.append(control_name)

    tab_stops = [stop.text for stop in root.findall("./tabstops/tabstop")]
    for control_name in tab_stops + list(controls):
        if control_name not in controls:
            fail(f"tab stop {control_name} is no control")
        place(control_name)

    ids = {control_name: FIRST_CONTROL_ID + i for i, control_name in enumerate(controls)}
    x, y, width, height = rect(form)
    _, _, dialog_width, dialog_height = units(x, y, width, height)
    generated = f"// Generated from {form_path.rsplit('/', 1)[-1]} by form_to_rc.py: edit the form instead.\n"

    header = [generated, "#pragma once\n", f"#define IDD_{name} {DIALOG_ID}"]
    header += [f"#define IDC_{control_name} {ids[control_name]}" for control_name in controls]
    # The place is in pixels at 96 DPI: it is the screen's, not the font's.
    header += [f"#define BREZLIN_FORM_LEFT {x}", f"#define BREZLIN_FORM_TOP {y}"]
    with open(header_path, "w", encoding="utf-8") as out:
        out.write("\n".join(header) + "\n")

    rc = [
        generated,
        "#pragma code_page(65001)",
        "#include <windows.h>",
        f'#include "{header_path.rsplit("/", 1)[-1]}"\n',
        "LANGUAGE LANG_POLISH, SUBLANG_DEFAULT\n",
        f"IDD_{name} DIALOGEX 0, 0, {dialog_width}, {dialog_height}",
        # A fixed size with a close box, no minimise or maximise box.
        "STYLE DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU",
        "EXSTYLE WS_EX_APPWINDOW",
        f"CAPTION {rc_string(text(form, 'windowTitle'))}",
        f"FONT {points}, {rc_string(family)}",
        "BEGIN",
    ]
    for control_name in order:
        widget, _, geometry = controls[control_name]
        statement, caption_property, styles = CONTROLS[widget.get("class")]
        fields = [f"IDC_{control_name}"] + [str(n) for n in units(*geometry)]
        if caption_property:
            fields.insert(0, rc_string(text(widget, caption_property)))
        if styles:
            fields.append(styles)
        rc.append(f"  {statement} {', '.join(fields)}")
    rc.append("END")
    with open(rc_path, "w", encoding="utf-8") as out:
        out.write("\n".join(rc) + "\n")


if __name__ == "__main__":
    main()
