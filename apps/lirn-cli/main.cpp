/*
 * Process entry point that hands its arguments and exit status to lirn::cli::main.
 */
#include "lirn/cli/run.hpp"

int main(int argc, char** argv) { return lirn::cli::main(argc, argv); }
