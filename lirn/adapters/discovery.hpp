#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/model/records.hpp"

// Finding JSON-lines session files. Nothing here throws: problems give an absent
// result or fewer entries, and listings name in a ListingReport what they could not read.
namespace lirn {

// The reference of a JSON-lines session file: a regular, non-empty "*.jsonl" file
// (symbolic links followed) whose name does not begin with "."; none otherwise (never
// a store-backed path). The native id is the name without ".jsonl" (invalid UTF-8
// replaced); the path keeps the given bytes, so it still opens the file.
std::optional<SessionFileRef> default_file_ref(AgentId agent, const std::string& path);
// The same; a path that exists but cannot be examined (a folder on the way that cannot
// be searched, a link loop) is reported in `report` under the path.
std::optional<SessionFileRef> default_file_ref(AgentId agent, const std::string& path, ListingReport& report);

// The metadata of `path`, links followed; none when it cannot be examined. A failure
// other than absence is reported in `report` under `report_as`.
std::optional<struct stat> examine(const std::string& path, ListingReport& report, const std::string& report_as);

// Maps a file name without ".jsonl" to the session's native id.
using NativeIdFn = std::function<std::string(std::string_view stem)>;

// Every regular, non-empty "*.jsonl" file at any depth under `root`, in walk order
// (depth first, directory order). Symbolic links below the root are neither followed
// nor listed; names beginning with "." are kept; paths keep their bytes, native ids are
// valid UTF-8. Empty when `root` is not a folder.
std::vector<SessionFileRef> list_jsonl_refs(const std::string& root, AgentId agent, const NativeIdFn& native_id);
// The same; a folder at or below `root` that exists but cannot be read is reported in
// `report` (its path and the system's text).
std::vector<SessionFileRef> list_jsonl_refs(const std::string& root, AgentId agent, const NativeIdFn& native_id,
                                            ListingReport& report);

// Receives the full path (the bytes that open the file), the name and the metadata of
// one file.
using FileVisitor = std::function<void(const std::string& path, std::string_view name, const struct stat& st)>;

// Visits every regular, non-empty file at any depth under `root` as list_jsonl_refs
// walks them, and reports what it could not read the same way.
void walk_regular_files(const std::string& root, const FileVisitor& visit, ListingReport& report);

// The text after the last "_" of a file stem, or the whole stem without one.
std::string native_id_of(std::string_view stem);

// The final component of a path ("/a/b/" gives "b"); none for "", "/", "." or "..".
std::optional<std::string_view> final_component(std::string_view path);

}  // namespace lirn
