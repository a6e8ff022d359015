#include <cstdio>
#include <cstring>

#include "lirn/version.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("lirn-cli %s\n", lirn::kVersion);
    return 0;
  }
  return 2;
}
