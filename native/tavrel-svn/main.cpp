// main.cpp: the tavrel-svn program.
#include "native/tavrel-svn/helper.hpp"

int main(int argc, char** argv) { return tavrel::svnhelper::HelperMain(argc, argv); }
