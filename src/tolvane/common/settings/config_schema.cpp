/*
 * Holds the settings schema as flow-style YAML text and walks a loaded tree against the parsed
 * schema. compare_schema follows each schema key: a map recurses one level with the key added to
 * the dotted path, a sequence has every element checked against the schema's single element, and a
 * scalar marker is split into a type and an optional default that is written into the tree when
 * the key is absent. test_type settles each scalar by trying the YAML library's conversion and
 * catching what it throws. Problems only append lines to the error text, and the walk goes on past
 * them.
 */
#include "tolvane/common/settings/config_schema.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tolvane {

namespace {

// Stored formats depend on this text: it names every key the settings record reads.
constexpr std::string_view kSchemaText =
    "{language: int,loglevel: int,imgui: {enable_viewports: bool,enable_dark_mode: bool,font: "
    "string,font_bold: string,font_size: float,},share_path: string,client: {imgui: "
    "{display_size: {width: int,height: int,}},portal: {colormap: int,default_size: {width: "
    "int,height: int,},time_direction: int,audible_range: {min: float,max: float,},}},server: "
    "{imgui: {display_size: {width: int,height: int,}},engine: {memory_limit_method: "
    "int,memory_limit: float,iq_default: bool,min_disk_space_GB: float,},tolvane_public: {local: "
    "string,},current_local_backend: int,local_backends: [{authentication: {method: none},name: "
    "string,data_directory: string,enable: bool_true,check_data_hash: bool_true,},],http_backends: "
    "[{enable: bool,port: int,host: string,ssl: {enable: bool,cacert: string,cert: string,key: "
    "string,},check_data_hash: bool_true,timeout_ms: long_30000,},],}}";

// unsupported marks a schema marker with no conversion here; it is reported as a schema problem,
// not a file problem.
enum class TypeTest { passed, failed, unsupported };

// Converts `value` to the named type with the YAML library and discards the result.
TypeTest test_type(const YAML::Node& value, const std::string& type) {
  // Any exception from as<> counts as failed, such as "abc" read as int; "none" passes without any
  // conversion.
  try {
    if (type == "string") {
      (void)value.as<std::string>();
    } else if (type == "int") {
      (void)value.as<int>();
    } else if (type == "float") {
      (void)value.as<float>();
    } else if (type == "double") {
      (void)value.as<double>();
    } else if (type == "bool") {
      (void)value.as<bool>();
    } else if (type == "long") {
      (void)value.as<int32_t>();  // the settings' long is 32 bits wide
    } else if (type != "none") {
      return TypeTest::unsupported;
    }
    return TypeTest::passed;
  } catch (...) {
    return TypeTest::failed;
  }
}

}  // namespace

std::string_view config_schema_text() { return kSchemaText; }

void compare_schema(YAML::Node file, const YAML::Node& schema, const std::string& prefix,
                    std::string& error_text) {
  // Looking a key up in a scalar or sequence throws in the YAML library; a null counts as a map
  // without keys.
  if (file.IsDefined() && !file.IsMap() && !file.IsNull()) {
    // The root is reported as "." because its prefix is empty.
    error_text += fmt::format("* {} must be a map\n", prefix.empty() ? "." : prefix);
    return;
  }
  const YAML::Node& lookup = file;  // const look-ups create nothing
  for (const auto& item : schema) {
    const std::string key = item.first.as<std::string>();
    const YAML::Node& expected = item.second;
    const YAML::Node value = lookup[key];
    // Paths begin with a dot: at the root the prefix is "", so the engine keys are reported under
    // .server.engine.
    const std::string path = prefix + "." + key;

    if (expected.IsMap()) {
      if (!value.IsDefined()) {
        error_text += fmt::format("* {}.{} is missing\n", prefix, key);
      } else if (value.IsMap()) {
        compare_schema(value, expected, path, error_text);
      } else {
        error_text += fmt::format("* {}.{} must be a map\n", prefix, key);
      }
    } else if (expected.IsSequence()) {
      if (!value.IsDefined()) {
        error_text += fmt::format("* {}.{} is missing\n", prefix, key);
      } else if (!value.IsSequence()) {
        error_text += fmt::format("* {}.{} must be a sequence\n", prefix, key);
      } else {
        // Every element is checked under the same path, so a problem in the second list entry
        // reads the same as one in the first.
        for (const YAML::Node& element : value) {
          compare_schema(element, expected[0], path, error_text);
        }
      }
    } else if (!expected.IsScalar() && !expected.IsNull()) {
      error_text += fmt::format("* schema {}.{} must be either Map or Scalar\n", prefix, key);
    } else {
      const std::string marker = expected.as<std::string>();
      // Split at the first underscore: "long_30000" gives type long and default "30000"; "int"
      // gives an empty default, so an absent int key is reported as missing.
      const size_t underscore = marker.find('_');
      const std::string type = marker.substr(0, underscore);
      const std::string default_text =
          underscore == std::string::npos ? std::string() : marker.substr(underscore + 1);
      if (!value.IsDefined()) {
        if (default_text.empty()) {
          error_text += fmt::format("* {}.{} is missing\n", prefix, key);
          continue;
        }
        // The default is stored as a string scalar and converted by the type test below like any
        // written value; the write goes through the node handle into the caller's tree.
        file[key] = default_text;
      }
      // Looked up again because `value` was taken before the default was written and is still
      // undefined.
      switch (test_type(lookup[key], type)) {
        case TypeTest::passed:
          break;
        case TypeTest::failed:
          error_text += fmt::format("* {}.{} is not type {}\n", prefix, key, type);
          break;
        case TypeTest::unsupported:
          error_text += fmt::format("* schema {}.{} has unsupported type\n", prefix, key);
          break;
      }
    }
  }
}

}  // namespace tolvane
