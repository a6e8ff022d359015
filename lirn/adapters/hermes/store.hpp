#pragma once

#include <string>
#include <vector>

#include "lirn/adapters/hermes/hermes.hpp"
#include "lirn/adapters/hermes/messages.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn::hermes {

// The messages of one session in time order. Rows of unexpected types are skipped; a
// store error while stepping ends the reading with what was read. Preparing errors throw.
std::vector<RawMsg> read_messages(sql::Connection& conn, const HermesSchema& schema, const std::string& session_id);

}  // namespace lirn::hermes
