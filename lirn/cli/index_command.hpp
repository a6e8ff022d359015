#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lirn/cli/output.hpp"
#include "lirn/scan/scanner.hpp"

// `lirn-cli index`: the one-time build, stopped by signals, with its summary.
namespace lirn::cli {

// The text of a finished build of `sessions` sessions from `agents` agents at `path`:
// the plain summary, with a line naming what could not be indexed when something
// could not. Exit code 1 when writes failed (the index is incomplete), else 0.
Output index_summary(const std::string& path, int64_t sessions, size_t agents, const ScanSummary& scan);

// Why no index can be built at `path`: a name ending in "/", "." or "..", or an entry
// that is neither a file nor a link to one (a folder, a device, a dangling link, a link
// to a folder). The message names the path and what is there. None when nothing is
// there or a file is (which build_index takes as an existing index).
std::optional<std::string> index_path_refusal(const std::string& path);

// Removes the store copies that killed processes left (remove_dead_copies), then builds
// the index at the --db path (or the default one) unless one exists. A path that
// index_path_refusal refuses, or, where no index is yet, an unusable agent home
// (agent_home_problem), ends the run first with exit code 2 and nothing made. While the
// build runs, SIGINT, SIGTERM and SIGHUP (unless ignored when the program started) stop
// it: the staging file goes and the exit code is 128 plus the signal's number.
Output run_index(const std::optional<std::string>& db);

}  // namespace lirn::cli
