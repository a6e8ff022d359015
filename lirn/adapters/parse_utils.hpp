#pragma once

// Parsing helpers shared by every adapter: time stamps, session-file discovery,
// message content, titles, inline images and the JSON-lines reader.
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"
