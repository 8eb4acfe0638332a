// glibc's allocator figures, safe to ask for in every build.
#pragma once

#include <malloc.h>

#include "platform/base/sanitizers.h"

namespace platform {

// mallinfo2 of glibc's allocator. Under a sanitizer malloc is the
// sanitizer's, so glibc's arenas hold nothing, and its mallinfo2, which the
// sanitizer does not intercept, walks arenas that were never set up: several
// scrapes at once crashed in it. Zeros are then the true answer.
inline struct mallinfo2 AllocatorFigures() {
#ifdef TARNIX_SANITIZED
  return {};
#else
  return mallinfo2();
#endif
}

}  // namespace platform
