// shelf_fetch_run.cpp: filled in by its change.
#include "cmd/tavrel/shelf_fetch.hpp"
