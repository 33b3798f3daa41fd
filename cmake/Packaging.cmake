# The Debian package of the whole suite: cpack -G DEB in a build tree
# configured with -DCMAKE_INSTALL_PREFIX=/usr.
