// How many thread_local destructors the C library has been asked to
// register so far, by any thread of the test program. The registration
// allocates, and when that fails the library aborts the process, so code
// that may run when memory is short must ask for none.
#pragma once

#include <cstddef>

namespace quenbar::testutil {

[[nodiscard]] size_t ThreadDestructorRegistrations() noexcept;

}  // namespace quenbar::testutil
