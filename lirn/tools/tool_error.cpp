/*
 * Builds an Internal ToolError, keeping the full message chain when the exception is an Error.
 */
#include "lirn/tools/tool_error.hpp"

#include "lirn/util/error.hpp"

namespace lirn::tools {

ToolError ToolError::internal_from(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return internal(err->full());
  return internal(e.what());
}

}  // namespace lirn::tools
