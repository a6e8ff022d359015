/*
 * Process entry point that hands its arguments and exit status to lirn::gateway::gateway_main.
 */
#include "lirn/gateway/server.hpp"

int main(int argc, char** argv) { return lirn::gateway::gateway_main(argc, argv); }
