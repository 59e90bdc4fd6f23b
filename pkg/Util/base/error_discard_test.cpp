// Compiled, not run, by the tests base_error_discard_*: an Error or a Result dropped unread
// does not compile, and one whose outcome is waived with (void) does.
#include "pkg/Util/base/error.h"

Util::Error Step();
Util::Result<int> Count();

void Caller() {
#if defined(HALVERN_DROP_ERROR)
  Step();
#elif defined(HALVERN_DROP_RESULT)
  Count();
#else
  (void)Step();
  (void)Count();
#endif
}
