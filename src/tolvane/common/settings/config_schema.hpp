#pragma once
// The built-in schema of the settings file and the check of a loaded tree against it. Pure
// functions of their arguments: any thread.
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace tolvane {

// The schema as one line of flow-style YAML. A map value asks for a map, a one-element sequence
// for a sequence of such elements, a scalar is a type marker "type" or "type_default".
std::string_view config_schema_text();

// Compares `file` with `schema` at the level named by `prefix` ("" for the root) and appends one
// line per problem to `error_text`. Fills in the defaults of absent keys that have one (the only
// change made to `file`). Never throws for bad content: a scalar where a map is expected (the root
// or a list element) gives "* <path> must be a map" and nothing below it is checked.
void compare_schema(YAML::Node file, const YAML::Node& schema, const std::string& prefix,
                    std::string& error_text);

}  // namespace tolvane
