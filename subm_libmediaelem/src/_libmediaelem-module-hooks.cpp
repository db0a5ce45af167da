// Hooks for the modules of the media library that other parts of the system own. A module that
// is not built yet gets a pair of functions here that do nothing; its owner replaces the pair
// with the real functions in its own source file. Every module is built now, so none is left.

#include "_libmediaelem-modules.h"
