#include "tolvane/server/server_texts.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "tolvane/common/ui/eula_window.hpp"
#include "tolvane/server/engine_contacts.hpp"

namespace tolvane {

extern const unsigned char engine_usage_md[];
extern const std::size_t engine_usage_md_size;
extern const unsigned char open_source_licenses_md[];
extern const std::size_t open_source_licenses_md_size;

namespace {

std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string_view usage_text() { return view(engine_usage_md, engine_usage_md_size); }

std::string_view agreement_text() { return kEulaText; }

std::string_view open_source_text() {
  return view(open_source_licenses_md, open_source_licenses_md_size);
}

std::string support_text() {
  return fmt::format(
      "For help with the Tolvane Engine, write to [support]({}). For anything else, such as "
      "working with us or using the collections you make, send a [general inquiry]({}). News and "
      "guides are on our [web site]({}).\n",
      engine_contacts::kSupportLink, engine_contacts::kInquiriesLink,
      engine_contacts::kWebsiteLink);
}

std::string about_header(const std::string& title) {
  return fmt::format("# {}\nVersion: {}\nDate: {}\n\n", title, kEngineVersion, kEngineDate);
}

}  // namespace tolvane
