// Loading the persisted stores into a session at open, in the fixed order and
// by the owner rules of each store. No store problem fails the open: a store
// falls back to its empty value (an undecodable file is moved aside first,
// store_file.h). Runs on the open's thread.
#pragma once

#include <string_view>

namespace qv::session {

class CoreSession;

// Open step 9. `account_id` is the signed-in account's id, or empty.
void load_persisted_stores(CoreSession& core, std::string_view account_id);

// Open step 15: lan_addr_book.json.
void load_lan_address_book(CoreSession& core);

}  // namespace qv::session
