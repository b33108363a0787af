// Gateways templates given to the template conversion command ("-T FILE"): the file is read,
// and when it is a template it is replaced by a whole configuration. A file that is not a
// template is left alone; one that is becomes one placeholder link per gateway, each USB gateway
// connector carrying its gateway's serial port, in compact JSON that reads back unchanged.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "app/template_conversion.h"
#include "bridge/config/legacy_import.h"
#include "config/json_text.h"
#include "fuzz_support.h"

namespace {

std::string templateFile() {
  return (fuzz::ScratchDir() / "template.json").string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ofstream(templateFile(), std::ios::binary | std::ios::trunc) << text;

  std::optional<std::string> replacement;
  std::ostringstream out;
  const int status = app::ConvertTemplateFile(templateFile(), out,
                                              [&](const std::string&, std::string_view converted) {
                                                FUZZ_CHECK(!replacement);
                                                replacement = std::string(converted);
                                                return base::Error{};
                                              });
  FUZZ_CHECK(status == 0 && out.str().empty());

  const auto parsed = bridge::config::ParseGatewaysTemplate(text);
  FUZZ_CHECK(parsed.ok() == replacement.has_value());
  if (!replacement)
    return 0;
  const auto& gateways = parsed->gateways;
  if (gateways.empty()) {
    FUZZ_CHECK(*replacement == "null");
    return 0;
  }
  const auto document = config::ParseJson(*replacement);
  FUZZ_CHECK(document && document->is_object());
  FUZZ_CHECK(config::WriteJson(*document, config::JsonStyle::kCompact) == *replacement);
  const boost::json::value* links = document->get_object().if_contains("links");
  FUZZ_CHECK(links && links->is_array() && links->get_array().size() == gateways.size());
  for (std::size_t i = 0; i < gateways.size(); ++i) {
    const boost::json::value& connectors = links->get_array()[i].at("connectors");
    FUZZ_CHECK(connectors.is_array() && connectors.get_array().size() == 2);
    const boost::json::object& usb = connectors.get_array()[1].get_object();
    FUZZ_CHECK(usb.at("type") == "vocly-usb-gateway");
    const boost::json::value* port = usb.if_contains("serial_port");
    const std::string_view written =
        port != nullptr && port->is_string() ? std::string_view(port->get_string()) : "";
    FUZZ_CHECK(written == gateways[i].sp);
    FUZZ_CHECK(port != nullptr || gateways[i].sp.empty());
  }
  return 0;
}
