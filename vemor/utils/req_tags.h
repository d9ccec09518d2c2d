#pragma once
// The trace tags of a session's first request (spanReqMeta): the request's service id and name,
// its session kind, its framework parameters, its engine parameters and headers, and the
// outputs it expects. The tags go to whatever `tag` appends them to (the session's span); the
// caller passes nothing when tracing is off.
//
// Stateless; runs on the task that owns the span. Nothing blocks.
#include <functional>
#include <map>
#include <string>

#include "vemor/protocol/v2.h"

namespace vemor::utils {

using TagFn = std::function<void(const std::string& key, const std::string& value)>;

// Tags, in order: "serviceId", "serviceName", "sessState" (decimal), "protocol" (the framework
// parameters as key=value joined with ";"), one tag per engine parameter then "parameter" (them
// joined), one tag per header then "header", and one "expect" per expected output:
// "name=<name>;type=<type>" followed by ";key=value" for each attribute.
void spanReqMeta(const TagFn& tag, const std::map<std::string, std::string>& proto,
                 const protocol::LoaderInput& input);

}  // namespace vemor::utils
