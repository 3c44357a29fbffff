#pragma once
#include <string_view>

namespace qora {

// The Content-Type under which a page file is served, chosen by its extension (case-insensitive);
// empty for an extension the table does not know. Scripts get a JavaScript type, which module
// scripts require.
std::string_view mime_type_for(std::string_view path);

}  // namespace qora
