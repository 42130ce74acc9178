// Building the service's answers and reading form values, shared by the endpoint families.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "devserver/service.h"

namespace devserver {

Reply json(int status, const core::Json& j);
Reply errorReply(int status, std::string_view text);
Reply html(std::string body);
std::string escapeHtml(std::string_view s);
// Form decoding of a query or a form body ('+' is a space, %XX a byte).
std::map<std::string, std::string> parseForm(std::string_view s);
// True when the media type (parameters aside, any case) is application/json.
bool isJson(const std::string& contentType);

}  // namespace devserver
