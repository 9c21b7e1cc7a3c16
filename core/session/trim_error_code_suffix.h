// Cutting a server error code off a text before it is shown or stored. The
// step lives with the error codes (core/domain/error_code.h), where the
// CommandError conversion uses it too; the session's callers (the transfer
// history) include it from here.
#pragma once

#include "core/domain/error_code.h"
