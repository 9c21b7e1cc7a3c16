#include "core/session/foreground_revalidate.h"

namespace qv::session {

void foreground_revalidate(CoreSession&, bool) {}

}  // namespace qv::session
