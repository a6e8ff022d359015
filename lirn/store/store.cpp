#include "lirn/store/store.hpp"

#include <fmt/format.h>

#include "lirn/util/fs.hpp"

namespace lirn {

Store::Store(std::string path, sql::Connection writer, sql::Connection reader, bool read_only)
    : path_(std::move(path)), read_only_(read_only) {
  writer_.conn = std::move(writer);
  reader_.conn = std::move(reader);
}

std::shared_ptr<Store> Store::open(const std::string& path) {
  auto writer = open_conn(path);
  auto reader = open_conn(path);
  return std::make_shared<Store>(path, std::move(writer), std::move(reader), false);
}

std::shared_ptr<Store> Store::open_read_only(const std::string& path) {
  const auto info = fs::file_info(path);
  if (!info || !info->is_regular) {
    throw Error(fmt::format("no Lirn index at {} \u2014 launch Lirn once to build it", path));
  }
  auto first = open_conn_ro(path);
  const bool current =
      with_context(fmt::format("cannot read the index {}", path), [&] { return table_has_column(first, "host"); });
  if (!current) {
    throw Error(fmt::format(
        "Lirn index at {} is empty or from an older version \u2014 launch Lirn once to upgrade it", path));
  }
  auto second = open_conn_ro(path);
  return std::make_shared<Store>(path, std::move(first), std::move(second), true);
}

}  // namespace lirn
