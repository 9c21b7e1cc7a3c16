// What the core re-checks when the front end comes to the foreground (its
// listeners registered anew): nothing yet in this build; the links and
// adverts that go stale in the background join here as they arrive.
#pragma once

namespace qv::session {

class CoreSession;

void foreground_revalidate(CoreSession& core, bool foreground);

}  // namespace qv::session
