// A server may echo what a request carried in its refusal ("no recovery
// code 123456 was sent"). The refusal of a call that carried a code or the
// recovery phrase reaches the page without them: each occurrence in the
// error's text becomes "<withheld>".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::desktop {

inline QvError withhold_secrets(QvError e, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = e.text.find(secret); at != std::string::npos; at = e.text.find(secret, at + 10))
      e.text.replace(at, secret.size(), "<withheld>");
  }
  return e;
}

}  // namespace qv::desktop
