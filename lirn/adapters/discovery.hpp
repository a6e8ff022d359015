#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/fs.hpp"

// Finding session files. Nothing here throws: problems give an absent result or fewer
// entries, and listings name in a ListingReport what they could not read.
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

// The own metadata (a link is not followed) of the entry `name` of the open folder `dfd`,
// listed as `dir`; none when it cannot be examined. A failure other than absence (the
// entry gone since the listing) is reported in `report` under the entry's path: a
// folder that can be listed but not searched hides nothing without a word.
std::optional<struct stat> examine_entry(int dfd, std::string_view dir, const char* name, ListingReport& report);

// The reference of the file at `path` with metadata `st`: its time and size from `st`.
SessionFileRef stat_ref(AgentId agent, std::string native_id, std::string path, const struct stat& st);

// Which names beginning with "." a listing takes.
enum class HiddenNames { Keep, Skip };
// Directory order (depth first, each folder's entries as the file system gives them),
// or sorted by path bytes.
enum class ListingOrder { Directory, ByPath };

// How a listing goes from its root to the session files. Whatever the rules, only
// regular, non-empty files are listed, and a folder that exists but cannot be read, or
// an entry the listing examines that cannot be examined, is reported, never just left
// out (a missing one, an entry gone since the listing, or one that is no folder, is).
struct ListingRules {
  // The folder levels from the root to the folders listed: "*" takes every entry of the
  // level above, any other text that one child (joined, not looked for). Empty: the root.
  std::vector<std::string_view> folders = {};
  // Which entries a "*" level takes: every one, opened as a folder with links followed
  // (Links), or only those whose own type is folder (NoLinks).
  fs::Follow folder_links = fs::Follow::Links;
  // How many levels of sub-folders below a listed folder are listed too, by their own
  // type (a link is never followed there); none for every depth.
  std::optional<unsigned> below = 0;
  // Only file names (as listed) ending with this are examined.
  std::string_view suffix = ".jsonl";
  // A file's type and size: its own (NoLinks: a link is passed over), or its target's
  // (Links: one that exists but cannot be examined is reported under the file's path).
  fs::Follow file_links = fs::Follow::NoLinks;
  HiddenNames hidden = HiddenNames::Keep;  // of file names only
  ListingOrder order = ListingOrder::Directory;
};

// One file a listing found.
struct FoundFile {
  const std::string& path;  // the listed folder's path and the name: the bytes that open it
  std::string_view name;    // as listed, possibly not UTF-8
  const struct stat& st;    // as the rules examined it
  unsigned depth;           // sub-folders between the listed folder and the file (0: in it)
};
// The reference of a found file; none to leave it out.
using FoundFileRef = std::function<std::optional<SessionFileRef>(const FoundFile& file)>;
// The reference of the session in a folder the rules lead to; none when it holds none.
using FolderRef = std::function<std::optional<SessionFileRef>(const std::string& dir)>;

// The references `make_ref` gives for the files under `root` that `rules` lead to;
// what exists but cannot be read is reported in `report`.
std::vector<SessionFileRef> list_files(const std::string& root, const ListingRules& rules, const FoundFileRef& make_ref,
                                       ListingReport& report);
// The references `make_ref` gives for the folders `rules.folders` lead to under `root`,
// without listing those folders themselves (the other rules do not apply).
std::vector<SessionFileRef> list_folders(const std::string& root, const ListingRules& rules, const FolderRef& make_ref,
                                         ListingReport& report);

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

// How many trailing ".jsonl" jsonl_stem removes.
enum class JsonlEndings { One, Every };
// The name without its trailing ".jsonl" (or all of them), bytes kept; a name without
// one comes back whole.
std::string_view jsonl_stem(std::string_view name, JsonlEndings endings = JsonlEndings::One);

// The text after the last "_" of a file stem, or the whole stem without one.
std::string native_id_of(std::string_view stem);

// The final component of a path ("/a/b/" gives "b"); none for "", "/", "." or "..".
std::optional<std::string_view> final_component(std::string_view path);

// The folder holding `path`, from its text alone ("a/b/" and "a//b" give "a", "a" gives
// "", "/a" gives "/"); none for "" and "/".
std::optional<std::string_view> parent_of(std::string_view path);

// Whether `name` can stand for one entry of a folder and nothing else: not empty, "."
// or "..", and without "/", "\" or NUL. Ids that arrive from callers must pass before
// they name a file.
bool is_plain_name(std::string_view name);

// "<dir>/<id>.jsonl" when `id` is a plain name and that is a regular file (links
// followed); none otherwise.
std::optional<std::string> jsonl_file_in(const std::string& dir, std::string_view id);

}  // namespace lirn
