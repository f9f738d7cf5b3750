/*
 * Makes a random UUID with libuuid and returns its 36-character lower-case text.
 */
#include "tolvane/common/random_id.hpp"

#include <uuid/uuid.h>

namespace tolvane {

std::string generate_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace tolvane
