#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/cli/output.hpp"
#include "lirn/tools/tool_error.hpp"
#include "lirn/tools/transcript_cache.hpp"
#include "lirn/util/json.hpp"

namespace lirn {
class Store;
}

// The terminal client's entry point: one command per run, one text, one exit code.
namespace lirn::cli {

struct OpenedIndex {
  std::shared_ptr<Store> store;
  std::vector<AdapterPtr> adapters;  // the roster's, local adapters first
};

// The index opened read-only with its adapter roster, or the open error in full form.
std::variant<OpenedIndex, std::string> open_index(const std::string& path);

// Calls one tool directly with the current UTC time; any failure comes back as a ToolError.
std::variant<std::string, tools::ToolError> invoke(Store& store, const std::vector<AdapterPtr>& adapters,
                                                   tools::TranscriptCache& cache, std::string_view tool,
                                                   const Json& arguments);

// Runs one command line (the arguments after the program name, as given) to its output.
Output run(const std::vector<std::string>& args);

// The program: ignores SIGPIPE, runs argv and writes the output; returns the exit code.
int main(int argc, char** argv);

}  // namespace lirn::cli
