/*
 * Shared bodies of the adapter bases. OneParseAdapter's two operations call the one parse() with a
 * purpose and repackage its SessionParse. The root helpers turn a given custom root into absolute
 * store and side-file paths.
 */
#include "lirn/adapters/adapter_base.hpp"

#include <utility>

#include "lirn/adapters/discovery.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"

namespace lirn {

ParsedSession OneParseAdapter::parse_session(const SessionFileRef& ref) const {
  // For indexing, messages become index units, sidechains are dropped, and the unreadable side
  // files are passed on.
  auto parsed = parse(ref, Purpose::Index);
  return {std::move(parsed.meta), units_from_messages(std::move(parsed.messages)), parsed.unknown_lines,
          std::move(parsed.unreadable)};
}

ParsedTranscript OneParseAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parsed = parse(ref, Purpose::Display);
  return {std::move(parsed.meta), std::move(parsed.messages), std::move(parsed.sidechains), parsed.unknown_lines};
}

Images images_for(Purpose purpose) { return purpose == Purpose::Display ? Images::On : Images::Off; }

SingleRootAdapter::SingleRootAdapter(std::string root) : root_(fs::absolute_path(root)) {}

std::vector<std::string> SingleRootAdapter::data_roots() const { return {root_}; }

std::string store_folder(std::string_view given, std::initializer_list<std::string_view> stores) {
  const std::string root = fs::absolute_path(given);
  for (const std::string_view store : stores) {
    if (std::string path = fs::join(root, store); fs::is_directory(path)) return path;
  }
  return root;
}

StoreWithSideFile store_with_side_file(std::string_view given, std::string_view store, std::string_view side_file) {
  const std::string root = fs::absolute_path(given);
  if (std::string path = fs::join(root, store); fs::is_directory(path)) return {path, fs::join(root, side_file)};
  // With no store folder under the root, the root itself is the store and the side file sits in
  // its parent, or in the root when it has no parent.
  const auto parent = parent_of(root);
  return {root, fs::join(parent ? *parent : std::string_view(root), side_file)};
}

}  // namespace lirn
