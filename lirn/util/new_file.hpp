#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lirn/util/fs.hpp"

namespace lirn::fs {

// A file written under a name of its own in an open folder and renamed over `name` on
// commit(), so that what `name` held is never written through: a file with other links
// (one of the user's, linked in, or a hard-link backup's) keeps its content and mode
// under every other name. Nothing is followed: the new file is created exclusively, and
// the rename replaces `name` itself, a link as a link. Until commit() the file lies at
// new_file_name(name, ...); a destructor removes it. Not thread-safe.
class NewFile {
 public:
  NewFile() = default;
  // Creates the file in the open folder `dir` with exactly `mode` (whatever the umask).
  // Empty on failure, with errno in `err`. `dir` must stay open while this lives.
  static NewFile create(int dir, std::string name, mode_t mode, int& err);

  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // Writes all of `data`. Errno on failure, else 0.
  int write(std::string_view data);
  // Closes the file, checking the close, and renames it over `name`. Errno on failure,
  // the new file then removed; 0 once it is in place.
  int commit();

 private:
  void discard();

  int dir_ = -1;
  std::string name_;
  std::string temp_;
  Fd fd_;
};

// Whether `entry` is a name NewFile gives a file that is to replace `name`: one left
// behind by a process that ended before its commit.
bool is_new_file_name(std::string_view entry, std::string_view name);

}  // namespace lirn::fs
