/*
 * Hands the process over to runProgram, whose result becomes the exit code.
 */
#include "startup/startup.h"

int main(int argc, char** argv) { return velmo::runProgram(argc, argv); }
