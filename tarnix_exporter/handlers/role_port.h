// The role-port path: the node's role and port as one short text, for
// scripts and load balancers that route by role.
#pragma once

#include <string>

#include "platform/http/response.h"
#include "tarnix_exporter/handlers/scrape.h"
#include "tarnix_exporter/node/data_source.h"

namespace tarnix::handlers {

// Answers the role-port text (role.h) as the whole body, with no line feed,
// on a connection of the request's own; a 500 with the error text when the
// connection or the role query fails. The request ends by the same deadline
// as a scrape (ScrapeDeadline), so a node that never answers cannot hold it.
// Safe to serve many requests at once.
platform::http::Handler NewRolePortHandler(node::DataSource dsn, RequestTimeouts timeouts = {});

}  // namespace tarnix::handlers
