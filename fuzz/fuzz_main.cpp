// The fuzz program: libFuzzer's entry points over the target LIRN_FUZZ_TARGET names.
//
//   LIRN_FUZZ_TARGET=list  lirn_fuzz            prints the target names
//   LIRN_FUZZ_TARGET=codex LIRN_FUZZ_SEEDS=dir lirn_fuzz
//                                               writes the target's seeds into dir
//   LIRN_FUZZ_TARGET=codex lirn_fuzz [libFuzzer flags] corpus...

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/target.hpp"
#include "lirn/util/fs.hpp"

#ifndef LIRN_FIXTURES_DIR
#error "LIRN_FIXTURES_DIR must be defined for the fuzz program"
#endif

namespace lirn::fuzz {

void fault(std::string_view message) {
  std::fprintf(stderr, "lirn_fuzz: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

namespace {

// The scratch folder, removed with its contents when the program exits normally.
class ScratchDir {
 public:
  ScratchDir() : path_(fs::join(fs::temp_dir(), "lirn-fuzz-XXXXXX")) {
    if (::mkdtemp(path_.data()) == nullptr) fault("cannot create a scratch folder in " + fs::temp_dir());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

std::string fixture_path(std::string_view rel) { return fs::join(LIRN_FIXTURES_DIR, rel); }

namespace {

std::vector<Target> all_targets() {
  std::vector<Target> targets = adapter_targets();
  for (auto& t : reader_targets()) targets.push_back(std::move(t));
  for (auto& t : service_targets()) targets.push_back(std::move(t));
  return targets;
}

// The target being fuzzed; chosen once, before the first input.
const Target* current = nullptr;

int write_seeds(const Target& target, const std::string& dir) {
  std::filesystem::create_directories(dir);
  const auto seeds = target.seeds();
  for (size_t i = 0; i < seeds.size(); ++i) fs::write_file(fs::join(dir, "seed-" + std::to_string(i)), seeds[i]);
  return 0;
}

}  // namespace
}  // namespace lirn::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace lirn::fuzz;
  static const std::vector<Target> targets = all_targets();
  const char* name = std::getenv("LIRN_FUZZ_TARGET");
  const std::string wanted = name != nullptr ? name : "";
  if (wanted == "list") {
    for (const auto& t : targets) std::printf("%s\n", t.name.c_str());
    std::exit(0);
  }
  for (const auto& t : targets) {
    if (t.name == wanted) current = &t;
  }
  if (current == nullptr) {
    std::fprintf(stderr, "lirn_fuzz: set LIRN_FUZZ_TARGET to one of the names LIRN_FUZZ_TARGET=list prints\n");
    std::exit(2);
  }
  if (current->setup) current->setup();
  if (const char* seeds = std::getenv("LIRN_FUZZ_SEEDS")) std::exit(write_seeds(*current, seeds));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lirn::fuzz::current->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
