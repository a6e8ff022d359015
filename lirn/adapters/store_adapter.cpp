/*
 * Builds a session's metadata from its file reference alone: key, agent, native id, path and size.
 */
#include "lirn/adapters/store_adapter.hpp"

namespace lirn {

SessionMeta session_meta_of(AgentId agent, const SessionFileRef& ref) {
  SessionMeta meta;
  // The key is made from the agent and the native id; the ref's path takes no part in it.
  meta.key = session_key(agent, "", ref.native_id);
  meta.agent = agent;
  meta.native_id = ref.native_id;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace lirn
