"""A drag source for the GTK backend tests (xdotool cannot start a drag by itself): a small window, put where
asked, whose whole area can be dragged and offers one file as text/uri-list. Writes one line to stdout for
each thing that happens: "shown" once the window is on screen, "data" whenever a drop target asks for the
file, "ended" when a drag ends.

    drag_source.py FILE X Y
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
uri = GLib.filename_to_uri(path, None)


def say(line):
    print(line, flush=True)


def on_data_get(_widget, _context, selection, _info, _time):
    selection.set_uris([uri])
    say("data")


window = Gtk.Window(title="Korvanta Drag Source")
window.set_default_size(200, 200)
window.move(x, y)
area = Gtk.EventBox()
area.add(Gtk.Label(label="drag me"))
window.add(area)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                     Gdk.DragAction.COPY)
area.connect("drag-data-get", on_data_get)
area.connect("drag-end", lambda *_: say("ended"))
window.connect("map-event", lambda *_: say("shown"))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
