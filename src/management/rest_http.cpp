/*
 * Looks up request headers by name and writes plain-text error answers through a ResponseWriter.
 */
#include "management/rest_http.h"

#include <boost/algorithm/string/predicate.hpp>

namespace management {

std::string HttpRequest::Header(std::string_view name) const {
  // Scans in arrival order, so the first of duplicate headers wins; an absent header gives an
  // empty string.
  for (const auto& [key, value] : headers) {
    if (boost::algorithm::iequals(key, name))
      return value;
  }
  return {};
}

void HttpError(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace management
