// GTK backend: see the other files of this folder.
