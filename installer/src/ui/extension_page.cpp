#include "ui/state_report.hpp"

namespace qora {

// QORA_EXTENSION_URL is the build setting of the same name; only this file sees it, so changing
// the address recompiles nothing else.
std::string_view extension_store_url() { return QORA_EXTENSION_URL; }

}  // namespace qora
