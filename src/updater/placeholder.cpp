// Sources of this library: the other .cpp files of this folder.
