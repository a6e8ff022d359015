#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/content.hpp"

// Bases for adapters that share the shape of their parse operations or of their store,
// so that such an adapter declares only what is its own.
namespace lirn {

// What one parse of a session gives.
struct SessionParse {
  SessionMeta meta;
  std::vector<TranscriptMessage> messages;
  uint32_t unknown_lines = 0;
  std::vector<SidechainInfo> sidechains = {};  // shown on display only
  std::vector<UnreadablePath> unreadable = {};  // side files there but unreadable (ParsedSession)
};

// An adapter that reads a session one way for both uses: parse_session() is parse()
// for indexing, its messages made index units; parse_transcript() is parse() for
// display. Both throw what parse() throws.
class OneParseAdapter : public AgentAdapter {
 public:
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;

 protected:
  // The session read for `purpose`; for indexing, what only display shows (images,
  // sidechains) may be left out. Throws lirn::Error.
  virtual SessionParse parse(const SessionFileRef& ref, Purpose purpose) const = 0;
};

// Images are decoded for display and shown as "[image]" for indexing.
Images images_for(Purpose purpose);

// A OneParseAdapter whose store is one folder: it holds that folder and answers
// data_roots() with it.
class SingleRootAdapter : public OneParseAdapter {
 public:
  const std::string& root() const { return root_; }
  std::vector<std::string> data_roots() const override;

 protected:
  // A relative `root` is anchored at the current folder now: paths listed under it
  // must still name the same files from another working folder.
  explicit SingleRootAdapter(std::string root);

 private:
  std::string root_;
};

// The store a custom root names, anchored at the current folder: `root` joined with the
// first of `stores` that is a folder there (links followed), else `root` itself.
std::string store_folder(std::string_view root, std::initializer_list<std::string_view> stores);

// A store folder and the side file kept in the folder above it.
struct StoreWithSideFile {
  std::string store;
  std::string side_file;
};
// What a custom root names, anchored at the current folder: `root`/`store` with
// `root`/`side_file` when that store is a folder there (links followed); else `root`
// itself, with `side_file` in its parent folder.
StoreWithSideFile store_with_side_file(std::string_view root, std::string_view store, std::string_view side_file);

}  // namespace lirn
