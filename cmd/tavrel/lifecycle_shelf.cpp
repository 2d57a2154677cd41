// lifecycle_shelf.cpp: filled in by its change.
#include "cmd/tavrel/shelf_fetch.hpp"
