// The limits of the connection pool that one HTTP request opens: one query at
// a time on the node, so a request never loads it with more.
#pragma once

#include "platform/sql/pool.h"

namespace tarnix {

// At most 1 open and 1 idle connection, each living at most 60 seconds.
void LimitRequestPool(platform::sql::Pool& pool);

}  // namespace tarnix
