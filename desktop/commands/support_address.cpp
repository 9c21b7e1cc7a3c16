// Apart from the other system commands, so that the build setting reaches
// this file alone.
#include "desktop/commands/system_settings.h"

#ifndef QV_SUPPORT_ADDRESS
#define QV_SUPPORT_ADDRESS "support@quorvane.app"
#endif

namespace qv::desktop {

std::string_view support_address() { return QV_SUPPORT_ADDRESS; }

}  // namespace qv::desktop
