#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/adapter.hpp"

// The fuzz targets: each feeds one fuzz input to one parser of outside input.
namespace lirn::fuzz {

struct Target {
  std::string name;
  // Runs once before the first input; may be empty.
  std::function<void()> setup;
  // Feeds one input. A sanitizer report, a hang or a call to fault() is a finding.
  std::function<void(std::string_view input)> run;
  // The inputs a run starts from, built from the fixtures (and a few texts of its own
  // where no fixture exists).
  std::function<std::vector<std::string>()> seeds;
};

// One target per adapter row of the table in adapter_targets.cpp.
std::vector<Target> adapter_targets();
// Adapters over stores under `dir` holding each adapter target's first seed: a roster
// with sessions of every agent, for targets that read an index.
std::vector<AdapterPtr> seeded_roster(const std::string& dir);
// The line reader and the zstd source with small buffers; the pruned JSON parser.
std::vector<Target> reader_targets();
// The gateway's HTTP head reader and request records, and the MCP line handler.
std::vector<Target> service_targets();

// Reports a finding that no sanitizer catches and aborts, so the fuzzer keeps the input.
[[noreturn]] void fault(std::string_view message);

// A fresh folder for one target's files, under TMPDIR; the same path on every call.
const std::string& scratch_dir();

// The full path of a file under tests/fixtures.
std::string fixture_path(std::string_view rel);

}  // namespace lirn::fuzz
