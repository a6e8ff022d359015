#pragma once

#include "lirn/util/json.hpp"

// The MCP tool descriptors: name, title, description, input schema and hints.
// Their integer defaults and ranges come from bounds.hpp.
namespace lirn::tools {

// The four descriptors in the order lirn_search, lirn_list_sessions,
// lirn_get_session, lirn_list_projects (a JSON array, built anew on every call).
Json definitions();

Json project_param();
Json agents_param();
Json since_param();
Json read_only_annotations();

}  // namespace lirn::tools
